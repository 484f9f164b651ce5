// The socket failure texts shared by the listener, the resolver and the client:
// numbers and descriptions byte for byte, as users see them in logs and returned mail.
#include "core/SocketErrors.h"
#include <QtTest>
#include <cerrno>
#include <netdb.h>

using namespace qp;

// Checks how errno values, resolver errors and Qt socket errors become Winsock-style numbers and
// texts.
class SocketErrorsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void errnoTexts_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("refused") << int(ECONNREFUSED) << QStringLiteral("Socket Error # 10061\r\nConnection refused.");
        QTest::newRow("reset") << int(ECONNRESET) << QStringLiteral("Socket Error # 10054\r\nConnection reset by peer.");
        // A broken pipe is reported the same as a reset, 10054.
        QTest::newRow("broken pipe") << int(EPIPE) << QStringLiteral("Socket Error # 10054\r\nConnection reset by peer.");
        QTest::newRow("in use") << int(EADDRINUSE) << QStringLiteral("Socket Error # 10048\r\nAddress already in use.");
        QTest::newRow("access") << int(EACCES) << QStringLiteral("Socket Error # 10013\r\nAccess denied.");
        // EINTR and ENOTEMPTY give the lowest and highest numbers covered here, 10004 and 10066.
        QTest::newRow("first") << int(EINTR) << QStringLiteral("Socket Error # 10004\r\nInterrupted system call.");
        QTest::newRow("last") << int(ENOTEMPTY) << QStringLiteral("Socket Error # 10066\r\nDirectory not empty.");
        // No counterpart: the errno itself, with no description.
        QTest::newRow("no counterpart") << int(ENOMEM) << QStringLiteral("Socket Error # %1\r\n").arg(ENOMEM);
    }

    void errnoTexts()
    {
        QFETCH(int, error);
        QFETCH(QString, text);
        // An errno with no counterpart comes back from WinsockCodeForErrno as itself, and
        // SocketErrorText then has no description to add.
        QCOMPARE(SocketErrorText(WinsockCodeForErrno(error)), text);
        // Among these rows only ENOMEM has no counterpart.
        QCOMPARE(HasWinsockCode(error), error != ENOMEM);
    }

    void lookupAndQtErrors()
    {
        // A failed name lookup gives 11001 with an empty description.
        QCOMPARE(SocketErrorText(WinsockCodeForResolverError(EAI_NONAME)), QStringLiteral("Socket Error # 11001\r\n"));
        QCOMPARE(WinsockCodeForResolverError(EAI_AGAIN), 11002);
        QCOMPARE(SocketErrorText(WinsockCodeForSocketError(QAbstractSocket::HostNotFoundError)),
                 QStringLiteral("Socket Error # 11001\r\n"));
        QCOMPARE(SocketErrorText(WinsockCodeForSocketError(QAbstractSocket::NetworkError)),
                 QStringLiteral("Socket Error # 10065\r\nNo route to host."));
        // A Qt error with no counterpart gives 0.
        QCOMPARE(WinsockCodeForSocketError(QAbstractSocket::UnknownSocketError), 0);
        // A caller's own text replaces the description for any number.
        QCOMPARE(SocketErrorText(97, QStringLiteral("Own text")), QStringLiteral("Socket Error # 97\r\nOwn text"));
    }
};

QTEST_GUILESS_MAIN(SocketErrorsTest)
#include "tst_socket_errors.moc"
