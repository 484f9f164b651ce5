// The envelope sender of a spooled message: the mailbox address of its first
// From header. Stateless; any thread.
#pragma once
#include <QByteArray>
#include <QList>

namespace qp {

// RFC 2047 encoded words (B and Q) decoded to their bytes; white space between
// two adjacent encoded words dropped. Malformed words stay as they are.
QByteArray DecodeEncodedWords(const QByteArray &value);
// The address of a From value: the part between "<" and ">" when there is one,
// otherwise, without comments in parentheses, the last word holding an "@"
// (a quoted local part is kept whole). Only the first mailbox of a list counts.
QByteArray MailboxAddress(const QByteArray &value);
// An address that could reshape a command line (CR, LF, "<", ">", a blank or
// any other control character) is no address: it becomes empty.
QByteArray SafeSenderAddress(const QByteArray &address);
// All three on the first header line named From (any case), continuation lines
// joined with one blank; empty when there is none. *refused tells whether an
// address was there but could not be used.
QByteArray FromAddressOf(const QList<QByteArray> &headerLines, bool *refused = nullptr);

} // namespace qp
