// libFuzzer target: arbitrary bytes as what a mail exchanger sends, split at LF
// into the chunks the client's reads get, through a whole session (greeting,
// EHLO/HELO, RSET, MAIL, RCPT, DATA, message, ".") and then through the reply
// reader alone until the bytes run out. Single-threaded.
// Checks: only SmtpFailure escapes; what the client writes is the session's
// command sequence cut short at some point (plus QUIT), whole when the final
// reply is 250; every read returns a bounded reply; the reads stop with the bytes.
#include "delivery/OutgoingMessage.h"
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SmtpTransport.h"
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

struct PeerBytes {
    QList<QByteArray> chunks;
    qsizetype next = 0;
    qsizetype reads = 0;
    bool closeWhenDone = false;  // otherwise a silent peer: the read times out
    qint64 maxWrite = 0;         // bytes one write accepts (0: all)
    QByteArray written;
};

// Never blocks: the time-outs only ever see the scripted outcome.
class FuzzPeer final : public qp::SmtpTransport {
public:
    explicit FuzzPeer(std::shared_ptr<PeerBytes> peer) : m_peer(std::move(peer)) {}

    void connectTo(const QString &, quint16, int) override
    {
        m_open = true;
        m_peerClosed = false;
    }
    bool isOpen() const override { return m_open && !m_peerClosed; }
    qint64 writeSome(const char *data, qint64 size, int) override
    {
        if (!m_open)
            throw qp::SmtpFailure(QString::fromLatin1(qp::kNotConnected));
        if (m_peerClosed)
            throw qp::SmtpFailure(QString::fromLatin1(qp::kClosedGracefully));
        Require(size > 0);
        const qint64 n = m_peer->maxWrite > 0 ? std::min(size, m_peer->maxWrite) : size;
        m_peer->written.append(data, n);
        return n;
    }
    QByteArray readSome(int) override
    {
        if (!m_open)
            throw qp::SmtpFailure(QString::fromLatin1(qp::kNotConnected));
        ++m_peer->reads;
        Require(m_peer->reads <= m_peer->chunks.size() + 1);
        if (m_peerClosed || m_peer->next >= m_peer->chunks.size()) {
            if (m_peerClosed || m_peer->closeWhenDone) {
                m_peerClosed = true;
                throw qp::SmtpFailure(QString::fromLatin1(qp::kClosedGracefully));
            }
            throw qp::SmtpFailure(QString::fromLatin1(qp::kReadTimedOut));
        }
        return m_peer->chunks[m_peer->next++];
    }
    void close() override { m_open = false; }

private:
    std::shared_ptr<PeerBytes> m_peer;
    bool m_open = false;
    bool m_peerClosed = false;
};

// Each chunk one line with its LF (at least one byte, as a socket read gives),
// the last one without it when the bytes do not end with LF.
std::shared_ptr<PeerBytes> PeerFrom(const QByteArray &input)
{
    auto peer = std::make_shared<PeerBytes>();
    qsizetype begin = 0;
    while (begin < input.size()) {
        const qsizetype lf = input.indexOf('\n', begin);
        const qsizetype end = lf < 0 ? input.size() : lf + 1;
        peer->chunks.append(input.mid(begin, end - begin));
        begin = end;
    }
    peer->closeWhenDone = input.size() % 2 == 1;
    peer->maxWrite = input.size() % 3 == 0 ? 0 : 1 + input.size() % 7;
    return peer;
}

qp::SmtpTimeouts ShortTimeouts()
{
    qp::SmtpTimeouts timeouts;
    timeouts.greetingMs = timeouts.commandMs = timeouts.dataMs = 500;
    timeouts.blockMs = timeouts.finalDotMs = 500;
    return timeouts;
}

void CheckReply(const qp::SmtpReply &reply)
{
    Require(!reply.textLines.isEmpty());
    for (const QByteArray &line : reply.textLines)
        Require(line.size() <= qp::SmtpClient::kMaxReplyLine && !line.contains('\n'));
    (void)qp::SmtpClient::ReplyText(reply);
}

QList<QByteArray> WrittenLines(const QByteArray &written)
{
    QList<QByteArray> lines;
    qsizetype begin = 0;
    while (begin < written.size()) {
        const qsizetype end = written.indexOf("\r\n", begin);
        Require(end >= 0);  // every write is a whole line with its CR LF
        lines.append(written.mid(begin, end - begin));
        begin = end + 2;
    }
    return lines;
}

bool IsPrefixOf(const QList<QByteArray> &lines, const QList<QByteArray> &of)
{
    return lines.size() <= of.size() && std::equal(lines.begin(), lines.end(), of.begin());
}

void RunSession(const QByteArray &input)
{
    qp::OutgoingMessage message;
    message.sender = "alice@example.com";
    message.recipients = {"bob@example.org", "carol@example.net"};
    message.headerLines = {"From: Alice <alice@example.com>", "Subject: fuzz", "X-Server: localhost "};
    message.setBodyLines({"Hello,", "..leading dot", "", "bye"});

    const QList<QByteArray> transfer{"RSET",
                                     "MAIL FROM:<alice@example.com>",
                                     "RCPT TO:<bob@example.org>",
                                     "RCPT TO:<carol@example.net>",
                                     "DATA",
                                     "From: Alice <alice@example.com>",
                                     "Subject: fuzz",
                                     "X-Server: localhost ",
                                     "",
                                     "Hello,",
                                     "..leading dot",
                                     "",
                                     "bye",
                                     "."};
    const QList<QByteArray> withEhlo = QList<QByteArray>{"EHLO fuzz.example"} + transfer;
    const QList<QByteArray> withHelo = QList<QByteArray>{"EHLO fuzz.example", "HELO fuzz.example"} + transfer;

    const std::shared_ptr<PeerBytes> peer = PeerFrom(input);
    bool delivered = false;
    {
        qp::SmtpClient client(std::make_unique<FuzzPeer>(peer), ShortTimeouts());
        client.Host = QStringLiteral("127.0.0.1");
        client.HeloName = QStringLiteral("fuzz.example");
        qint64 lastWork = 0;
        client.OnWork = [&lastWork](qint64 bytesSoFar) {
            Require(bytesSoFar > lastWork);
            lastWork = bytesSoFar;
        };
        try {
            client.openSession(500);
            Require(client.lastReply().code == 250);
            client.beginWork();
            client.transferMessage(message);
            Require(client.lastReply().code == 250);
            CheckReply(client.lastReply());
            delivered = true;
        } catch (const qp::SmtpFailure &failure) {
            (void)failure.text().size();
        }
        try {
            client.closeSession();
        } catch (const qp::SmtpFailure &) {
        }
    }

    QList<QByteArray> lines = WrittenLines(peer->written);
    if (!lines.isEmpty() && lines.last() == "QUIT")
        lines.removeLast();
    Require(IsPrefixOf(lines, withEhlo) || IsPrefixOf(lines, withHelo));
    // The whole sequence is written before the final reply, which may still refuse.
    Require(!delivered || lines == withEhlo || lines == withHelo);
}

// The reply reader alone: every call takes at least one line, so the calls end
// with the bytes.
void ReadAllReplies(const QByteArray &input)
{
    const std::shared_ptr<PeerBytes> peer = PeerFrom(input);
    auto transport = std::make_unique<FuzzPeer>(peer);
    transport->connectTo(QString(), 25, 0);
    qp::SmtpClient reader(std::move(transport), ShortTimeouts());
    for (qsizetype calls = 0;; ++calls) {
        Require(calls <= peer->chunks.size());
        try {
            CheckReply(reader.readReply(500));
        } catch (const qp::SmtpFailure &) {
            break;
        }
    }
    Require(peer->written.isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    RunSession(input);
    ReadAllReplies(input);
    return 0;
}
