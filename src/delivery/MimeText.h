// The small MIME pieces of a returned-mail notice: header values as RFC 2047
// encoded words, header folding, the date, Base64 lines. Stateless; any thread.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

namespace qp {

// Printable ASCII stays as it is; anything else becomes RFC 2047 encoded words,
// Q encoding, each word at most 75 characters, separated by blanks. The
// character set is ISO-8859-1, or windows-1252 when the text holds one of the
// characters that only Windows-1252 has (the euro sign, typographic quotes...).
QByteArray EncodeHeaderValue(const QString &value);
// "Name: value" with the value encoded as above; empty when the value is empty.
QByteArray HeaderLine(const char *name, const QString &value);
// Lines over 78 characters (76 for a line with encoded words) folded at a
// blank, a tab or after a comma; every continuation line begins with a blank.
QList<QByteArray> FoldHeaderLine(const QByteArray &line);
// "Tue, 5 Mar 2024 09:05:03 +0100": English names, local time with its UTC offset.
QByteArray MailDate(const QDateTime &localTime);
// RFC 2045 Base64 of bytes, 76 characters per line (57 bytes each), lines
// ended by CR LF. bytes should be a multiple of 57 except for the last piece.
QByteArray Base64Lines(const QByteArray &bytes);
// The same, fed in pieces of any size: every full 57-byte group becomes a line
// handed to the sink (in batches), the rest waits for more or for finish().
class Base64Writer {
public:
    using Sink = std::function<bool(const QByteArray &lines)>;
    explicit Base64Writer(Sink sink) : m_sink(std::move(sink)) {}
    bool add(QByteArrayView bytes);
    bool finish();

private:
    bool flush(qsizetype upTo);
    Sink m_sink;
    QByteArray m_pending;
};
// Doubles the dot at the start of every line of text (lines end at CR LF,
// lone LF or lone CR), as every message line in a spool file has it.
QByteArray StuffLeadingDots(const QByteArray &text);

} // namespace qp
