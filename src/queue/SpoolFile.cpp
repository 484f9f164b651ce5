// The spool file format "Type 1.01": names and the header block. Any thread.
#include "queue/SpoolFile.h"
#include "queue/QueueFiles.h"
#include "core/SafeFile.h"

namespace qp {

// QueueDir() is joined without a separator, so the result is right only when QueueDir() ends in
// one; number 7 gives QueueDir() + "7.dat".
QString SpoolFilePath(int n)
{
    return QueueDir() + QString::number(n) + QStringLiteral(".dat");
}

QByteArray SpoolHeaderBlock(const QByteArrayList &recipients, QByteArrayView marker)
{
    QByteArray block = QByteArray(SpoolMagic) + "\r\n";
    // The count is written as decimal text before the recipient lines; two recipients give "2\r\n"
    // and then two lines, each with CR LF.
    block += QByteArray::number(recipients.size()) + "\r\n";
    for (const QByteArray &recipient : recipients)
        block += recipient + "\r\n";
    block += marker.toByteArray() + "\r\n";
    return block;
}

QByteArray SpoolEnvelopeLine(const SpoolEnvelope &envelope)
{
    // The sender goes in unchecked. ParseSpoolEnvelopeLine is what refuses, on reading, a sender
    // that IsCommandSafeAddress rejects. Sender a@b with body 8BITMIME and SMTPUTF8 gives
    // "Envelope-From: <a@b> BODY=8BITMIME SMTPUTF8\r\n".
    QByteArray line = SpoolEnvelopeTag + envelope.sender + '>';
    if (!envelope.body.isEmpty())
        line += " BODY=" + envelope.body;
    if (envelope.smtpUtf8)
        line += " SMTPUTF8";
    return line + "\r\n";
}

bool IsCommandSafeAddress(QByteArrayView address)
{
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        // The test byte <= ' ' catches the space and every control byte. Bytes above 127 pass, and
        // an empty address returns true, which keeps the null reverse path readable.
        if (byte <= ' ' || byte == 127 || c == '<' || c == '>')
            return false;
    }
    return true;
}

std::optional<SpoolEnvelope> ParseSpoolEnvelopeLine(QByteArrayView line)
{
    const QByteArrayView tag(SpoolEnvelopeTag);
    if (!line.startsWith(tag))
        return std::nullopt;
    // The first ">" after the tag ends the sender. The words after it are compared in upper case
    // and unknown ones are skipped. The body is stored upper-cased without "BODY=", so "body=7bit"
    // becomes "7BIT".
    const qsizetype close = line.indexOf('>', tag.size());
    if (close < 0)
        return std::nullopt;
    SpoolEnvelope envelope;
    envelope.sender = line.sliced(tag.size(), close - tag.size()).toByteArray();
    if (!IsCommandSafeAddress(envelope.sender))
        return std::nullopt;
    for (const QByteArray &word : line.sliced(close + 1).toByteArray().split(' ')) {
        const QByteArray upper = word.toUpper();
        if (upper == "BODY=8BITMIME" || upper == "BODY=7BIT")
            envelope.body = upper.sliced(5);
        else if (upper == "SMTPUTF8")
            envelope.smtpUtf8 = true;
    }
    return envelope;
}

bool OpenQueueFile(QFile &file, QString *error)
{
    return OpenRegularFile(file, QIODevice::ReadOnly, error);
}

} // namespace qp
