// libFuzzer target: arbitrary bytes as a spool file read by a sender job (header
// block, message part up to its end mark, From address), and the same bytes as
// a From value on their own. Single-threaded.
// Checks: read in blocks from a device, a file gives what it gives from memory;
// a file read as whole has a recipient, a body range that stops right
// before its "." line and holds no other "." line, header lines that cannot end
// the header block or the DATA phase early, and a From address that cannot
// reshape the MAIL command.
#include "delivery/FromAddress.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/OutgoingMessage.h"
#include "delivery/SpoolMessage.h"
#include <QBuffer>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool HoldsLineEnd(QByteArrayView text)
{
    return text.contains('\r') || text.contains('\n');
}

// What the MAIL command may carry between its angle brackets.
void RequireSafeSender(const QByteArray &address)
{
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        Require(u > ' ' && u != 0x7F && c != '<' && c != '>');
    }
}

// Read from a device in blocks, the file gives what it gives from memory.
void CheckStreamedRead(const QByteArray &file, const qp::SpoolMessage &whole, qp::SpoolReadResult result)
{
    QByteArray bytes = file;
    QBuffer device(&bytes);
    Require(device.open(QIODevice::ReadOnly));
    qp::SpoolMessage streamed;
    Require(qp::ReadSpoolMessage(device, streamed) == result);
    if (result != qp::SpoolReadResult::Ok)
        return;
    Require(streamed.recipients == whole.recipients && streamed.headerLines == whole.headerLines);
    Require(streamed.bodyBegin == whole.bodyBegin && streamed.bodyEnd == whole.bodyEnd);
    Require(streamed.fromAddress == whole.fromAddress && streamed.fromRefused == whole.fromRefused);
}

void CheckWholeFile(const QByteArray &file)
{
    qp::SpoolMessage spool;
    const qp::SpoolReadResult result = qp::ReadSpoolMessage(file, spool);
    CheckStreamedRead(file, spool, result);
    if (result != qp::SpoolReadResult::Ok)
        return;

    Require(spool.data == file);
    Require(!spool.recipients.isEmpty());
    Require(spool.isNotice == (spool.marker != qp::kOriginalMarker));
    for (const QByteArray &recipient : spool.recipients)
        Require(!HoldsLineEnd(recipient));
    for (const QByteArray &line : spool.headerLines)
        Require(!line.isEmpty() && line != "." && !HoldsLineEnd(line));

    // The end mark stands right at bodyEnd, as a line of its own.
    Require(0 <= spool.bodyBegin && spool.bodyBegin <= spool.bodyEnd && spool.bodyEnd < file.size());
    Require(file[spool.bodyEnd] == '.');
    Require(spool.bodyEnd == 0 || file[spool.bodyEnd - 1] == '\r' || file[spool.bodyEnd - 1] == '\n');
    Require(spool.bodyEnd + 1 == file.size() || file[spool.bodyEnd + 1] == '\r' || file[spool.bodyEnd + 1] == '\n');

    RequireSafeSender(spool.fromAddress);

    // The message as the sender job hands it to the client.
    qp::OutgoingMessage message;
    message.sender = spool.fromAddress;
    message.recipients = spool.recipients;
    message.headerLines = spool.headerLines;
    qp::TOpciones options;
    options.RemoveXMailer = true;
    options.RemoveHeaders = true;
    options.Headers2Delete = {QStringLiteral("Received"), QStringLiteral("X-Spam")};
    options.AddHeaders = true;
    options.Headers2Add = {QStringLiteral("X-Relayed: yes")};
    qp::RewriteHeaders(message.headerLines, options);
    Require(!message.headerLines.isEmpty() && message.headerLines.last() == qp::XServerLine());
    for (const QByteArray &line : message.headerLines)
        Require(!line.isEmpty() && line != "." && !HoldsLineEnd(line));
    message.bodySource = spool.data;
    message.bodyBegin = spool.bodyBegin;
    message.bodyEnd = spool.bodyEnd;

    qp::LineReader body = message.bodyLines();
    QByteArrayView line;
    qsizetype lines = 0;
    while (body.next(line)) {
        Require(line != QByteArrayView(".") && !HoldsLineEnd(line));
        Require(++lines <= spool.bodyEnd - spool.bodyBegin);
    }
}

void CheckFromValue(const QByteArray &value)
{
    const QByteArray decoded = qp::DecodeEncodedWords(value);
    (void)qp::MailboxAddress(decoded);
    RequireSafeSender(qp::SafeSenderAddress(qp::MailboxAddress(decoded)));

    // As a header block: the value folded at its line ends.
    QList<QByteArray> headerLines{"Subject: fuzz"};
    const QList<QByteArray> parts = value.split('\n');
    headerLines.append("From: " + parts.first());
    for (qsizetype i = 1; i < parts.size(); ++i)
        headerLines.append(' ' + parts[i]);
    RequireSafeSender(qp::FromAddressOf(headerLines));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    CheckWholeFile(input);
    CheckFromValue(input);
    return 0;
}
