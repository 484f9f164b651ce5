// The e-mail address argument of MAIL and RCPT: "address", "<address>" or
// "display name <address>". Pure function, any thread.
#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <optional>

namespace qp {

struct ParsedAddress {
    QByteArray addressPart; // what the handlers judge and log
    QByteArray textForm;    // what replies, MailFrom and RcptList carry
};

// The argument comes with blanks at both ends already removed. Refused
// (std::nullopt): control characters anywhere (a tab is allowed only inside
// the angle brackets, where blanks and tabs are dropped), a "<" without its
// ">", or a second "<" inside the brackets.
std::optional<ParsedAddress> ParseAddress(QByteArrayView argument);

// The argument of MAIL or RCPT split into the address and its ESMTP parameters
// (RFC 5321 section 4.1.2): what follows the ">" of an address in brackets, or
// for a bare address the words after the first blank when every one of them
// has the form keyword[=value]. Otherwise the whole argument is the address.
struct AddressAndParameters {
    QByteArrayView address;
    QByteArrayList parameters;  // in their order, blanks dropped
};
AddressAndParameters SplitParameters(QByteArrayView argument);

// Blanks and tabs off both ends.
QByteArray TrimBlanks(QByteArrayView text);

} // namespace qp
