// libFuzzer target: bytes from a client, split into lines as the connection
// does, through the SMTP session (with the real DATA capture rules and the
// spool file's message-part writer) and through the address parser.
// Checks: accepted addresses carry no control character, replies are whole
// CR LF lines, and a spooled message part has its end mark only at its end.
#include "smtpd/AddressParser.h"
#include "smtpd/SmtpSession.h"
#include "smtpd/Spooler.h"
#include <QBuffer>
#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

bool HoldsControl(const QByteArray &text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            return true;
    return false;
}

class CheckingHandlers : public qp::SessionHandlers {
public:
    bool checkUser(const QByteArray &, const QByteArray &) override { return false; }
    bool commandMail(const QByteArray &address) override
    {
        Require(!HoldsControl(address));
        return true;
    }
    qp::RcptVerdict commandRcpt(const QByteArray &address, const QString &, const QString &) override
    {
        Require(!HoldsControl(address));
        if (address.startsWith('r'))
            return {false, "550 Relay not accepted"};
        return {true, {}};
    }
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const qp::SpoolEnvelope &, const QString &,
                    const QString &) override
    {
        for (const QByteArray &recipient : rcptList)
            Require(!HoldsControl(recipient));
        const qint64 captured = message.size();
        message.seek(captured);
        message.write(".\n\r", 3);
        QByteArray part;
        qp::StreamMessagePart(message, captured, [&](const QByteArray &bytes) { part += bytes; });
        Require(part.endsWith("\r\n.\r\n\r\n") || part == ".\r\n\r\n");
        const qsizetype endMark = part.startsWith(".\r\n") ? 0 : part.indexOf("\r\n.\r\n") + 2;
        Require(endMark == part.size() - 5);
        for (qsizetype i = 0; i < part.size(); ++i) {
            if (part[i] == '\r')
                Require(i + 1 < part.size() && part[i + 1] == '\n');
            if (part[i] == '\n')
                Require(i > 0 && part[i - 1] == '\r');
        }
        rcptList.clear();
    }
};

std::unique_ptr<QIODevice> MemoryCapture()
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->open(QIODevice::ReadWrite);
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    CheckingHandlers handlers;
    qp::SmtpSession session(handlers, MemoryCapture, QStringLiteral("127.0.0.1"),
                            QStringLiteral("127.0.0.1"));
    // Commands are prefixed so that short inputs reach the deeper states.
    const QByteArray script = "EHLO fuzz\nMAIL FROM:<a@b>\nRCPT TO:<c@d>\n" + input + "\n.\n";
    qsizetype start = 0;
    while (start < script.size()) {
        qsizetype end = script.indexOf('\n', start);
        if (end < 0)
            end = script.size();
        QByteArray line = script.sliced(start, end - start);
        start = end + 1;
        const bool crlf = line.endsWith('\r');
        if (crlf)
            line.chop(1);
        if (line.size() > qp::kMaxLineLength)
            break;
        if (const auto parsed = qp::ParseAddress(line)) {
            Require(!HoldsControl(parsed->addressPart));
            Require(!HoldsControl(parsed->textForm));
        }
        const qp::SmtpSession::Output output = session.handleLine(line, crlf);
        if (!output.replies.isEmpty()) {
            Require(output.replies.endsWith("\r\n"));
            Require(output.replies.count('\n') == output.replies.count("\r\n"));
        }
        if (output.close)
            break;
    }
    return 0;
}
