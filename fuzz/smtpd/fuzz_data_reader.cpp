// libFuzzer target: the end of a message. Arbitrary bytes after DATA, cut into
// arbitrary pieces, go through the line splitter and the session as the
// connection feeds them, and are checked against a plain model: the message
// ends at the first CR LF "." CR LF (the CR LF after DATA counting as the
// first), no earlier and no later; its lines, ended by LF or CR LF, are stored
// with CR LF and a doubled leading dot undone; NUL bytes or more than 50
// Received headers refuse it with 554 and nothing is handed on.
//
// Input: byte 0 gives how many of the following bytes are piece sizes (0-15);
// the rest is the stream.
#include "smtpd/LineSplitter.h"
#include "smtpd/SmtpSession.h"
#include <QBuffer>
#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

class Handlers : public qp::SessionHandlers {
public:
    QByteArrayList messages;
    bool checkUser(const QByteArray &, const QByteArray &) override { return false; }
    bool commandMail(const QByteArray &) override { return true; }
    qp::RcptVerdict commandRcpt(const QByteArray &, const QString &, const QString &) override { return {true, {}}; }
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const qp::SpoolEnvelope &, const QString &,
                    const QString &) override
    {
        const qint64 end = message.pos();
        message.seek(0);
        messages.append(message.read(end));
        rcptList.clear();
    }
};

std::unique_ptr<QIODevice> MemoryCapture()
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->open(QIODevice::ReadWrite);
    return buffer;
}

struct Model {
    qsizetype end = -1; // bytes of the stream up to and including the end mark; -1: no end
    QByteArray stored;
    bool refused = false;
    bool longLine = false;
};

Model Expect(const QByteArray &stream)
{
    Model model;
    const qsizetype at = (QByteArray("\r\n") + stream).indexOf("\r\n.\r\n");
    const QByteArray raw = at < 0 ? stream : stream.left(at);
    if (at >= 0)
        model.end = at + 3;
    bool inHeader = true;
    int received = 0;
    qsizetype start = 0;
    for (qsizetype lf = raw.indexOf('\n'); lf >= 0; start = lf + 1, lf = raw.indexOf('\n', start)) {
        QByteArray line = raw.mid(start, lf - start);
        if (line.endsWith('\r'))
            line.chop(1);
        model.longLine = model.longLine || line.size() > qp::kMaxLineLength;
        if (inHeader && line.isEmpty())
            inHeader = false;
        else if (inHeader && line.left(9).toLower() == "received:")
            ++received;
        model.stored += (line.startsWith("..") ? line.mid(1) : line) + "\r\n";
    }
    model.longLine = model.longLine || raw.size() - start > qp::kMaxLineLength;
    model.refused = raw.contains('\0') || received > qp::kMaxReceivedHeaders;
    return model;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t pieces = std::min<std::size_t>(data[0] & 0x0F, size - 1);
    const std::uint8_t *sizes = data + 1;
    const QByteArray stream(reinterpret_cast<const char *>(data + 1 + pieces), qsizetype(size - 1 - pieces));
    const Model model = Expect(stream);
    if (model.longLine)
        return 0;

    Handlers handlers;
    qp::SmtpSession session(handlers, MemoryCapture, QStringLiteral("127.0.0.9"), QStringLiteral("127.0.0.1"));
    qp::LineSplitter splitter(qp::kMaxLineLength);
    QByteArray line;
    bool crlf = false;
    for (const char *command : {"HELO x", "MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA"})
        session.handleLine(command, true);
    Require(session.capturing());

    qsizetype fed = 0;
    QByteArray replies;
    std::size_t piece = 0;
    while (fed < stream.size() && session.capturing()) {
        const qsizetype length = pieces ? qsizetype(sizes[piece++ % pieces]) + 1 : stream.size();
        const QByteArray chunk = stream.mid(fed, length);
        fed += chunk.size();
        splitter.append(chunk);
        while (session.capturing() && splitter.next(&line, &crlf) == qp::LineSplitter::Result::Line) {
            const qp::SmtpSession::Output output = session.handleLine(line, crlf);
            replies += output.replies;
            Require(!output.close);
        }
    }

    if (model.end < 0) {
        Require(session.capturing());
        Require(replies.isEmpty() && handlers.messages.isEmpty());
        return 0;
    }
    // Ended exactly at the end mark: what the splitter still holds is what followed it.
    Require(!session.capturing());
    Require(fed - splitter.pending() == model.end);
    if (model.refused) {
        Require(replies.startsWith("554 ") && replies.count('\n') == 1);
        Require(handlers.messages.isEmpty());
    } else {
        Require(replies == "250 Ok\r\n");
        Require(handlers.messages == QByteArrayList{model.stored});
    }
    return 0;
}
