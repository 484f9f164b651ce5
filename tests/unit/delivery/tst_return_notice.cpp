// Returned-mail notices: the copy, the notice laid out to the byte, its MIME
// pieces, and the files and numbers of ReturnToSender.
#include "RecordingDesktop.h"
#include "core/Options.h"
#include "core/RunState.h"
#include "delivery/MimeText.h"
#include "delivery/ReturnNotice.h"
#include "delivery/SpoolMessage.h"
#include "i18n/Translate.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include <QDir>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>
#include <atomic>
#include <thread>
#include <unistd.h>

using namespace qp;

namespace {

// First line of every spool file; the spools built below start with it, and so must the byte-exact
// notice in noticeToTheByte.
const QByteArray kMagic = "## quickPost Server Mail File (Type 1.01) ##";

// Ends every line with CRLF, the last one included, so an empty list gives an empty array and a
// trailing "" adds one bare CRLF: Join({"a", ""}) is "a\r\n\r\n".
QByteArray Join(const QList<QByteArray> &lines)
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + "\r\n";
    return out;
}

// Keeps the wall-clock date and time fixed and varies only the UTC offset in seconds, so At(3600)
// and At(-7200) differ only in the zone MailDate prints, +0100 against -0200.
QDateTime At(int offsetSeconds)
{
    return QDateTime(QDate(2024, 3, 5), QTime(9, 5, 3), QTimeZone(offsetSeconds));
}

// The Received header of reception, with two continuation lines that begin with spaces; the copy
// is expected to leave out all three.
const QList<QByteArray> kReceived{"Received: from localhost ([127.0.0.1]) by ",
                                  "          localhost (quickPost v0.9.77c) ",
                                  "          with SMTP id ABCD1234; Tue, 5 Mar 2024 09:05:03 +0100"};

// Spool layout: the magic line, the recipient count 3 followed by exactly three recipients, the
// marker, the header section, an empty line, a dot-stuffed body, the lone "." end mark and a final
// empty line. A second Received header with a tab continuation, and a Received line inside the
// body, test what the copy keeps.
QByteArray ReceivedSpool()
{
    return Join(QList<QByteArray>{kMagic, "3", "a@example.org", "b@example.org", "c@example.org", "Original"}
                + kReceived
                + QList<QByteArray>{"From: Alice <alice@example.com>", "Received: by relay.example.com",
                                    "\tfor <x@y>", "Subject: hi", "", "..dot", "Received: in the body", "-- ",
                                    "Alice", ".", ""});
}

// A queue directory of its own with fresh counters and a recording desktop.
struct QueueFixture {
    QTemporaryDir dir;
    qp::test::RecordingDesktop desktop;
    // Sets the program directory to the temporary one, installs default options and fresh
    // run-state counters, then creates the queue directory; QTemporaryDir removes it all when the
    // fixture goes out of scope.
    QueueFixture()
    {
        SetProgramDir(dir.path() + QLatin1Char('/'));
        SetOptions(TOpciones());
        ResetRunState();
        QDir().mkpath(QueueDir());
    }
};

} // namespace

// Each private slot is a test case run by QTEST_GUILESS_MAIN; a slot ending in _data fills the
// rows for the slot of the same name without that suffix.
class TestReturnNotice : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void copyLeavesOutBlockEndAndReceived();
    void noticeToTheByte();
    void noticeWithoutSender();
    void failureTextLinesCannotEndTheMessage();
    void attachmentDecodesToTheCopy();
    void mailDate_data();
    void mailDate();
    void encodedHeaderValues_data();
    void encodedHeaderValues();
    void folding();
    void returnToSenderReplacesTheFile();
    void noticeCopyNeverWritesThroughAPlantedName();
};

void TestReturnNotice::copyLeavesOutBlockEndAndReceived()
{
    // The Received header of reception goes with its two continuation lines; a
    // tab does not continue it here, and a Received line in the body stays.
    QCOMPARE(MessageCopy(ReceivedSpool()),
             Join({"From: Alice <alice@example.com>", "\tfor <x@y>", "Subject: hi", "", "..dot",
                   "Received: in the body", "-- ", "Alice"}));
    // The envelope after the end mark is not mail; a message refused for its
    // size goes back with its header section only.
    QCOMPARE(MessageCopy(ReceivedSpool() + "Envelope-From: <ana@x.test>\r\n"), MessageCopy(ReceivedSpool()));
    // With the second argument true, only the header lines come back: no empty line after them and
    // no body.
    QCOMPARE(MessageCopy(ReceivedSpool() + "Envelope-From: <ana@x.test>\r\n", true),
             Join({"From: Alice <alice@example.com>", "\tfor <x@y>", "Subject: hi"}));

    // Read from a file in blocks, a copy of several blocks comes out whole.
    QByteArray spool = kMagic + "\r\n1\r\nb@y\r\nOriginal\r\nReceived: x\r\n by y\r\nSubject: s\r\n\r\n";
    // The expected copy starts at Subject because the Received header and its " by y" continuation
    // are left out; the spool above names one recipient to match its count of 1.
    QByteArray expected = "Subject: s\r\n\r\n";
    // Lines grow from 0 to 299 dots, and the loop stops only once the spool reaches five
    // LineReader blocks, so lines straddle block boundaries and the copy needs several reads.
    for (int i = 0; spool.size() < 5 * LineReader::kBlock; ++i) {
        const QByteArray line = "line " + QByteArray::number(i) + QByteArray(i % 300, '.');
        spool += line + "\r\n";
        expected += line + "\r\n";
    }
    // The end mark and the empty line after it must not appear in the copy.
    spool += ".\r\n\r\n";
    QBuffer device(&spool);
    QVERIFY(device.open(QIODevice::ReadOnly));
    LineReader lines(&device, spool.size());
    QByteArray copy;
    int chunks = 0;
    // The callback returns true every time (chunks starts at 0, so ++chunks > 0 always holds),
    // letting the copy run to the end while chunks counts the pieces that arrived.
    QVERIFY(CopyMessage(lines, [&](const QByteArray &chunk) {
        copy += chunk;
        return ++chunks > 0;
    }));
    QCOMPARE(copy, expected);
    QVERIFY(chunks > 1);
}

void TestReturnNotice::noticeToTheByte()
{
    // 100 x's plus CRLF is 102 bytes; each base64 line carries 57 input bytes, which encode to 57
    // / 3 * 4 = 76 characters, so the attachment has one 76-character line and one of 60 for the
    // remaining 45 bytes.
    const QByteArray copy = QByteArray(100, 'x') + "\r\n";
    // The notice names one recipient, the sender, and the marker Error. The fixed lines of the
    // text part are joined by "\n\r", while the failure text keeps its own CRLF between "5.1.1 no
    // such user" and "second line". The Date comes from At(3600), hence +0100.
    const QByteArray expected =
        kMagic + "\r\n1\r\nalice@example.com\r\nError\r\n"
        "X-Server: localhost \r\n"
        "From: alice@example.com\r\n"
        "Subject: Error en el Sistema de Correo - Correo Devuelto\r\n"
        "To: alice@example.com\r\n"
        "Content-Type: multipart/mixed; boundary=\"=_NextPart_2rfkindysadvnqw3nerasdf\"\r\n"
        "MIME-Version: 1.0\r\n"
        "Sender: alice@example.com\r\n"
        "Date: Tue, 5 Mar 2024 09:05:03 +0100\r\n"
        "\r\n"
        "This is a multi-part message in MIME format\r\n"
        "\r\n"
        "--=_NextPart_2rfkindysadvnqw3nerasdf\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: 7bit\r\n"
        "\r\n"
        "No se ha podido mandar el mensaje debido al siguiente problema:\n\r\n\r"
        "5.1.1 no such user\r\nsecond line\n\r\n\r\n\r------------------------\rquickPost v0.9.77c\r\n"
        "\r\n"
        "--=_NextPart_2rfkindysadvnqw3nerasdf\r\n"
        "Content-Type: application/octet-stream;\r\n"
        "        name=\"message.msg\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment;\r\n"
        "        filename=\"message.msg\"\r\n"
        "\r\n"
        + copy.left(57).toBase64() + "\r\n" + copy.mid(57).toBase64() + "\r\n"
        "\r\n"
        "--=_NextPart_2rfkindysadvnqw3nerasdf--\r\n"
        ".\r\n";
    const QByteArray notice =
        NoticeSpoolFile("alice@example.com", QStringLiteral("5.1.1 no such user\r\nsecond line"), copy, At(3600));
    QCOMPARE(notice, expected);
    QCOMPARE(copy.left(57).toBase64().size(), 76);
}

void TestReturnNotice::noticeWithoutSender()
{
    // An empty sender leaves the recipient line empty, though the count is still 1.
    const QByteArray notice = NoticeSpoolFile(QByteArray(), QStringLiteral("x"), "m\r\n", At(0));
    QVERIFY(notice.startsWith(kMagic + "\r\n1\r\n\r\nError\r\nX-Server: localhost \r\nSubject: "));
    // Searching with a leading CRLF matches these names only at the start of a header line.
    QVERIFY(!notice.contains("\r\nFrom:"));
    QVERIFY(!notice.contains("\r\nTo:"));
    QVERIFY(!notice.contains("\r\nSender:"));
}

// A failure text comes from the exchanger: a line "." in it must not end the
// spool file's message part.
void TestReturnNotice::failureTextLinesCannotEndTheMessage()
{
    // Each line of the failure text that begins with a dot gets a second dot, whether it follows
    // CRLF or a bare LF, as the check below shows: ".hidden" becomes "..hidden" and ".x" becomes
    // "..x".
    const QByteArray notice =
        NoticeSpoolFile("a@x", QStringLiteral("first\r\n.\r\n.hidden\n.x"), "m\r\n", At(0));
    SpoolMessage m;
    // Read back as a spool message, the notice must parse, and its body must run to the closing
    // boundary, so no dotted line of the failure text cut it short.
    QCOMPARE(ReadSpoolMessage(notice, m), SpoolReadResult::Ok);
    QVERIFY(m.isNotice);
    QVERIFY(QByteArrayView(m.data).sliced(m.bodyBegin, m.bodyEnd - m.bodyBegin).toByteArray().endsWith(
        "--=_NextPart_2rfkindysadvnqw3nerasdf--\r\n"));
    QVERIFY(notice.contains("first\r\n..\r\n..hidden\n..x\n\r"));
    // The text part opens with the same sentence the byte-exact notice shows.
    QVERIFY(NoticeText(QStringLiteral("x")).startsWith("No se"));
}

void TestReturnNotice::attachmentDecodesToTheCopy()
{
    QByteArray copy;
    // Each line carries two bytes above 0x7F, and 300 lines make the attachment span many base64
    // lines.
    for (int i = 0; i < 300; ++i)
        copy += "line " + QByteArray::number(i) + " \xe9\xf1\r\n";
    const QByteArray notice = NoticeSpoolFile("a@x", QStringLiteral("x"), copy, At(0));
    // 26 is the length of the searched string, the filename line plus the blank line, so start
    // points at the first base64 character.
    const qsizetype start = notice.indexOf("filename=\"message.msg\"\r\n\r\n") + 26;
    const qsizetype end = notice.indexOf("\r\n\r\n--=_NextPart", start);
    const QByteArray base64 = notice.mid(start, end - start);
    // Splitting on LF leaves the CR on each line, hence 77: 76 characters plus the CR.
    for (const QByteArray &line : base64.split('\n'))
        QVERIFY(line.size() <= 77);
    // fromBase64 in its default mode skips the line breaks, so the whole run of lines must decode
    // to the copy byte for byte.
    QCOMPARE(QByteArray::fromBase64(base64), copy);
}

void TestReturnNotice::mailDate_data()
{
    // Offsets are seconds east of UTC: 19800 is 5 h 30 min, printed +0530, and -7200 prints -0200.
    // The wall time in the text is the same for each row.
    QTest::addColumn<int>("offset");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("one hour ahead") << 3600 << QByteArray("Tue, 5 Mar 2024 09:05:03 +0100");
    QTest::newRow("two hours behind") << -7200 << QByteArray("Tue, 5 Mar 2024 09:05:03 -0200");
    QTest::newRow("five and a half ahead") << 19800 << QByteArray("Tue, 5 Mar 2024 09:05:03 +0530");
    QTest::newRow("UTC") << 0 << QByteArray("Tue, 5 Mar 2024 09:05:03 +0000");
}

void TestReturnNotice::mailDate()
{
    QFETCH(int, offset);
    QFETCH(QByteArray, text);
    QCOMPARE(MailDate(At(offset)), text);
}

void TestReturnNotice::encodedHeaderValues_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("encoded");
    // Plain printable ASCII stays as it is. Latin-1 characters give an ISO-8859-1 Q word with
    // spaces as "_" and ':' as =3A. The euro sign, outside Latin-1, needs windows-1252, where it
    // is byte 0x80.
    QTest::newRow("printable ASCII stays") << QStringLiteral("Correo Devuelto") << QByteArray("Correo Devuelto");
    QTest::newRow("Latin-1") << QStringLiteral("Correo devuelto: se\u00f1al")
                             << QByteArray("=?ISO-8859-1?Q?Correo_devuelto=3A_se=F1al?=");
    QTest::newRow("Windows-1252 only") << QStringLiteral("5 \u20ac")
                                       << QByteArray("=?windows-1252?Q?5_=80?=");
    // The prefix =?ISO-8859-1?Q? is 15 characters and the suffix 2; 19 encoded é of 3 characters
    // each give 15 + 57 + 2 = 74, while 20 would give 77, so the first word ends after 19 and the
    // other 11 go into a second word after a space.
    QTest::newRow("words at most 75 characters")
        << QString(30, QChar(0xe9))
        << QByteArray("=?ISO-8859-1?Q?") + QByteArray("=E9").repeated(19) + "?= =?ISO-8859-1?Q?"
               + QByteArray("=E9").repeated(11) + "?=";
}

void TestReturnNotice::encodedHeaderValues()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, encoded);
    QCOMPARE(EncodeHeaderValue(value), encoded);
    // Encoded words hold no spaces, so splitting on spaces yields each word whole.
    for (const QByteArray &word : encoded.split(' '))
        QVERIFY(word.size() <= 75);
}

void TestReturnNotice::folding()
{
    // 9 + 69 = 78 characters: a line of 78 stays unfolded.
    const QByteArray shortLine = "Subject: " + QByteArray(69, 'a');
    QCOMPARE(FoldHeaderLine(shortLine), QList<QByteArray>{shortLine});

    // 4 + 40 + 12 + 1 + 40 + 12 = 109 characters. The fold comes after the comma, and the
    // continuation starts with a space that the unfolded line does not have there.
    const QByteArray list = "To: " + QByteArray(40, 'a') + "@example.com," + QByteArray(40, 'b') + "@example.com";
    const QList<QByteArray> folded = FoldHeaderLine(list);
    QCOMPARE(folded, (QList<QByteArray>{"To: " + QByteArray(40, 'a') + "@example.com,",
                                        " " + QByteArray(40, 'b') + "@example.com"}));

    // 9 + 149 = 158 characters. Folds come at spaces, and each continuation begins with the space
    // it was cut at, so joining the pieces gives the line back.
    const QByteArray words = "Subject: " + QByteArray("word ").repeated(30).trimmed();
    const QList<QByteArray> parts = FoldHeaderLine(words);
    QVERIFY(parts.size() >= 2);
    for (const QByteArray &p : parts)
        QVERIFY(p.size() <= 78);
    for (int i = 1; i < parts.size(); ++i)
        QVERIFY(parts[i].startsWith(' '));
    QCOMPARE(parts.join(""), words);  // unfolding gives the line back

    // 108 characters with no space or comma to break at: the line comes back whole, though longer
    // than 78.
    const QByteArray unbreakable = "X-Long: " + QByteArray(100, 'z');
    QCOMPARE(FoldHeaderLine(unbreakable), QList<QByteArray>{unbreakable});

    // Encoded words: every line within 76 characters, also the first, which
    // may then end right after the colon.
    for (const QString &subject : {QString(30, QChar(0xe9)), QStringLiteral("Correo devuelto: se\u00f1al ") + QString(40, QChar(0x20ac)),
                                   QStringLiteral("Mensaje devuelto \u00e1\u00e9\u00ed\u00f3\u00fa")}) {
        // HeaderLine turns the subject into encoded words; the limit checked for these lines is
        // 76, not 78.
        const QByteArray line = HeaderLine("Subject", subject);
        const QList<QByteArray> parts = FoldHeaderLine(line);
        for (const QByteArray &p : parts)
            QVERIFY2(p.size() <= 76, p.constData());
        QCOMPARE(parts.join(""), line);
    }
}

void TestReturnNotice::returnToSenderReplacesTheFile()
{
    QueueFixture f;
    {
        QMutexLocker locker(&Counters().lock);
        Counters().WaitingCount = 5;  // numbers 1 to 5 handed out
    }
    // The file to return is number 5, the last number handed out.
    QFile spool(QueueDir() + QStringLiteral("5.dat"));
    QVERIFY(spool.open(QIODevice::WriteOnly));
    spool.write(ReceivedSpool());
    spool.close();

    QList<int> dispatched;
    // Records each number instead of starting a sender, and is cleared right after so no later
    // call reaches a lambda whose captured list is gone.
    SetSenderStarter([&](int n) { dispatched << n; });
    QVERIFY(ReturnToSender(5, "alice@example.com", QStringLiteral("5.1.1 no such user")));
    SetSenderStarter({});

    QCOMPARE(dispatched.size(), 1);
    const int m = dispatched.first();
    // The notice gets a number of its own, not the returned file's.
    QVERIFY(m != 5);
    // Only the notice is left: the returned 5.dat is gone.
    QCOMPARE(QDir(QueueDir()).entryList(QDir::Files), QStringList{QString::number(m) + QStringLiteral(".dat")});
    QCOMPARE(f.desktop.logTexts(), QStringList{QStringLiteral("[%1] Devolviendo mensaje").arg(m)});

    QFile notice(QueueDir() + QString::number(m) + QStringLiteral(".dat"));
    QVERIFY(notice.open(QIODevice::ReadOnly));
    SpoolMessage read;
    QCOMPARE(ReadSpoolMessage(notice.readAll(), read), SpoolReadResult::Ok);
    // The notice goes back to the original sender, with the marker Error and that address as its
    // sender.
    QCOMPARE(read.recipients, QList<QByteArray>{"alice@example.com"});
    QCOMPARE(read.marker, QByteArray("Error"));
    QCOMPARE(read.fromAddress, QByteArray("alice@example.com"));
}

// The copy n.msg is made afresh after the stale one is removed: a name planted
// in between (a link to a file of someone else's, recreated in a loop) makes
// the notice wait, and the file it points to is never written.
void TestReturnNotice::noticeCopyNeverWritesThroughAPlantedName()
{
    QueueFixture f;
    // A file outside the queue whose content must survive every round.
    const QString victim = f.dir.filePath(QStringLiteral("victim"));
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious");
    }
    // A starter that does nothing, so each notice stays on disk until the loop removes it.
    SetSenderStarter([](int) {});
    std::atomic<bool> stop = false;
    // Keeps creating a symbolic link named 1.msg in the queue that points at victim; symlink fails
    // while the name exists, so a new link appears each time the name is removed.
    std::thread racer([&] {
        const QByteArray target = QFile::encodeName(victim);
        const QByteArray link = QFile::encodeName(QueueDir() + QStringLiteral("1.msg"));
        while (!stop)
            ::symlink(target.constData(), link.constData());
    });
    int returned = 0;
    // Each round starts from fresh counters and a new 1.dat, with number 1 handed out. Whether
    // ReturnToSender succeeds depends on timing, so only the count is kept.
    for (int round = 0; round < 200; ++round) {
        ResetRunState();
        QFile spool(QueueDir() + QStringLiteral("1.dat"));
        QVERIFY(spool.open(QIODevice::WriteOnly));
        spool.write(ReceivedSpool());
        spool.close();
        {
            QMutexLocker locker(&Counters().lock);
            Counters().WaitingCount = 1;
        }
        returned += ReturnToSender(1, "alice@example.com", QStringLiteral("5.1.1 no such user")) ? 1 : 0;
        // Removes every .dat left, the notice as well as any original, so the next round starts
        // with only the link in the queue.
        for (const QString &name : QDir(QueueDir()).entryList({QStringLiteral("*.dat")}, QDir::Files))
            QFile::remove(QueueDir() + name);
    }
    // The thread is stopped and joined before victim is read.
    stop = true;
    racer.join();
    SetSenderStarter({});
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("precious"));
    // Reported, not asserted: the count depends on how the two threads interleave.
    qInfo() << returned << "of 200 notices made while the name was being planted";
}

QTEST_GUILESS_MAIN(TestReturnNotice)
#include "tst_return_notice.moc"
