// The listener with real sockets on 127.0.0.1: greeting, dialogue to spool
// file, the line limit, opening as a whole, and closing with sessions open.
#include "RecordingDesktop.h"
#include "ThreadCount.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "smtpd/SmtpListener.h"
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace qp;
using qp::test::ThreadCount;

namespace {

// Blocking QTcpSocket client with a 10 s limit on every wait, so a server that never answers fails
// a check instead of hanging the test.
class Client {
public:
    bool connectTo(quint16 port)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        // waitForConnected needs no event loop, so the client works both on the test thread and
        // inside the threads of the concurrency test.
        return m_socket.waitForConnected(10000);
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        // Keeps waiting until every byte has left, or a wait fails. The reply read next then
        // answers the whole text sent.
        while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(10000)) {
        }
    }
    // One reply line with its CR LF; empty when the server closed or 10 s passed.
    QByteArray line()
    {
        QElapsedTimer timer;
        timer.start();
        // Waits in 500 ms slices. It stops early once the socket is no longer connected and no new
        // data came, so a closed server ends the wait at once instead of after 10 s.
        while (!m_socket.canReadLine() && timer.elapsed() < 10000)
            if (!m_socket.waitForReadyRead(500) && m_socket.state() != QAbstractSocket::ConnectedState)
                break;
        // A partial line with no newline gives an empty result, just as a timeout does.
        return m_socket.canReadLine() ? m_socket.readLine() : QByteArray();
    }
    // True when the server closed the connection without sending anything more.
    bool closedSilently()
    {
        QElapsedTimer timer;
        timer.start();
        // Polls in 200 ms slices until the server's close moves the socket out of ConnectedState,
        // or until 10 s pass.
        while (m_socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000)
            m_socket.waitForReadyRead(200);
        // Any unread bytes left after the last reply make this false. A 421 or other text sent
        // before the close therefore fails checks that expect silence.
        return m_socket.state() != QAbstractSocket::ConnectedState && m_socket.readAll().isEmpty();
    }
    QByteArray command(const QByteArray &text)
    {
        send(text + "\r\n");
        return line();
    }

private:
    QTcpSocket m_socket;
};

// A bare client socket, lighter than a QTcpSocket when hundreds are open.
class RawClient {
public:
    // SO_RCVTIMEO of 10 s makes recv fail after 10 s of silence. That is what ends line() when no
    // newline arrives.
    explicit RawClient(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // If the connection fails, m_fd is -1, so later recv and send fail and line() and
        // command() return empty results.
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Copying is deleted because two copies would both close the same descriptor.
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // One reply line; what came before the close or 10 s of silence otherwise.
    QByteArray line()
    {
        QByteArray text;
        char c = 0;
        // Reads one byte per recv, so nothing after the newline is taken from the kernel buffer.
        // The next line is left for the next call.
        while (!text.endsWith('\n') && ::recv(m_fd, &c, 1, 0) == 1)
            text += c;
        return text;
    }
    QByteArray command(const QByteArray &text)
    {
        const QByteArray bytes = text + "\r\n";
        // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead
        // of raising SIGPIPE, which would end the test process. A short or failed send gives an
        // empty reply without reading.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size() ? line()
                                                                                                  : QByteArray();
    }

private:
    int m_fd = -1;
};

// Gives empty bytes for a missing file, so the startsWith and indexOf checks on it fail instead of
// crashing.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test function gets a fresh listener on a port the system picks, with a fresh run state and
// a fresh queue.
class SmtpListenerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::RecordingDesktop> m_desktop;
    std::unique_ptr<SmtpListener> m_listener;
    quint16 m_port = 0;

private Q_SLOTS:
    void init()
    {
        // Clears the queue left by the previous test, so the spool files a test expects, numbered
        // from 1, were written by that test alone.
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
        AllowSpooling();
        m_desktop = std::make_unique<test::RecordingDesktop>();
        m_listener = std::make_unique<SmtpListener>();
        // Port 0 lets the system choose a free port. boundPort(0) then reads the port for binding
        // index 0.
        m_listener->addBinding(QStringLiteral("127.0.0.1"), 0);
        m_listener->setGreeting(QStringLiteral("Ya estamos listos que esperas.."));
        QString error;
        QVERIFY2(m_listener->open(&error), qPrintable(error));
        m_port = m_listener->boundPort(0);
        QVERIFY(m_port != 0);
    }

    void cleanup()
    {
        m_listener.reset();
        m_desktop.reset();
    }

    void dialogueSpoolsBeforeTheFinalReply()
    {
        Client client;
        QVERIFY(client.connectTo(m_port));
        QCOMPARE(client.line(), QByteArray("220 Ya estamos listos que esperas..\r\n"));
        // The EHLO reply spans several lines. Each line but the last has '-' after the code, and
        // client.line() reads one line at a time.
        QCOMPARE(client.command("EHLO pc1"), QByteArray("250-net\r\n"));
        QCOMPARE(client.line(), QByteArray("250-AUTH LOGIN\r\n"));
        QCOMPARE(client.line(), QByteArray("250-8BITMIME\r\n"));
        QCOMPARE(client.line(), QByteArray("250-SMTPUTF8\r\n"));
        QCOMPARE(client.line(), QByteArray("250 HELP\r\n"));
        QCOMPARE(client.command("MAIL FROM:<ana@a.com> BODY=8BITMIME SMTPUTF8"),
                 QByteArray("250 ana@a.com Address Okay\r\n"));
        QCOMPARE(client.command("RCPT TO:<bo@b.com>"), QByteArray("250 bo@b.com Address Okay\r\n"));
        QCOMPARE(client.command("RCPT TO:<cy@c.com>"), QByteArray("250 cy@c.com Address Okay\r\n"));
        QCOMPARE(client.command("DATA"), QByteArray("354 Start mail input; end with <CRLF>.<CRLF>\r\n"));
        // The body holds a line starting with two dots, a line ended by a bare LF, and the CR LF
        // dot CR LF end mark.
        client.send("Subject: x\r\n\r\n..dot\r\nbare LF\nlast\r\n.\r\n");
        QCOMPARE(client.line(), QByteArray("250 Ok\r\n"));
        // Both files are in place by the time the client hears 250.
        const QByteArray first = ReadFile(SpoolFilePath(1));
        const QByteArray second = ReadFile(SpoolFilePath(2));
        // The recipient sits on its own line of each file. Only the first file is checked for the
        // Received header with the peer in brackets.
        QVERIFY(first.startsWith(QByteArray(SpoolMagic) + "\r\n1\r\nbo@b.com\r\nOriginal\r\n"
                                                          "Received: from localhost ([127.0.0.1]) by \r\n"));
        QVERIFY(second.startsWith(QByteArray(SpoolMagic) + "\r\n1\r\ncy@c.com\r\nOriginal\r\n"));
        // The client's envelope follows the end mark of each file.
        QVERIFY(first.endsWith("\r\nSubject: x\r\n\r\n..dot\r\nbare LF\r\nlast\r\n.\r\n\r\n"
                               "Envelope-From: <ana@a.com> BODY=8BITMIME SMTPUTF8\r\n"));
        QVERIFY(second.endsWith(".\r\n\r\nEnvelope-From: <ana@a.com> BODY=8BITMIME SMTPUTF8\r\n"));
        QCOMPARE(client.command("QUIT"), QByteArray("221 Signing Off\r\n"));
        QVERIFY(client.closedSilently());
        // Only MAIL and each RCPT produce log lines. EHLO, DATA and QUIT add none.
        QCOMPARE(m_desktop->logTexts(),
                 (QStringList{"Comando: MAIL FROM <ana@a.com>", "Comando: RCPT TO <bo@b.com>",
                              "Comando: RCPT TO <cy@c.com>"}));
    }

    void lineLimit()
    {
        Client client;
        QVERIFY(client.connectTo(m_port));
        client.line();
        // 16384 bytes before CR LF is still answered as a line. So is 16384 bytes before a bare
        // LF. At 16385 bytes the session is closed with no reply. The limit is therefore 16384
        // bytes before the line end.
        QCOMPARE(client.command(QByteArray(16384, 'X')), QByteArray("500 Syntax Error\r\n"));
        client.send(QByteArray(16384, 'X') + "\n");
        QCOMPARE(client.line(), QByteArray("500 Syntax Error\r\n"));
        client.send(QByteArray(16385, 'X') + "\r\n");
        QVERIFY(client.closedSilently());
    }

    void tooLongLineInDataSpoolsNothing()
    {
        Client client;
        QVERIFY(client.connectTo(m_port));
        client.line();
        client.command("HELO x");
        client.command("MAIL FROM:<a@b.c>");
        client.command("RCPT TO:<d@e.f>");
        client.command("DATA");
        // 20000 bytes with no line end inside DATA pass the line limit, so the session is closed
        // without a reply.
        client.send("fine\r\n" + QByteArray(20000, 'y'));
        QVERIFY(client.closedSilently());
        // The queue directory may never have been created, so either its absence or an empty
        // directory shows that the partial message was not spooled.
        QVERIFY(!QDir(QueueDir()).exists() || QDir(QueueDir()).isEmpty());
    }

    void concurrentSessionsGetDistinctNumbers()
    {
        // Four threads send five messages each, 20 in all. The subjects t*100+i (0 to 4, 100 to
        // 104, 200 to 204, 300 to 304) are all different. Twenty distinct subjects in files 1 to
        // 20 therefore show that no two sessions were given the same spool number.
        QList<QThread *> threads;
        QAtomicInt acknowledged = 0;
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([this, t, &acknowledged] {
                // The client is built inside its thread, so its QTcpSocket belongs to that thread
                // and its blocking waits run there.
                Client client;
                if (!client.connectTo(m_port))
                    return;
                client.line();
                client.command("HELO t");
                for (int i = 0; i < 5; ++i) {
                    client.command("MAIL FROM:<a@b.c>");
                    client.command("RCPT TO:<d@e.f>");
                    client.command("DATA");
                    client.send("Subject: " + QByteArray::number(t * 100 + i) + "\r\n\r\nhi\r\n.\r\n");
                    // Only a full "250 Ok" line counts. A timeout or any other reply leaves the
                    // total below 20.
                    if (client.line() == "250 Ok\r\n")
                        acknowledged.fetchAndAddRelaxed(1);
                }
                client.command("QUIT");
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        QCOMPARE(acknowledged.loadRelaxed(), 20);
        std::set<QByteArray> subjects;
        // Every number from 1 to 20 must have a file with a Subject line, so numbers were given
        // with no gap.
        for (int n = 1; n <= 20; ++n) {
            const QByteArray bytes = ReadFile(SpoolFilePath(n));
            const qsizetype at = bytes.indexOf("Subject: ");
            QVERIFY2(at > 0, qPrintable(SpoolFilePath(n)));
            subjects.insert(bytes.mid(at, bytes.indexOf('\r', at) - at));
        }
        QCOMPARE(subjects.size(), std::size_t(20));
        // Exactly 20 files, so no session wrote an extra one.
        QCOMPARE(QDir(QueueDir()).entryList(QDir::Files).size(), 20);
    }

    void closeCutsOffOpenSessions()
    {
        Client idle;
        Client writing;
        QVERIFY(idle.connectTo(m_port));
        QVERIFY(writing.connectTo(m_port));
        idle.line();
        writing.line();
        writing.command("HELO x");
        writing.command("MAIL FROM:<a@b.c>");
        writing.command("RCPT TO:<d@e.f>");
        writing.command("DATA");
        writing.send("half a message\r\n");
        // Sessions are accepted on the listener's own threads. The wait lets both of them register
        // before close() is called.
        QTRY_COMPARE(m_listener->connectionCount(), 2);

        QElapsedTimer timer;
        timer.start();
        // close() must return within 5 s even with one session waiting for a command and one in
        // the middle of DATA.
        m_listener->close();
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(m_listener->connectionCount(), 0);
        QVERIFY(idle.closedSilently());
        QVERIFY(writing.closedSilently());
        // The half message of the writing session is dropped, not spooled.
        QVERIFY(!QDir(QueueDir()).exists() || QDir(QueueDir()).isEmpty());
        QVERIFY(!m_listener->isOpen());
    }

    // A thread whose session ended serves the next connection: many sessions
    // one after another, and a few at once, leave only a few threads, and
    // closing ends the waiting ones at once.
    void threadsServeOneSessionAfterAnother()
    {
        // Rounds use 1 + round % 3 clients: 14 rounds of 1, 13 of 2 and 13 of 3, which is 79
        // sessions with at most 3 at once.
        const int before = ThreadCount();
        for (int round = 0; round < 40; ++round) {
            std::vector<std::unique_ptr<Client>> clients;
            for (int i = 0; i < 1 + round % 3; ++i) {
                clients.push_back(std::make_unique<Client>());
                QVERIFY(clients.back()->connectTo(m_port));
            }
            for (auto &client : clients) {
                QVERIFY(client->line().startsWith("220 "));
                QCOMPARE(client->command("QUIT"), QByteArray("221 Signing Off\r\n"));
                QVERIFY(client->closedSilently());
            }
            // The server's side of each session ends after the client sees the close. This waits
            // for it before the next round, so reuse of the freed threads is what gets counted.
            QTRY_COMPARE(m_listener->connectionCount(), 0);
        }
        // 79 sessions may leave at most 3 extra threads, one for each session that was open at the
        // same time.
        QVERIFY2(ThreadCount() <= before + 3, qPrintable(QString::number(ThreadCount() - before)));

        QElapsedTimer timer;
        timer.start();
        m_listener->close();
        // Closing must wake the waiting threads, not wait for them to time out.
        QVERIFY(timer.elapsed() < 1000);
        QTRY_COMPARE(ThreadCount(), before - 1);  // the accepting thread too
    }

    // Beyond the cap a client hears 421 and is closed; one log line per burst;
    // a freed place is taken again at once.
    void sessionsBeyondTheCapGet421()
    {
        // Uses its own listener with a cap of 2 beside m_listener. Its log lines still go to the
        // m_desktop made in init().
        SmtpListener listener;
        listener.addBinding(QStringLiteral("127.0.0.1"), 0);
        listener.setMaxConnections(2);
        QString error;
        QVERIFY2(listener.open(&error), qPrintable(error));
        const quint16 port = listener.boundPort(0);
        auto first = std::make_unique<Client>();
        Client second;
        QVERIFY(first->connectTo(port));
        QVERIFY(second.connectTo(port));
        QVERIFY(first->line().startsWith("220 "));
        QVERIFY(second.line().startsWith("220 "));
        // Two refusals in a row. The log check below expects a single line for both.
        for (int i = 0; i < 2; ++i) {
            Client refused;
            QVERIFY(refused.connectTo(port));
            QCOMPARE(refused.line(), QByteArray("421 Too many connections, try later\r\n"));
            QVERIFY(refused.closedSilently());
        }
        QCOMPARE(m_desktop->logTexts(), QStringList{"Demasiadas conexiones, rechazada la de 127.0.0.1"});
        first->command("QUIT");
        // Destroying the client closes its socket. The wait lets the server notice and free the
        // place before the third client connects.
        first.reset();
        QTRY_COMPARE(listener.connectionCount(), 1);
        Client third;
        QVERIFY(third.connectTo(port));
        QVERIFY(third.line().startsWith("220 "));
    }

    // A client that goes silent is told 421 and closed after the limit of
    // where it stopped: before a command, inside a message, after a message.
    // The other limits are long, so a wrong one would leave the client waiting.
    void silentClientIsClosed_data()
    {
        // In each row only the limit for the point where the client stops is 150 ms. The other two
        // are 60 s, so a 421 within the 10 s read wait can only come from the right limit.
        QTest::addColumn<int>("commandMs");
        QTest::addColumn<int>("dataBlockMs");
        QTest::addColumn<int>("afterMessageMs");
        QTest::addColumn<QByteArray>("dialogue");
        QTest::addColumn<int>("replies");
        // Stops right after a header line inside DATA, with the message unfinished.
        const QByteArray message = "HELO x\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\nSubject: s\r\n";
        // replies counts the answers expected before the 421: 1 for HELO; 4 for HELO, MAIL, RCPT
        // and DATA; 5 when the final dot adds the 250.
        QTest::newRow("waiting for a command") << 150 << 60000 << 60000 << QByteArray("HELO x\r\n") << 1;
        QTest::newRow("inside a message") << 60000 << 150 << 60000 << message << 4;
        QTest::newRow("after the final dot") << 60000 << 60000 << 150 << message + "\r\nbody\r\n.\r\n" << 5;
    }

    void silentClientIsClosed()
    {
        QFETCH(int, commandMs);
        QFETCH(int, dataBlockMs);
        QFETCH(int, afterMessageMs);
        QFETCH(QByteArray, dialogue);
        QFETCH(int, replies);
        SmtpListener listener;
        listener.addBinding(QStringLiteral("127.0.0.1"), 0);
        // The three limits from the row, in that order, plus a fourth value of 10000.
        listener.setSessionLimits({commandMs, dataBlockMs, afterMessageMs, 10000});
        QString error;
        QVERIFY2(listener.open(&error), qPrintable(error));
        Client client;
        QVERIFY(client.connectTo(listener.boundPort(0)));
        QVERIFY(client.line().startsWith("220 "));
        client.send(dialogue);
        for (int i = 0; i < replies; ++i)
            QVERIFY(!client.line().startsWith("4"));
        QCOMPARE(client.line(), QByteArray("421 Idle too long, closing connection\r\n"));
        QVERIFY(client.closedSilently());
        QTRY_COMPARE(listener.connectionCount(), 0);
        // Only a whole message is spooled.
        QCOMPARE(QFile::exists(SpoolFilePath(1)), replies == 5);
    }

    // With every place taken, a new client is served in place of the session
    // that has gone longest without a command, once that is long enough, and
    // refused before.
    void idleSessionGivesWayAtTheCap()
    {
        // 500 sessions use RawClient, which holds only a descriptor, to keep the test light.
        constexpr int kCap = 500;
        constexpr int kIdleMs = 4000;
        SmtpListener listener;
        listener.addBinding(QStringLiteral("127.0.0.1"), 0);
        listener.setMaxConnections(kCap);
        SessionLimits limits;
        limits.idleBeforeEvictionMs = kIdleMs;
        listener.setSessionLimits(limits);
        QString error;
        QVERIFY2(listener.open(&error), qPrintable(error));
        const quint16 port = listener.boundPort(0);
        // Refused while no session has been idle long enough (checked only when
        // the machine was quick enough for that to hold).
        QElapsedTimer recently;
        // Opens a throwaway connection beyond the cap and reads its one reply.
        const auto refusedWhileRecent = [&] {
            const QByteArray reply = RawClient(port).line();
            // The 421 is checked only while under 4 s have passed since the last activity. On a
            // slow machine the sessions could already be idle long enough to be evicted.
            if (recently.elapsed() < kIdleMs)
                QCOMPARE(reply, QByteArray("421 Too many connections, try later\r\n"));
        };
        recently.start();
        std::vector<std::unique_ptr<RawClient>> idle;
        for (int i = 0; i < kCap; ++i) {
            idle.push_back(std::make_unique<RawClient>(port));
            QVERIFY(idle.back()->line().startsWith("220 "));
        }
        refusedWhileRecent();

        // After the sleep every session has been idle for kIdleMs. A NOOP then refreshes all but
        // idle[0], which leaves idle[0] the longest without a command.
        QThread::msleep(kIdleMs);
        recently.restart();
        for (int i = 1; i < kCap; ++i)
            QCOMPARE(idle[i]->command("NOOP"), QByteArray("250 Ok\r\n"));
        RawClient newcomer(port);
        QVERIFY(newcomer.line().startsWith("220 "));
        // idle[0] is the one evicted. It hears 421, and the next read returns empty because its
        // connection was closed.
        QCOMPARE(idle[0]->line(), QByteArray("421 Idle too long, closing connection\r\n"));
        QCOMPARE(idle[0]->line(), QByteArray());
        QCOMPARE(newcomer.command("NOOP"), QByteArray("250 Ok\r\n"));
        // The other sessions keep working after the eviction.
        QCOMPARE(idle[1]->command("NOOP"), QByteArray("250 Ok\r\n"));
        // Back to exactly kCap: one session left and one came in.
        QTRY_COMPARE(listener.connectionCount(), kCap);
        // Every remaining session has just had a command, so none is idle long enough and the next
        // client is refused again.
        refusedWhileRecent();
    }

    // No descriptor left to accept with: the waiting client still hears 421
    // (a spare descriptor is given up for it) instead of hanging, one log line
    // for the burst, and the listener serves again once descriptors are back.
    void outOfDescriptorsAtAccept()
    {
        Client served;
        QVERIFY(served.connectTo(m_port));
        QVERIFY(served.line().startsWith("220 "));
        // A low limit first, so that filling it stays cheap whatever the hard limit.
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit low = saved;
        // Sets the soft limit to the number of descriptors now open plus 64, so filling it takes
        // few opens whatever the hard limit is.
        low.rlim_cur = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size() + 64;
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> filler;
        // Opens /dev/null until open fails, which uses up every descriptor below the limit.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        QVERIFY(filler.size() > 2);
        ::close(filler.back()); // room for the client's own socket only
        filler.pop_back();
        {
            // The client's socket takes the one free descriptor, which leaves the listener none to
            // accept with.
            Client refused;
            QVERIFY(refused.connectTo(m_port));
            QCOMPARE(refused.line(), QByteArray("421 Too many connections, try later\r\n"));
        }
        // Closes the fillers and restores the limit before reading the log or connecting again,
        // because the test itself needs descriptors for that.
        for (const int fd : filler)
            ::close(fd);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        // The log line carries the system's error text for the failed accept.
        QVERIFY2(m_desktop->logTexts().last().startsWith("Sin recursos para más conexiones (Too many open files)"),
                 qPrintable(m_desktop->logTexts().last()));
        Client again;
        QVERIFY(again.connectTo(m_port));
        QVERIFY(again.line().startsWith("220 "));
        // The session served before the shortage still answers.
        QCOMPARE(served.command("NOOP"), QByteArray("250 Ok\r\n"));
    }

    // A message that cannot be spooled: 451, a log line with the reason, no
    // file, and nothing counted as sent.
    void spoolFailureGets451()
    {
        // A plain file at the queue path, so creating the queue directory fails while the message
        // is spooled.
        QFile blocker(m_dir.path() + "/queue");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        Client client;
        QVERIFY(client.connectTo(m_port));
        client.line();
        client.command("HELO x");
        client.command("MAIL FROM:<a@b.c>");
        client.command("RCPT TO:<d@e.f>");
        client.command("RCPT TO:<g@h.i>");
        client.command("DATA");
        client.send("Subject: lost?\r\n\r\nno\r\n.\r\n");
        // 451 with two recipients and neither file written, and then the connection is closed.
        QCOMPARE(client.line(), QByteArray("451 Requested action aborted: local error in processing\r\n"));
        QVERIFY(client.closedSilently());
        // Removes the file so that later tests, whose init() only removes a directory there, can
        // create the queue.
        QFile::remove(m_dir.path() + "/queue");
        const QStringList log = m_desktop->logTexts();
        QVERIFY2(log.last().startsWith("No se ha podido guardar el mensaje: Cannot create "), qPrintable(log.last()));
        // The counters are read under their own lock, which the listener's threads also use.
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().SentCount, 0);
        QCOMPARE(Counters().WaitingCount, 0);
    }

    void openFailsAsAWhole()
    {
        // taken holds a port. probe only finds a free port and then lets it go, so freePort is
        // unbound when open() is called.
        QTcpServer taken;
        QVERIFY(taken.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        const quint16 freePort = probe.serverPort();
        probe.close();

        SmtpListener listener;
        // The first binding can succeed and the second cannot, so open() must fail as a whole.
        listener.addBinding(QStringLiteral("127.0.0.1"), freePort);
        listener.addBinding(QStringLiteral("127.0.0.1"), taken.serverPort());
        QString error;
        QVERIFY(!listener.open(&error));
        // The error text must match this exact text, in two lines separated by CR LF.
        QCOMPARE(error, QStringLiteral("Socket Error # 10048\r\nAddress already in use."));
        QVERIFY(!listener.isOpen());
        // probe can bind freePort again, which shows the failed open released the first binding.
        QVERIFY2(probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), freePort),
                 "first binding left bound");
    }
};

QTEST_GUILESS_MAIN(SmtpListenerTest)
#include "tst_smtplistener.moc"
