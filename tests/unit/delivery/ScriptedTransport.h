// A scripted SMTP peer for the client's tests: replies given in order, every
// written byte recorded. The test keeps the shared state; the client owns the
// transport. Single-threaded use by the client under test.
#pragma once
#include "delivery/SmtpFailure.h"
#include "delivery/SmtpTransport.h"
#include <QByteArray>
#include <QList>
#include <QStringList>
#include <memory>

namespace qp::test {

struct PeerScript {
    // Chunks handed to the client's reads, in order. "<close>" makes the peer
    // close the connection; when the chunks run out the peer stays silent and
    // the read times out as the real socket would.
    QList<QByteArray> replies;
    QString connectFailure;       // thrown by connectTo when set
    // Per connection attempt, in order (used while not empty): the failure of
    // the connect ("" for none, "<self>" for an address of this program) and
    // the replies of that session.
    QStringList connectFailures;
    QList<QList<QByteArray>> sessions;
    qint64 maxWrite = 0;          // bytes the socket accepts per write (0: all)
    QByteArray written;           // everything the client wrote
    QList<int> readTimeouts;      // timeout of every read
    QList<int> writeTimeouts;
    QStringList hosts;            // connectTo's host per attempt
    QList<int> limits;
    int connects = 0;
    int closes = 0;
    bool peerClosed = false;
    bool open = false;
    // Per TLS handshake, in order: "" one that succeeds, a text: its failure.
    QStringList tlsResults;
    QStringList tlsVerifyHosts;  // verifyHost of every handshake
    QString localAddress;        // this machine's end of the connection

    // The client's lines, split at CR LF.
    QList<QByteArray> writtenLines() const
    {
        QList<QByteArray> lines = written.split('\n');
        for (QByteArray &l : lines)
            if (l.endsWith('\r'))
                l.chop(1);
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
};

class ScriptedTransport final : public SmtpTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<PeerScript> script) : m_s(std::move(script)) {}

    void connectTo(const QString &host, quint16, int limitMs) override
    {
        ++m_s->connects;
        m_s->hosts << host;
        m_s->limits << limitMs;
        if (!m_s->sessions.isEmpty())
            m_s->replies = m_s->sessions.takeFirst();
        if (!m_s->connectFailures.isEmpty()) {
            const QString failure = m_s->connectFailures.takeFirst();
            if (failure == QLatin1String("<self>"))
                throw SelfDeliveryFailure(QStringLiteral("self: ") + host);
            if (!failure.isEmpty())
                throw SmtpFailure(failure);
        }
        if (!m_s->connectFailure.isEmpty())
            throw SmtpFailure(m_s->connectFailure);
        m_s->open = true;
        m_s->peerClosed = false;
    }
    bool isOpen() const override { return m_s->open && !m_s->peerClosed; }
    QString localAddress() const override { return m_s->localAddress; }
    qint64 writeSome(const char *data, qint64 size, int timeoutMs) override
    {
        if (!m_s->open)
            throw SmtpFailure(QString::fromLatin1(kNotConnected));
        if (m_s->peerClosed)
            throw SmtpFailure(QString::fromLatin1(kClosedGracefully));
        m_s->writeTimeouts << timeoutMs;
        const qint64 n = m_s->maxWrite > 0 ? std::min(size, m_s->maxWrite) : size;
        m_s->written.append(data, n);
        return n;
    }
    QByteArray readSome(int timeoutMs) override
    {
        if (!m_s->open)
            throw SmtpFailure(QString::fromLatin1(kNotConnected));
        m_s->readTimeouts << timeoutMs;
        if (m_s->peerClosed || (!m_s->replies.isEmpty() && m_s->replies.first() == "<close>")) {
            if (!m_s->peerClosed)
                m_s->replies.removeFirst();
            m_s->peerClosed = true;
            throw SmtpFailure(QString::fromLatin1(kClosedGracefully));
        }
        if (m_s->replies.isEmpty())
            throw SmtpFailure(QString::fromLatin1(kReadTimedOut));
        return m_s->replies.takeFirst();
    }
    TlsSession startTls(const QString &verifyHost, const QString &, int) override
    {
        m_s->tlsVerifyHosts << verifyHost;
        m_s->written += "<tls>\r\n";
        const QString result = m_s->tlsResults.isEmpty() ? QString() : m_s->tlsResults.takeFirst();
        if (!result.isEmpty())
            throw TlsFailure(result);
        return {QStringLiteral("TLSv1.3"), QStringLiteral("TLS_AES_128_GCM_SHA256"), !verifyHost.isEmpty()};
    }
    void close() override
    {
        if (m_s->open)
            ++m_s->closes;
        m_s->open = false;
    }

private:
    std::shared_ptr<PeerScript> m_s;
};

} // namespace qp::test
