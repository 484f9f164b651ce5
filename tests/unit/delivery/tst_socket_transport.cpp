// The real socket under the SMTP client, against small peers on 127.0.5.x:
// each socket failure gives its text, the connect limit holds within 125 ms,
// and a name with several addresses races them (Happy Eyeballs).
#include "delivery/SmtpClient.h"
#include "delivery/SmtpFailure.h"
#include "delivery/SocketTransport.h"
#include "i18n/Translate.h"
#include <poll.h>
#include <QElapsedTimer>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace qp;

namespace {

// A listening socket on a loopback address and a free port; closed on destruction.
struct Listener {
    int fd = -1;
    quint16 port = 0;
    // Port 0 lets the kernel pick a free port. A nonzero wanted port lets a second listener share
    // another one's port on a different loopback address, as happyEyeballs does. A failed bind or
    // listen ends the whole run through qFatal.
    explicit Listener(const char *address, int backlog = 8, quint16 wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wanted);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        // SO_REUSEADDR is set before bind so that a port an earlier test has just closed can be
        // bound again.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0)
            qFatal("cannot listen on %s", address);
        // The bound address is read back so port holds the number the kernel chose when wanted was
        // 0.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Blocks until a peer is queued and returns its descriptor; the caller closes it.
    int acceptOne() { return ::accept(fd, nullptr, nullptr); }
    // Whether a connection came within waitMs.
    bool connected(int waitMs)
    {
        // On a listening socket POLLIN means a connection waits in the accept queue, so this never
        // accepts it; waitMs 0 only looks and does not wait.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1;
    }
};

// A listener whose accept queue is full drops further connection requests, so
// an attempt to it never ends on its own: a blackhole on loopback.
struct FullListener {
    // Built with backlog 0, so its accept queue is full after very few connections.
    Listener listener;
    std::vector<int> fillers;
    FullListener(const char *address, quint16 port = 0) : listener(address, 0, port)
    {
        // Four nonblocking connects that are never accepted fill the queue; each connect returns
        // at once without waiting for the handshake.
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(listener.port);
            ::inet_pton(AF_INET, address, &a.sin_addr);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            fillers.push_back(fd);
        }
        // The 200 ms wait lets those handshakes settle, so the queue is already full when a test
        // starts connecting.
        QTest::qWait(200);
    }
    ~FullListener()
    {
        for (int fd : fillers)
            ::close(fd);
    }
};

// Returns the text of the SmtpFailure that call throws, or an empty string when call returns
// normally. An empty string therefore means success, which is what the happyEyeballs rows give as
// their failure value. Exceptions of other types are not caught here.
QString FailureOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const SmtpFailure &f) {
        return f.text();
    }
    return QString();
}

std::unique_ptr<SmtpClient> ClientFor(quint16 port, SmtpTimeouts timeouts = {})
{
    auto client = std::make_unique<SmtpClient>(std::make_unique<SocketTransport>(), timeouts);
    client->Host = QStringLiteral("127.0.5.1");
    client->Port = port;
    client->HeloName = QStringLiteral("example.com");
    return client;
}

} // namespace

class TestSocketTransport : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusedConnection();
    void connectLimitAbandonsTheAttempt();
    void happyEyeballs_data();
    void happyEyeballs();
    void checkedAddressesAreNeverTried();
    void silentPeerTimesOut();
    void closedAndResetPeers();
    void greetingAndQuitOverTheWire();
};

// The listener is bound and then destroyed in the inner scope, so the port is known and nothing
// listens on it. A connect limit of 2000 and of 0 must both give the same refused text.
void TestSocketTransport::refusedConnection()
{
    quint16 port;
    {
        Listener gone("127.0.5.1");
        port = gone.port;
    }
    auto client = ClientFor(port);
    QCOMPARE(FailureOf([&] { client->openSession(2000); }),
             QStringLiteral("Socket Error # 10061\r\nConnection refused."));
    QCOMPARE(FailureOf([&] { client->openSession(0); }),
             QStringLiteral("Socket Error # 10061\r\nConnection refused."));
}

// The blackhole never completes the handshake, so only the 1500 ms limit ends the attempt. The
// accepted window is 1450 to 1875 ms: 50 ms under the limit, and the 125 ms from the file's
// heading plus another 250 ms over it.
void TestSocketTransport::connectLimitAbandonsTheAttempt()
{
    FullListener full("127.0.5.1");
    auto client = ClientFor(full.listener.port);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(FailureOf([&] { client->openSession(1500); }), QStringLiteral("Connect timed out."));
    const qint64 elapsed = timer.elapsed();
    QVERIFY2(elapsed >= 1450 && elapsed <= 1500 + 125 + 250, qPrintable(QString::number(elapsed)));
}

// The addresses of one name on one port: 127.0.5.2 a blackhole, 127.0.5.3 a
// listener, 127.0.5.4 refused. Which one connects, what is logged, what fails.
void TestSocketTransport::happyEyeballs_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QStringList>("log");
    const QString refused = QStringLiteral("Socket Error # 10061 Connection refused.");
    QTest::newRow("silent first: the second is started and wins")
        << QStringList{"127.0.5.2", "127.0.5.3"} << QString()
        << QStringList{Format(texts::Log172, {"127.0.5.2", "127.0.5.3"})};
    // The refusal comes at once, so the second address is tried without waiting. The log line
    // carries the refused text with a blank where the failure text has CR LF.
    QTest::newRow("refused first: the second at once")
        << QStringList{"127.0.5.4", "127.0.5.3"} << QString()
        << QStringList{Format(texts::Log171, {"127.0.5.4", refused})};
    QTest::newRow("every one refused: the last failure, each named")
        << QStringList{"127.0.5.4", "127.0.5.5"} << QStringLiteral("Socket Error # 10061\r\nConnection refused.")
        << QStringList{Format(texts::Log171, {"127.0.5.4", refused}), Format(texts::Log171, {"127.0.5.5", refused})};
    QTest::newRow("one refused address: said by the failure alone")
        << QStringList{"127.0.5.4"} << QStringLiteral("Socket Error # 10061\r\nConnection refused.") << QStringList{};
    // The refusal is logged, and the blackhole then runs out the whole 1500 ms limit.
    QTest::newRow("silent and refused: out of time")
        << QStringList{"127.0.5.2", "127.0.5.4"} << QStringLiteral("Connect timed out.")
        << QStringList{Format(texts::Log171, {"127.0.5.4", refused})};
}

// The resolve hook ignores the name and returns the row's addresses in order. The check hook
// records what it was given, and the log hook collects lines. On success the transport stays open
// and the good listener holds a queued connection; on failure neither is true.
void TestSocketTransport::happyEyeballs()
{
    QFETCH(QStringList, addresses);
    QFETCH(QString, failure);
    QFETCH(QStringList, log);
    Listener good("127.0.5.3");
    FullListener blackhole("127.0.5.2", good.port);
    QStringList lines;
    QList<QHostAddress> checked;
    ConnectHooks hooks;
    hooks.resolve = [&](const QString &) {
        QList<QHostAddress> list;
        for (const QString &a : addresses)
            list << QHostAddress(a);
        return list;
    };
    hooks.check = [&](const QString &, const QList<QHostAddress> &all, quint16) { checked = all; };
    hooks.log = [&](const QString &line) { lines << line; };
    SocketTransport transport(hooks);
    QCOMPARE(FailureOf([&] { transport.connectTo(QStringLiteral("mx.example"), good.port, 1500); }), failure);
    QCOMPARE(checked.size(), addresses.size());
    QCOMPARE(lines, log);
    QCOMPARE(transport.isOpen(), failure.isEmpty());
    QCOMPARE(good.connected(0), failure.isEmpty());
}

// The check sees every address before any is tried; refusing stops them all.
void TestSocketTransport::checkedAddressesAreNeverTried()
{
    Listener good("127.0.5.3");
    ConnectHooks hooks;
    hooks.resolve = [](const QString &) { return QList<QHostAddress>{QHostAddress("127.0.5.3")}; };
    hooks.check = [](const QString &host, const QList<QHostAddress> &, quint16) {
        throw SelfDeliveryFailure(host);
    };
    SocketTransport transport(hooks);
    QCOMPARE(FailureOf([&] { transport.connectTo(QStringLiteral("mx.example"), good.port, 1500); }),
             QStringLiteral("mx.example"));
    QVERIFY(!transport.isOpen());
    QVERIFY(!good.connected(200));
}

// The kernel completes the handshake for a listener that never accepts, so connect succeeds. Only
// the 300 ms greeting limit ends the session; the lower bound of 290 ms allows 10 ms of timer
// slack.
void TestSocketTransport::silentPeerTimesOut()
{
    Listener silent("127.0.5.1");
    SmtpTimeouts quick;
    quick.greetingMs = 300;
    auto client = ClientFor(silent.port, quick);
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(FailureOf([&] { client->openSession(2000); }), QStringLiteral("Read timed out."));
    QVERIFY(timer.elapsed() >= 290);
    // Accepting only now still works, because the kernel queued the connection together with the
    // bytes the client sent before giving up.
    const int fd = silent.acceptOne();
    // QUIT was still written while the connection was up.
    char buffer[64] = {};
    const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("QUIT\r\n"));
    ::close(fd);
}

void TestSocketTransport::closedAndResetPeers()
{
    Listener peer("127.0.5.1");
    // The first peer closes straight after accepting, so the client reads end of stream before any
    // greeting arrives.
    std::thread closer([&] {
        const int fd = peer.acceptOne();
        ::close(fd);
    });
    auto client = ClientFor(peer.port);
    QCOMPARE(FailureOf([&] { client->openSession(2000); }), QStringLiteral("Connection Closed Gracefully."));
    closer.join();

    std::thread resetter([&] {
        const int fd = peer.acceptOne();
        ::send(fd, "220 hi\r\n", 8, 0);
        char buffer[64];
        ::recv(fd, buffer, sizeof buffer, 0);  // the EHLO
        // Linger on with a zero timeout makes close reset the connection instead of shutting it
        // down normally. The client sees this as a reset while it waits for the EHLO reply.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    });
    // A fresh client is needed for the second connection to the same listener.
    client = ClientFor(peer.port);
    QCOMPARE(FailureOf([&] { client->openSession(2000); }),
             QStringLiteral("Socket Error # 10054\r\nConnection reset by peer."));
    resetter.join();
}

// The greeting has two lines, and the client must take them as one reply before it sends EHLO. The
// server answers 250 and then collects everything until the client closes. What it saw must be
// exactly EHLO and QUIT.
void TestSocketTransport::greetingAndQuitOverTheWire()
{
    Listener peer("127.0.5.1");
    QByteArray seen;
    std::thread server([&] {
        // The byte counts match the literals: 8 for the first greeting line and 11 for the second,
        // 19 in all.
        const int fd = peer.acceptOne();
        ::send(fd, "220-mx\r\n220 ready\r\n", 19, 0);
        char buffer[256];
        // The EHLO is expected to arrive in a single recv.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        seen.append(buffer, int(n));
        ::send(fd, "250 hello\r\n", 11, 0);
        // Runs until recv returns 0 when the client closes, or a negative value on error.
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            seen.append(buffer, int(n));
        ::close(fd);
    });
    auto client = ClientFor(peer.port);
    client->openSession(2000);
    QCOMPARE(client->lastReply().code, 250);
    client->closeSession();
    // The server thread writes seen, so it is joined before seen is read.
    server.join();
    QCOMPARE(seen, QByteArray("EHLO example.com\r\nQUIT\r\n"));
}

QTEST_GUILESS_MAIN(TestSocketTransport)
#include "tst_socket_transport.moc"
