// Spooling of accepted messages: the bytes of each spool file, grouping by
// domain, streaming of large messages, the Received header, and the gate.
#include "RecordingDesktop.h"
#include "core/Clock.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include "smtpd/Spooler.h"
#include <QBuffer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimeZone>
#include <QtTest>
#include <set>
#include <stdexcept>

using namespace qp;

namespace {

// The message part as plainly described: append "." LF CR, split at CR LF, LF
// or CR, double the leading dot of every captured line, end each with CR LF.
QByteArray ReferenceMessagePart(const QByteArray &captured)
{
    // Appending a dot line and a final break makes the end marker and a trailing empty line part
    // of the split. For example, "x\r\n" becomes "x\r\n.\n\r", which yields the lines "x", "." and
    // "", giving "x\r\n.\r\n\r\n".
    const QByteArray stream = captured + ".\n\r";
    QByteArrayList lines;
    QByteArray current;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        const char c = stream[i];
        if (c == '\r' || c == '\n') {
            lines.append(current);
            current.clear();
            // CR followed by LF counts as one break. A lone CR or a lone LF each end a line too,
            // so "a\rb\r\n" gives the two lines "a" and "b".
            if (c == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n')
                ++i;
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    QByteArray out;
    for (qsizetype i = 0; i < lines.size(); ++i)
        out += (i < lines.size() - 2 && lines[i].startsWith('.') ? "." : "") + lines[i] + "\r\n";
    return out;
}

// A file that cannot be opened reads as empty, so a missing spool file fails the later comparisons
// instead of aborting the test.
QByteArray ReadFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The three folded Received lines, anchored at the start of the text, with continuation lines
// indented by ten spaces. The named groups peer, id and date are what Split hands back to the
// tests.
const QRegularExpression
    kReceived(QStringLiteral("^Received: from localhost \\(\\[(?<peer>[0-9.]+)\\]\\) by \r\n"
                             "          localhost \\(quickPost v0\\.9\\.77c\\) \r\n"
                             "          with SMTP id (?<id>[0-9A-Z]{8}); (?<date>[^\r\n]+)\r\n"));

// The pieces of one spool file, as cut by Split. Every field stays empty when the file does not
// have the expected shape.
struct SpoolFileParts {
    QByteArray header; // magic, count, recipients, marker
    QString peer, id, date;
    QByteArray message; // after the Received lines
};

SpoolFileParts Split(const QByteArray &bytes)
{
    SpoolFileParts parts;
    // The marker "\r\nOriginal\r\n" is 12 bytes long, so received points at the first byte after
    // the marker line. That byte is where the Received header must begin.
    const qsizetype marker = bytes.indexOf("\r\nOriginal\r\n");
    if (marker < 0)
        return parts;
    const qsizetype received = marker + 12;
    parts.header = bytes.first(received);
    const auto match = kReceived.match(
        QString::fromLatin1(bytes.sliced(received, qMin<qsizetype>(400, bytes.size() - received))));
    // A header that does not match leaves peer, id and message empty. The first test then fails
    // with the whole file printed.
    if (!match.hasMatch())
        return parts;
    parts.peer = match.captured(u"peer");
    parts.id = match.captured(u"id");
    parts.date = match.captured(u"date");
    parts.message = bytes.sliced(received + match.capturedLength());
    return parts;
}

// Hands the captured bytes to the receiver through an in-memory buffer. The recipients list is
// passed by reference, and the tests check that it comes back empty.
QByteArray Spool(const QByteArray &captured, QByteArrayList &recipients, const QString &peer = "127.0.0.1")
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    buffer.write(captured);
    myServerReceiveRaw(buffer, recipients, peer, QStringLiteral("127.0.0.1"));
    return buffer.data();
}

} // namespace

class SpoolerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::RecordingDesktop> m_desktop;

private Q_SLOTS:
    void init()
    {
        // The per-case cleanup below relies on the temporary directory having been created.
        QVERIFY(m_dir.isValid());
        // Removing the queue directory makes spool file numbering start again at 1 in every case.
        // SpoolFilePath(1) depends on that.
        QDir(m_dir.path() + "/queue").removeRecursively();
        SetProgramDir(m_dir.path());
        ResetRunState();
        // A case that held the gate and failed midway would otherwise leave later cases blocked.
        AllowSpooling();
        // An empty clock is passed so that a fixed time set by one case does not carry over into
        // the next.
        SetClock({});
        // A new recording desktop is created for each case. cleanup destroys it before the next
        // one is made.
        m_desktop = std::make_unique<test::RecordingDesktop>();
    }

    void cleanup()
    {
        m_desktop.reset();
        SetClock({});
    }

    void fileForTwoRecipientsOfOneDomain()
    {
        // A fixed clock with a +0100 offset makes the date on the Received line predictable.
        SetClock([] { return QDateTime(QDate(2024, 3, 5), QTime(9, 5, 3), QTimeZone(3600)); });
        QByteArrayList recipients{"ana@a.com", "bo@a.com"};
        // ".hidden" starts with a dot, so it must be spooled as "..hidden". The final dot line and
        // the empty line are added after the body.
        Spool("Subject: hi\r\n\r\n.hidden\r\nbody\r\n", recipients, QStringLiteral("10.0.0.5"));
        QVERIFY(recipients.isEmpty());

        QByteArray bytes = ReadFile(SpoolFilePath(1));
        const SpoolFileParts parts = Split(bytes);
        QVERIFY2(!parts.id.isEmpty(), bytes.constData());
        // The SMTP id is drawn at random, so it is swapped for a fixed text before the whole file
        // is compared byte for byte.
        bytes.replace(parts.id.toLatin1(), "IDIDIDID");
        QCOMPARE(bytes, QByteArray("## quickPost Server Mail File (Type 1.01) ##\r\n"
                                   "2\r\n"
                                   "ana@a.com\r\n"
                                   "bo@a.com\r\n"
                                   "Original\r\n"
                                   "Received: from localhost ([10.0.0.5]) by \r\n"
                                   "          localhost (quickPost v0.9.77c) \r\n"
                                   "          with SMTP id IDIDIDID; Tue, 5 Mar 2024 09:05:03 +0100\r\n"
                                   "Subject: hi\r\n"
                                   "\r\n"
                                   "..hidden\r\n"
                                   "body\r\n"
                                   ".\r\n"
                                   "\r\n"));
        // Exactly one file must exist, because both recipients share a domain.
        QCOMPARE(QDir(QueueDir()).entryList(QDir::Files), QStringList{"1.dat"});
    }

    void groupsByExactDomainInOrderOfFirstAppearance()
    {
        // Domains are compared exactly, so "X.COM" gets its own file. Addresses without a domain
        // are grouped together. Duplicates are kept, and files follow the order in which each
        // domain first appears.
        QByteArrayList recipients{"a@x.com",    "b@y.com", "c@x.com",    "d@X.COM",
                                  "postmaster", "e@y.com", "postmaster", "a@x.com"};
        Spool("Subject: groups\r\n\r\nhello\r\n", recipients);
        QVERIFY(recipients.isEmpty());

        const QList<QByteArrayList> expected{{"a@x.com", "c@x.com", "a@x.com"},
                                             {"b@y.com", "e@y.com"},
                                             {"d@X.COM"},
                                             {"postmaster", "postmaster"}};
        std::set<QString> ids;
        for (int n = 1; n <= expected.size(); ++n) {
            const SpoolFileParts parts = Split(ReadFile(SpoolFilePath(n)));
            // Each file's header block must list just its own group, in input order, duplicates
            // included.
            QCOMPARE(parts.header, SpoolHeaderBlock(expected[n - 1], SpoolMarkerOriginal));
            QCOMPARE(parts.peer, QStringLiteral("127.0.0.1"));
            QCOMPARE(parts.message, QByteArray("Subject: groups\r\n\r\nhello\r\n.\r\n\r\n"));
            ids.insert(parts.id);
        }
        // Four files must carry four different SMTP ids.
        QCOMPARE(ids.size(), std::size_t(4));
        QVERIFY(!QFile::exists(SpoolFilePath(5)));
        // The counters are read under their lock, as every access to them in these tests is.
        QMutexLocker locker(&Counters().lock);
        // Each group adds one waiting file: 4 groups give 4.
        QCOMPARE(Counters().WaitingCount, 4);
    }

    // Empty input still produces a complete file: the header, the Received lines, the end dot and
    // the empty line.
    void immediateEndGivesOnlyReceivedAndEndLines()
    {
        QByteArrayList recipients{"ana@a.com"};
        Spool({}, recipients);
        const QByteArray bytes = ReadFile(SpoolFilePath(1));
        // With one recipient, the lines are the magic line, the count, the address, and then the
        // marker at index 3.
        QCOMPARE(bytes.split('\n').at(3), QByteArray("Original\r"));
        QCOMPARE(Split(bytes).message, QByteArray(".\r\n\r\n"));
        QVERIFY(bytes.endsWith(".\r\n\r\n"));
    }

    void messageLinesMatchTheReference_data()
    {
        QTest::addColumn<QByteArray>("captured");
        // Covers doubled leading dots, an already doubled dot, a lone CR inside a line, an empty
        // line, a line holding only a dot, and a dot followed by a space.
        QTest::newRow("dots and lone CRs") << QByteArray(".x\r\n..y\r\na\rb\r\n\r\n.\r\n. \r\nz\r\n");
        // The explicit length of 5 keeps the NUL byte and the "b" that follows it.
        QTest::newRow("NUL kept as a byte") << QByteArray("a\0b\r\n", 5);
        // The CR LF of the first line straddles the 64 KiB read chunk.
        QTest::newRow("CR LF across a chunk") << QByteArray(65535, 'a') + "\r\n.next\r\n";
        // The lone CR is the last byte of the first 65536-byte chunk. ".b" opens the next chunk
        // and must still have its dot doubled.
        QTest::newRow("lone CR at a chunk end") << QByteArray(65535, 'a') + "\r.b\r\n";
        // Random lines, dots and lone CRs across many chunks (fixed seed).
        QRandomGenerator random(20240305);
        // The loop adds lines of 0 to 299 bytes until at least 3 MiB is built.
        QByteArray large;
        while (large.size() < 3 * 1024 * 1024) {
            QByteArray line(random.bounded(0, 300), 'm');
            // Two of the 14 characters are dots, so leading dots are frequent. The CR in the set
            // makes lone CRs inside lines.
            for (char &c : line)
                c = "..\r abcxyz0123"[random.bounded(14)];
            large += line + "\r\n";
        }
        QTest::newRow("3 MB of random lines") << large;
    }

    void messageLinesMatchTheReference()
    {
        QFETCH(QByteArray, captured);
        // The two recipients have different domains, so the message goes into two files, and both
        // must match the reference.
        QByteArrayList recipients{"ana@a.com", "bo@b.com"};
        Spool(captured, recipients);
        const QByteArray expected = ReferenceMessagePart(captured);
        QCOMPARE(Split(ReadFile(SpoolFilePath(1))).message, expected);
        QCOMPARE(Split(ReadFile(SpoolFilePath(2))).message, expected);
    }

    // The offset shown is the one in force at that instant. The same named zone gives +0200 in
    // summer and +0100 in winter.
    void receivedDateUsesTheOffsetInForce_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("one hour ahead") << QDateTime(QDate(2024, 3, 5), QTime(9, 5, 3), QTimeZone(3600))
                                        << QByteArray("Tue, 5 Mar 2024 09:05:03 +0100");
        QTest::newRow("two hours behind")
            << QDateTime(QDate(2023, 12, 31), QTime(23, 59, 59), QTimeZone(-7200))
            << QByteArray("Sun, 31 Dec 2023 23:59:59 -0200");
        QTest::newRow("five and a half ahead")
            << QDateTime(QDate(2024, 1, 1), QTime(0, 0, 0), QTimeZone("Asia/Kolkata"))
            << QByteArray("Mon, 1 Jan 2024 00:00:00 +0530");
        QTest::newRow("UTC") << QDateTime(QDate(2024, 2, 29), QTime(12, 0, 7), QTimeZone(0))
                             << QByteArray("Thu, 29 Feb 2024 12:00:07 +0000");
        QTest::newRow("summer time") << QDateTime(QDate(2024, 7, 14), QTime(18, 30, 0),
                                                  QTimeZone("Europe/Madrid"))
                                     << QByteArray("Sun, 14 Jul 2024 18:30:00 +0200");
        QTest::newRow("winter time") << QDateTime(QDate(2024, 11, 4), QTime(8, 1, 2),
                                                  QTimeZone("Europe/Madrid"))
                                     << QByteArray("Mon, 4 Nov 2024 08:01:02 +0100");
        // -(9 * 3600 + 30 * 60) is -34200 seconds, which is written as "-0930": the sign first,
        // then hours and minutes with two digits each.
        QTest::newRow("behind with minutes")
            << QDateTime(QDate(2024, 6, 8), QTime(7, 0, 0), QTimeZone(-(9 * 3600 + 30 * 60)))
            << QByteArray("Sat, 8 Jun 2024 07:00:00 -0930");
    }

    void receivedDateUsesTheOffsetInForce()
    {
        QFETCH(QDateTime, now);
        QFETCH(QByteArray, text);
        // A zone name the host does not know would give an invalid time. The check stops that case
        // before it reaches the comparison.
        QVERIFY(now.isValid());
        SetClock([now] { return now; });
        QCOMPARE(MakeReceivedDate(), text);
    }

    void smtpIdsFromManyThreads()
    {
        QMutex lock;
        QByteArrayList all;
        QList<QThread *> threads;
        // Four threads make 2000 ids each, 8000 in all. Each thread fills a local list and only
        // takes the lock once, to merge it.
        for (int t = 0; t < 4; ++t) {
            threads.append(QThread::create([&] {
                QByteArrayList mine;
                for (int i = 0; i < 2000; ++i)
                    mine.append(MakeSmtpId());
                QMutexLocker locker(&lock);
                all += mine;
            }));
            threads.last()->start();
        }
        // Every thread is waited for before it is deleted, and before the shared list is read.
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        const QRegularExpression pattern(QStringLiteral("^[0-9A-Z]{8}$"));
        std::set<QByteArray> distinct(all.begin(), all.end());
        std::set<char> characters;
        for (const QByteArray &id : all) {
            QVERIFY2(pattern.match(QString::fromLatin1(id)).hasMatch(), id.constData());
            characters.insert(id.begin(), id.end());
        }
        // All 8000 ids must be different from each other.
        QCOMPARE(distinct.size(), std::size_t(8000));
        // Across all ids, every one of the 36 digits and capital letters must appear at least
        // once.
        QCOMPARE(characters.size(), std::size_t(36));
    }

    void unwritableQueueDirThrowsAndWritesNothing()
    {
        // A plain file named "queue" keeps the queue directory from being created.
        QFile blocker(m_dir.path() + "/queue");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QByteArrayList recipients{"ana@a.com"};
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, Spool("x\r\n", recipients));
        // The blocking file must still be a file afterwards, so the failed spool did not replace
        // it.
        QVERIFY(QFileInfo(m_dir.path() + "/queue").isFile());
        // The file is removed here so that later cases can create the queue directory.
        QFile::remove(m_dir.path() + "/queue");
        // No number was used up: nothing counts as sent or waiting.
        QMutexLocker locker(&Counters().lock);
        QCOMPARE(Counters().SentCount, 0);
        QCOMPARE(Counters().WaitingCount, 0);
    }

    // While spooling is held, the writer must block. It must finish once spooling is allowed
    // again.
    void spoolingWaitsForTheGate()
    {
        HoldSpooling();
        QByteArrayList recipients{"ana@a.com"};
        // recipients is captured by reference. The thread is always waited for before the function
        // returns, so the reference stays valid.
        QThread *thread = QThread::create([&] { Spool("held\r\n", recipients); });
        thread->start();
        // A wait that ends without the thread finishing within 300 ms shows the writer is blocked,
        // and no file exists yet.
        QVERIFY(!thread->wait(300));
        QVERIFY(!QFile::exists(SpoolFilePath(1)));
        AllowSpooling();
        QVERIFY(thread->wait(10000));
        delete thread;
        QVERIFY(ReadFile(SpoolFilePath(1)).endsWith("held\r\n.\r\n\r\n"));
    }
};

// The spooler needs no widgets, so a core application is enough.
QTEST_GUILESS_MAIN(SpoolerTest)
#include "tst_spooler.moc"
