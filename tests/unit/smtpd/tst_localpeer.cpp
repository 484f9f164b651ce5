// The local user behind a connection (with a fake owner source and with the
// kernel's own socket table on loopback), and the RCPT refusal of sessions of
// other local users while the user's identity is in use.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "smtpd/LocalPeer.h"
#include "smtpd/ReceptionHandlers.h"
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qp;

// Registers Kind so it can be a test column type and be read with QFETCH.
Q_DECLARE_METATYPE(LocalPeer::Kind)

namespace {

// kOwn is passed as the process's own uid to IdentifyLocalPeer, and kOther is any other uid;
// kNotFound makes FakeOwners report no owner.
constexpr uid_t kOwn = 1000;
constexpr uid_t kOther = 1001;
constexpr int kNotFound = -1;

// Gives the same answer whatever the connection ends are: the configured uid, or nullopt when it
// is negative.
class FakeOwners final : public SocketOwnerSource {
public:
    explicit FakeOwners(int owner) : m_owner(owner) {}
    std::optional<uid_t> clientOwner(const ConnectionEnds &) override
    {
        return m_owner < 0 ? std::nullopt : std::optional<uid_t>(uid_t(m_owner));
    }

private:
    int m_owner;
};

// The ports are fixed, so only the two addresses vary between rows.
ConnectionEnds Ends(const QString &peer, const QString &local)
{
    return {QHostAddress(local), 2525, QHostAddress(peer), 40000};
}

// A connected pair on a loopback address, as plain descriptors.
struct LoopbackPair {
    int listener = -1, client = -1, accepted = -1;

    // The storage is zeroed, so the port is 0 and the kernel picks a free one; getsockname writes
    // that port back into address before connect uses it. Any failed step returns early with
    // accepted left at -1, which the test turns into a skip.
    explicit LoopbackPair(bool v6)
    {
        sockaddr_storage storage{};
        socklen_t length;
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        auto *address = reinterpret_cast<sockaddr *>(&storage);
        listener = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        client = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener, address, length) != 0 || ::listen(listener, 1) != 0
            || ::getsockname(listener, address, &length) != 0 || ::connect(client, address, length) != 0)
            return;
        accepted = ::accept(listener, nullptr, nullptr);
    }
    // Only opened descriptors are closed; the test resets those it closes itself to -1, so none is
    // closed twice.
    ~LoopbackPair()
    {
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
};

} // namespace

class LocalPeerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase() { SetProgramDir(m_dir.path()); }

    // Resets the global flag and options after each test so one row's settings do not reach the
    // next.
    void cleanup()
    {
        ListenerStartedWithOthers = false;
        SetOptions(TOpciones());
    }

    void identifiesTheOwner_data()
    {
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("local");
        QTest::addColumn<int>("owner");
        QTest::addColumn<LocalPeer::Kind>("kind");
        using K = LocalPeer::Kind;
        QTest::newRow("own user") << "127.0.0.1" << "127.0.0.1" << int(kOwn) << K::Own;
        // Uid 0 counts as the own user.
        QTest::newRow("root") << "127.0.0.1" << "127.0.0.1" << 0 << K::Own;
        QTest::newRow("another user") << "127.0.0.1" << "127.0.0.1" << int(kOther) << K::Other;
        QTest::newRow("another user on ::1") << "::1" << "::1" << int(kOther) << K::Other;
        // A loopback peer whose owner is not found is Unknown.
        QTest::newRow("not found, 127.0.0.9") << "127.0.0.9" << "127.0.0.1" << kNotFound << K::Unknown;
        QTest::newRow("not found, ::1") << "::1" << "::1" << kNotFound << K::Unknown;
        // An IPv4-mapped loopback address with no owner found is Unknown, not Remote.
        QTest::newRow("not found, IPv4 loopback written as IPv6")
            << "::ffff:127.0.0.1" << "::ffff:127.0.0.1" << kNotFound << K::Unknown;
        // Without addresses the result is Unknown even though the owner source would report kOwn.
        QTest::newRow("no address at all") << "" << "" << int(kOwn) << K::Unknown;
        // A peer on another address than the local one is Remote.
        QTest::newRow("another host") << "192.168.1.20" << "192.168.1.2" << kNotFound << K::Remote;
        // A peer on the machine's own network address is still looked up, and gets Other here.
        QTest::newRow("another user on the network address")
            << "192.168.1.2" << "192.168.1.2" << int(kOther) << K::Other;
    }
    void identifiesTheOwner()
    {
        QFETCH(QString, peer);
        QFETCH(QString, local);
        QFETCH(int, owner);
        QFETCH(LocalPeer::Kind, kind);
        FakeOwners owners(owner);
        const LocalPeer found = IdentifyLocalPeer(Ends(peer, local), owners, kOwn);
        QCOMPARE(found.kind, kind);
        // A uid is checked only for the two kinds that come from a found owner.
        if (kind == LocalPeer::Kind::Own || kind == LocalPeer::Kind::Other)
            QCOMPARE(found.uid, uid_t(owner));
    }

    // The relay rule first, then the identity rule; the refusal is logged once per session.
    void identityRule_data()
    {
        QTest::addColumn<LocalPeer::Kind>("kind");
        QTest::addColumn<QString>("localUsers");
        QTest::addColumn<QString>("smartHost");
        QTest::addColumn<QString>("smartHostUser");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QString>("logLine");
        using K = LocalPeer::Kind;
        const QByteArray refused = kIdentityRefusalReply;
        const QString otherLine = "Relay denegado al usuario local 1001: no puede enviar con la cuenta de este usuario";
        QTest::newRow("another user, smarthost login")
            << K::Other << "own" << "smtp.example.net" << "ana" << "127.0.0.1" << "127.0.0.1" << refused << otherLine;
        QTest::newRow("another user on ::1")
            << K::Other << "own" << "smtp.example.net" << "ana" << "::1" << "::1" << refused << otherLine;
        // A connection whose owner is not found is refused too, and the log names its IP.
        QTest::newRow("owner not found")
            << K::Unknown << "own" << "smtp.example.net" << "ana" << "127.0.0.9" << "127.0.0.1" << refused
            << "Relay denegado a la IP 127.0.0.9: no se sabe qué usuario local abrió la conexión";
        QTest::newRow("own user") << K::Own << "own" << "smtp.example.net" << "ana" << "127.0.0.1" << "127.0.0.1"
                                  << QByteArray() << QString();
        // LocalUsers=all lifts the identity rule, as does a smarthost with no login, or no
        // smarthost at all in the row below.
        QTest::newRow("LocalUsers=all") << K::Other << "all" << "smtp.example.net" << "ana" << "127.0.0.1"
                                        << "127.0.0.1" << QByteArray() << QString();
        QTest::newRow("smarthost without login") << K::Other << "own" << "smtp.example.net" << "" << "127.0.0.1"
                                                 << "127.0.0.1" << QByteArray() << QString();
        QTest::newRow("direct delivery") << K::Unknown << "own" << "" << "ana" << "127.0.0.1" << "127.0.0.1"
                                         << QByteArray() << QString();
        QTest::newRow("another host in OthersIPMask") << K::Remote << "own" << "smtp.example.net" << "ana"
                                                      << "192.168.1.20" << "192.168.1.2" << QByteArray() << QString();
        QTest::newRow("relay rule refuses first")
            << K::Other << "own" << "smtp.example.net" << "ana" << "10.0.0.5" << "192.168.1.2"
            << QByteArray("550 Relay not accepted") << "Relay denegado a la IP 10.0.0.5";
    }
    void identityRule()
    {
        QFETCH(LocalPeer::Kind, kind);
        QFETCH(QString, localUsers);
        QFETCH(QString, smartHost);
        QFETCH(QString, smartHostUser);
        QFETCH(QString, peer);
        QFETCH(QString, local);
        QFETCH(QByteArray, reply);
        QFETCH(QString, logLine);
        test::RecordingDesktop desktop;
        ListenerStartedWithOthers = true;
        UpdateOptions([&](TOpciones &o) {
            o.LocalUsers = localUsers;
            o.SmartHost = smartHost;
            o.SmartHostUser = smartHostUser;
            o.OthersIPMask = {QStringLiteral("192.168.1.0/255.255.255.0")};
        });
        // Other rows get kOther, whose number 1001 is the one the expected log line shows; all
        // other rows get kOwn.
        ReceptionHandlers handlers(LocalPeer{kind, kind == LocalPeer::Kind::Other ? kOther : kOwn});
        // Two recipients per row tell the once-per-session identity log apart from the relay log,
        // which is written each time.
        for (const QByteArray address : {"ana@a.example", "bob@b.example"}) {
            const RcptVerdict verdict = handlers.commandRcpt(address, peer, local);
            QCOMPARE(verdict.accept, reply.isEmpty());
            QCOMPARE(verdict.errorReply, reply);
        }
        if (reply.isEmpty()) {
            // Accepted recipients are each logged as a command.
            QCOMPARE(desktop.logTexts(), (QStringList{"Comando: RCPT TO <ana@a.example>", "Comando: RCPT TO <bob@b.example>"}));
        } else if (reply == kIdentityRefusalReply) {
            QCOMPARE(desktop.logTexts(), QStringList{logLine});  // once per session
            QCOMPARE(desktop.busyCount(), 0);
        } else {
            QCOMPARE(desktop.logTexts(), (QStringList{logLine, logLine}));
        }
    }

    // A DKIM key signs in the user's name even without a smarthost: another
    // user's mail is kept away from it as from the login.
    void dkimKeyCarriesTheIdentity_data()
    {
        QTest::addColumn<QString>("keyFile");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("domains and key") << "dkim.pem" << false;
        QTest::newRow("domains, no key") << "" << true;
    }
    void dkimKeyCarriesTheIdentity()
    {
        QFETCH(QString, keyFile);
        QFETCH(bool, accepted);
        test::RecordingDesktop desktop;
        UpdateOptions([&](TOpciones &o) {
            o.LocalUsers = QStringLiteral("own");
            o.SmartHost.clear();
            o.SmartHostUser.clear();
            // With DKIM domains and a key file, another user is refused even with no smarthost;
            // with no key file the same mail is accepted.
            o.DKIMDomains = {QStringLiteral("example.com")};
            o.DKIMKeyFile = keyFile;
        });
        ReceptionHandlers handlers(LocalPeer{LocalPeer::Kind::Other, kOther});
        const RcptVerdict verdict = handlers.commandRcpt("bob@b.example", "127.0.0.1", "127.0.0.1");
        QCOMPARE(verdict.accept, accepted);
        QCOMPARE(verdict.errorReply, accepted ? QByteArray() : QByteArray(kIdentityRefusalReply));
        UpdateOptions([](TOpciones &o) {
            o.DKIMDomains.clear();
            o.DKIMKeyFile.clear();
        });
    }

    // The real table: the client's socket is this process's, on IPv4 and IPv6
    // loopback; a socket that is not there, or only in TIME_WAIT (which the
    // kernel reports as root's), has no owner.
    void kernelFindsTheClientSocket_data()
    {
        QTest::addColumn<bool>("v6");
        QTest::newRow("127.0.0.1") << false;
        QTest::newRow("::1") << true;
    }
    void kernelFindsTheClientSocket()
    {
        QFETCH(bool, v6);
        LoopbackPair pair(v6);
        // Skipped when this address family has no loopback connection, e.g. with no IPv6 loopback.
        if (pair.accepted < 0)
            QSKIP("no loopback connection for this address family here");
        ConnectionEnds ends;
        // Ends are read from the accepted, server-side descriptor.
        QVERIFY(ReadConnectionEnds(pair.accepted, &ends));
        QCOMPARE(ends.peer.isLoopback(), true);
        SockDiagOwnerSource kernel;
        // The client socket was created by this process, so its owner is the effective uid.
        QCOMPARE(kernel.clientOwner(ends), std::optional<uid_t>(::geteuid()));
        // The form that takes only the ends classifies this connection as Own.
        QCOMPARE(IdentifyLocalPeer(ends).kind, LocalPeer::Kind::Own);

        ConnectionEnds elsewhere = ends;
        elsewhere.peerPort = ends.localPort;  // the listener's port: no client socket has it
        QCOMPARE(kernel.clientOwner(elsewhere), std::optional<uid_t>());
        // An owner that is not found gives Unknown.
        QCOMPARE(IdentifyLocalPeer(elsewhere).kind, LocalPeer::Kind::Unknown);

        // The client closes first, so its end goes to TIME_WAIT once both have closed.
        ::close(std::exchange(pair.client, -1));
        ::close(std::exchange(pair.accepted, -1));
        // Polls for up to 10 seconds until the client's entry yields no owner.
        QTRY_COMPARE_WITH_TIMEOUT(kernel.clientOwner(ends), std::optional<uid_t>(), 10000);
    }
};

QTEST_GUILESS_MAIN(LocalPeerTest)
#include "tst_localpeer.moc"
