// Reading a spool file for delivery: header block, raw message, From address,
// and the header rewriting.
#include "delivery/FromAddress.h"
#include "delivery/HeaderRewriter.h"
#include "delivery/SpoolMessage.h"
#include <QBuffer>
#include <QtTest>

using namespace qp;

namespace {

// Must match the file's first line exactly. In read_data a one-character difference, or an empty
// file, gives WrongMagic.
const QByteArray kMagic = "## quickPost Server Mail File (Type 1.01) ##";

// Cuts data from bodyBegin to bodyEnd and splits that range with LineReader, so the lines come
// back without their line ends. This relies on bodyBegin <= bodyEnd <= data.size().
QList<QByteArray> BodyLines(const SpoolMessage &m)
{
    QList<QByteArray> lines;
    LineReader reader(QByteArrayView(m.data).sliced(m.bodyBegin, m.bodyEnd - m.bodyBegin));
    QByteArrayView line;
    while (reader.next(line))
        lines << line.toByteArray();
    return lines;
}

// Every line is followed by end, including the last one. Passing "\n" or "\r" builds the LF and
// lone-CR rows.
QByteArray Join(const QList<QByteArray> &lines, const QByteArray &end = "\r\n")
{
    QByteArray out;
    for (const QByteArray &l : lines)
        out += l + end;
    return out;
}

// Appends whole units until size is reached, so the result can exceed size by less than one unit;
// reserve covers that overshoot. For example, unit "=?" with size 5 gives 6 bytes.
QByteArray Repeated(const QByteArray &unit, qsizetype size)
{
    QByteArray out;
    out.reserve(size + unit.size());
    while (out.size() < size)
        out += unit;
    return out;
}

} // namespace

class TestSpoolMessage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void read_data();
    void read();
    void fromAddress_data();
    void fromAddress();
    void longFromValues_data();
    void longFromValues();
    void rewriteHeaders_data();
    void rewriteHeaders();
    void streamedLines_data();
    void streamedLines();
    void envelopeAfterTheEndMark_data();
    void envelopeAfterTheEndMark();
};

void TestSpoolMessage::read_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("result");
    QTest::addColumn<QList<QByteArray>>("recipients");
    QTest::addColumn<bool>("notice");
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QList<QByteArray>>("body");
    QTest::addColumn<QByteArray>("from");

    // The results are stored as ints so that one column can hold every SpoolReadResult.
    const int ok = int(SpoolReadResult::Ok), wrong = int(SpoolReadResult::WrongMagic),
              bad = int(SpoolReadResult::Malformed);
    // The continuation lines start with blanks; headerLines keeps each physical line as its own
    // entry.
    const QList<QByteArray> received{"Received: from localhost ([127.0.0.1]) by ",
                                     "          localhost (quickPost v0.9.77c) ",
                                     "          with SMTP id ABCD1234; Tue, 5 Mar 2024 09:05:03 +0100"};
    const QList<QByteArray> headers = received + QList<QByteArray>{"From: Alice <alice@example.com>", "Subject: x"};
    // The message is the headers, a blank separator, the body, the "." end mark and one empty line
    // after it. The expected body keeps "..x" as it stands in the file.
    const QList<QByteArray> message = headers + QList<QByteArray>{"", "..x", "body", "", "-- ", "sig", ".", ""};
    const QList<QByteArray> body{"..x", "body", "", "-- ", "sig"};

    // The count line gives how many recipient lines follow. The "Original" marker means isNotice
    // is false.
    QTest::newRow("received for two recipients")
        << Join(QList<QByteArray>{kMagic, "2", "a@example.org", "b@example.org", "Original"} + message) << ok
        << QList<QByteArray>{"a@example.org", "b@example.org"} << false << headers << body
        << QByteArray("alice@example.com");
    QTest::newRow("notice marker, LF line ends")
        << Join(QList<QByteArray>{kMagic, "1", "a@example.org", "Error"} + message, "\n") << ok
        << QList<QByteArray>{"a@example.org"} << true << headers << body << QByteArray("alice@example.com");
    // The final empty line is dropped, so the file ends with "." followed by a lone CR.
    QTest::newRow("lone CR line ends, nothing after the end mark")
        << Join(QList<QByteArray>{kMagic, "1", "a@example.org", "Original"} + message.mid(0, message.size() - 1), "\r")
        << ok << QList<QByteArray>{"a@example.org"} << false << headers << body << QByteArray("alice@example.com");
    // There is no blank separator, so the body is empty, and with no From header the address is
    // empty.
    QTest::newRow("only the Received lines")
        << Join(QList<QByteArray>{kMagic, "1", "a@x", "Original"} + received + QList<QByteArray>{".", ""}) << ok
        << QList<QByteArray>{"a@x"} << false << received << QList<QByteArray>{} << QByteArray();
    // The first "." line ends the headers at once. "garbage" and the second "." lie past the end
    // mark and are not read.
    QTest::newRow("headers run into the end mark")
        << Join(QList<QByteArray>{kMagic, "1", "a@x", "Original", "From: b@y", ".", "garbage", "."}) << ok
        << QList<QByteArray>{"a@x"} << false << QList<QByteArray>{"From: b@y"} << QList<QByteArray>{}
        << QByteArray("b@y");
    QTest::newRow("magic differs in one character")
        << Join(QList<QByteArray>{"## quickPost Server Mail File (Type 1.02) ##", "1", "a@x", "Original"} + message)
        << wrong << QList<QByteArray>{} << false << QList<QByteArray>{} << QList<QByteArray>{} << QByteArray();
    QTest::newRow("empty file") << QByteArray() << wrong << QList<QByteArray>{} << false << QList<QByteArray>{}
                                << QList<QByteArray>{} << QByteArray();
    QTest::newRow("count is no number")
        << Join(QList<QByteArray>{kMagic, "two", "a@x", "Original"} + message) << bad << QList<QByteArray>{}
        << false << QList<QByteArray>{} << QList<QByteArray>{} << QByteArray();
    QTest::newRow("count zero") << Join(QList<QByteArray>{kMagic, "0", "Original"} + message) << bad
                                << QList<QByteArray>{} << false << QList<QByteArray>{} << QList<QByteArray>{}
                                << QByteArray();
    // The count announces five recipients but only two lines follow, and there is no marker.
    QTest::newRow("fewer lines than announced") << Join({kMagic, "5", "a@x", "b@x"}) << bad << QList<QByteArray>{}
                                                << false << QList<QByteArray>{} << QList<QByteArray>{}
                                                << QByteArray();
    // Without a "." line the message never ends, which counts as Malformed rather than as a short
    // body.
    QTest::newRow("cut short: no end mark")
        << Join(QList<QByteArray>{kMagic, "1", "a@x", "Original"} + headers + QList<QByteArray>{"", "body"}) << bad
        << QList<QByteArray>{} << false << QList<QByteArray>{} << QList<QByteArray>{} << QByteArray();
}

void TestSpoolMessage::read()
{
    QFETCH(QByteArray, file);
    QFETCH(int, result);
    QFETCH(QList<QByteArray>, recipients);
    QFETCH(bool, notice);
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QList<QByteArray>, body);
    QFETCH(QByteArray, from);

    SpoolMessage m;
    QCOMPARE(int(ReadSpoolMessage(file, m)), result);
    // Rows that fail are checked only for their result.
    if (result != int(SpoolReadResult::Ok))
        return;
    QCOMPARE(m.recipients, recipients);
    QCOMPARE(m.isNotice, notice);
    QCOMPARE(m.headerLines, headers);
    QCOMPARE(BodyLines(m), body);
    QCOMPARE(m.fromAddress, from);

    // Read from a file in blocks: the same message, and the same body lines.
    QBuffer device(&file);
    QVERIFY(device.open(QIODevice::ReadOnly));
    SpoolMessage streamed;
    QCOMPARE(int(ReadSpoolMessage(device, streamed)), result);
    QCOMPARE(streamed.recipients, recipients);
    QCOMPARE(streamed.headerLines, headers);
    QCOMPARE(streamed.bodyBegin, m.bodyBegin);
    QCOMPARE(streamed.bodyEnd, m.bodyEnd);
    QCOMPARE(streamed.fromAddress, from);
    // bodyLines reads the range between the two offsets back from the same device that
    // ReadSpoolMessage consumed, and must yield the same lines as the in-memory read.
    OutgoingMessage message;
    message.bodyDevice = &device;
    message.bodyBegin = streamed.bodyBegin;
    message.bodyEnd = streamed.bodyEnd;
    QList<QByteArray> lines;
    LineReader reader = message.bodyLines();
    QByteArrayView line;
    while (reader.next(line))
        lines << line.toByteArray();
    QCOMPARE(lines, body);
}

void TestSpoolMessage::fromAddress_data()
{
    QTest::addColumn<QList<QByteArray>>("headers");
    QTest::addColumn<QByteArray>("address");

    using L = QList<QByteArray>;
    QTest::newRow("bare") << L{"From: alice@example.com"} << QByteArray("alice@example.com");
    QTest::newRow("display name") << L{"From: \"Smith, Alice\" <alice@example.com>"} << QByteArray("alice@example.com");
    QTest::newRow("comment") << L{"From: alice@example.com (Alice (the) Smith)"} << QByteArray("alice@example.com");
    // Header names match in any case, and the first From header wins over later ones.
    QTest::newRow("name in any case, first From counts")
        << L{"Subject: x", "fROM: <first@example.com>", "From: second@example.com"} << QByteArray("first@example.com");
    // A line starting with a tab continues the From value, so the address on it belongs to the
    // header above.
    QTest::newRow("folded") << L{"From: =?ISO-8859-1?Q?Jos=E9_P=E9rez?=", "\t<jose@example.es>"}
                            << QByteArray("jose@example.es");
    // Encoded words are decoded before the address is looked for, as the expected result shows.
    QTest::newRow("encoded words around the address")
        << L{"From: =?utf-8?B?PGJvYkBleGFtcGxlLm9yZz4=?="} << QByteArray("bob@example.org");
    QTest::newRow("first of a list") << L{"From: a@x.org, \"B\" <b@y.org>"} << QByteArray("a@x.org");
    QTest::newRow("no From") << L{"Subject: x", "Sender: s@x"} << QByteArray();
    // A line starting with a blank continues Subject, so the From text on it is never read as a
    // header.
    QTest::newRow("continuation line is no header")
        << L{"Subject: x", " From: <evil@x>", "From: real@y"} << QByteArray("real@y");
    // Empty brackets give the empty address without being counted as refused.
    QTest::newRow("empty angle brackets") << L{"From: Nobody <>"} << QByteArray();
    // Addresses that could reshape a command line become the empty sender.
    QTest::newRow("blank inside") << L{"From: <alice @example.com>"} << QByteArray();
    // After decoding, the value holds a line break and further text, so the address is refused.
    QTest::newRow("encoded line break")
        << L{"From: =?us-ascii?Q?a@x=0D=0ARCPT_TO:victim@y?="} << QByteArray();
    QTest::newRow("control character") << L{"From: <al\x01ice@example.com>"} << QByteArray();
    // An unmatched '<' before the address is passed over, but a '>' without a '<' refuses the
    // whole value.
    QTest::newRow("angle bracket left over") << L{"From: a<b@x"} << QByteArray("b@x");
    QTest::newRow("stray closing bracket") << L{"From: a>b@x"} << QByteArray();
    // A quoted local part stays whole, and so has a blank: the empty sender.
    QTest::newRow("quoted local part") << L{"From: \"john doe\"@remite.test"} << QByteArray();
    QTest::newRow("quoted local part without blank") << L{"From: \"john.doe\"@remite.test"}
                                                     << QByteArray("\"john.doe\"@remite.test");
    // Without brackets, the word that holds an '@' outside quotes and comments is taken. A quoted
    // '@' and a trailing comment are passed over.
    QTest::newRow("display name without brackets") << L{"From: John Doe john@x"} << QByteArray("john@x");
    QTest::newRow("quoted name without brackets") << L{"From: \"Doe, John (x)\" john@x"} << QByteArray("john@x");
    QTest::newRow("name with an @ in quotes") << L{"From: \"a@b\" c@d (comment)"} << QByteArray("c@d");
}

void TestSpoolMessage::fromAddress()
{
    QFETCH(QList<QByteArray>, headers);
    QFETCH(QByteArray, address);
    // refused starts true, so the call has to set it in every case, false included.
    bool refused = true;
    QCOMPARE(FromAddressOf(headers, &refused), address);
    // Refused means: something was there, and the empty sender replaces it.
    QCOMPARE(refused, address.isEmpty() && QByteArray(QTest::currentDataTag()) != "no From"
                          && QByteArray(QTest::currentDataTag()) != "empty angle brackets");
}

// A From value of megabytes decodes in one pass over it. The sizes are such
// that a decoder that searches the rest of the value again at every position
// takes minutes here, and so runs into the test's time limit.
void TestSpoolMessage::longFromValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("decoded");

    // 3 << 20 is 3145728 bytes.
    const qsizetype size = 3 << 20;
    const QByteArray plain(size, 'a');
    const QByteArray starts = Repeated("=?a?q?x", size);
    QTest::newRow("plain text") << plain << plain;
    QTest::newRow("word starts without an end mark") << starts << starts;
    // The end mark comes after a blank, so it does not close any word and the value stays as it
    // is.
    QTest::newRow("word starts, end mark after a blank") << starts + " ?=" << starts + " ?=";
    QTest::newRow("bare word starts") << Repeated("=?", size) + "?=" << Repeated("=?", size) + "?=";
    // Adjacent words lose the blanks between them; the blank after the last stays.
    const QByteArray words = Repeated("=?a?q?x?= ", size);
    QTest::newRow("adjacent words") << words << QByteArray(words.size() / 10, 'x') + ' ';
}

void TestSpoolMessage::longFromValues()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, decoded);
    // A single call; the time limit it must stay within is the test runner's.
    QCOMPARE(DecodeEncodedWords(value), decoded);
}

void TestSpoolMessage::rewriteHeaders_data()
{
    QTest::addColumn<bool>("removeXMailer");
    QTest::addColumn<QStringList>("remove");
    QTest::addColumn<QStringList>("add");
    QTest::addColumn<QList<QByteArray>>("before");
    QTest::addColumn<QList<QByteArray>>("after");

    using L = QList<QByteArray>;
    // The X-Server line, with its trailing blank, is appended last in every row.
    const QByteArray xs = "X-Server: localhost ";
    QTest::newRow("nothing set: X-Server last") << false << QStringList() << QStringList() << L{"Subject: a"}
                                                << L{"Subject: a", xs};
    // A removed X-Mailer takes its continuation lines " 1.0" and "\tbuild 7" with it. The
    // lower-case "x-mailer" line and Subject's own continuation stay.
    QTest::newRow("X-Mailer with its continuation; lower case stays")
        << true << QStringList() << QStringList()
        << L{"X-Mailer: Foo", " 1.0", "\tbuild 7", "Subject: a", " folded", "x-mailer: kept"}
        << L{"Subject: a", " folded", "x-mailer: kept", xs};
    // Each listed name is removed together with its continuations, every occurrence of it.
    // "X-Spam-Level" survives because matching uses the whole name, not a prefix.
    QTest::newRow("listed names, in list order; prefix of another name stays")
        << false << QStringList{QStringLiteral("X-Spam"), QStringLiteral("Organization")} << QStringList()
        << L{"Organization: Acme", " Inc", "X-Spam: yes", "X-Spam-Level: ***", "X-Spam: twice"}
        << L{"X-Spam-Level: ***", xs};
    // Added lines follow the existing headers in list order, with X-Server after them.
    QTest::newRow("added lines in order, X-Server after them")
        << false << QStringList() << QStringList{QStringLiteral("X-One: 1"), QStringLiteral("X-Two: 2")}
        << L{"Subject: a"} << L{"Subject: a", "X-One: 1", "X-Two: 2", xs};
}

void TestSpoolMessage::rewriteHeaders()
{
    QFETCH(bool, removeXMailer);
    QFETCH(QStringList, remove);
    QFETCH(QStringList, add);
    QFETCH(QList<QByteArray>, before);
    QFETCH(QList<QByteArray>, after);

    // Each list is switched on only when it is non-empty, so a row with empty lists runs with that
    // switch off.
    TOpciones o;
    o.RemoveXMailer = removeXMailer;
    o.RemoveHeaders = !remove.isEmpty();
    o.Headers2Delete = remove;
    o.AddHeaders = !add.isEmpty();
    o.Headers2Add = add;
    QList<QByteArray> lines = before;
    RewriteHeaders(lines, o);
    QCOMPARE(lines, after);

    // The switches count, not only the lists.
    o.RemoveHeaders = o.AddHeaders = o.RemoveXMailer = false;
    // With every switch off the lists are ignored and only XServerLine() is appended.
    lines = before;
    RewriteHeaders(lines, o);
    QCOMPARE(lines, before + QList<QByteArray>{XServerLine()});
}

// Line ends that fall on a block's edge, a CR LF split between two blocks, a
// lone CR as the last byte of a block: the block reader gives the lines that
// the whole bytes give. A line longer than the bound comes in pieces.
void TestSpoolMessage::streamedLines_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const qsizetype block = LineReader::kBlock;
    // The CR is the last byte of the first block and the LF the first byte of the next, so they
    // must still make one line end.
    QTest::newRow("CR LF across blocks") << QByteArray(block - 1, 'a') + "\r\nb\r\n";
    // Here the next block starts with 'b', so the CR alone ends the line. The reader can only tell
    // this once the next block arrives.
    QTest::newRow("lone CR at block end") << QByteArray(block - 1, 'a') + "\rb\nc";
    // The LF is the first byte of the second block; "\n", "\r" and "\r\n" then give empty lines.
    QTest::newRow("LF first in a block") << QByteArray(block, 'a') + "\n\n\r\r\n";
    // Lengths from 0 to 996 with rotating line ends, until three blocks are filled, so line ends
    // fall at many different offsets within a block.
    QTest::newRow("lines of every length") << [] {
        QByteArray out;
        for (int i = 0; out.size() < 3 * LineReader::kBlock; ++i)
            out += QByteArray(i % 997, 'x') + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
        return out;
    }();
    QTest::newRow("no end on the last line") << QByteArray(2 * block + 5, 'z');
    QTest::newRow("empty") << QByteArray();
}

// The reference is LineReader over the whole bytes; the block reader reads the same bytes through
// a QBuffer, with bytes.size() as its length. Each line must move the position forward, and
// reading must end exactly at the size without failing.
void TestSpoolMessage::streamedLines()
{
    QFETCH(QByteArray, bytes);
    QList<QByteArray> whole, streamed;
    QByteArrayView line;
    LineReader memory(bytes);
    while (memory.next(line))
        whole << line.toByteArray();
    QBuffer device(&bytes);
    QVERIFY(device.open(QIODevice::ReadOnly));
    LineReader blocks(&device, bytes.size());
    qint64 position = 0;
    while (blocks.next(line)) {
        streamed << line.toByteArray();
        // Even an empty line consumes its line end, so the position must grow strictly.
        QVERIFY(blocks.position() > position);
        position = blocks.position();
    }
    QVERIFY(!blocks.failed());
    QCOMPARE(streamed, whole);
    QCOMPARE(blocks.position(), qint64(bytes.size()));
}

// The client's envelope follows the end mark; a file without it (older, or
// with a line that could reshape a command) keeps the From header's sender.
void TestSpoolMessage::envelopeAfterTheEndMark_data()
{
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("after");  // what follows the end mark
    QTest::addColumn<bool>("kept");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QByteArray>("bodyType");
    QTest::addColumn<bool>("smtpUtf8");
    QTest::addColumn<bool>("eightBit");

    const QByteArray from = "alice@example.com";
    // Only CR LF follows the end mark, so there is no envelope and the sender comes from the From
    // header.
    QTest::newRow("older file") << QByteArray("Original") << QByteArray("plain") << QByteArray("\r\n") << false
                                << from << QByteArray() << false << false;
    QTest::newRow("client's sender") << QByteArray("Original") << QByteArray("plain")
                                     << QByteArray("\r\nEnvelope-From: <ana@x.test>\r\n") << true
                                     << QByteArray("ana@x.test") << QByteArray() << false << false;
    // "<>" gives the empty sender. BODY=8BITMIME and SMTPUTF8 fill the envelope's fields, and the
    // body byte above 0x7F sets eightBit.
    QTest::newRow("null sender and parameters")
        << QByteArray("Original") << QByteArray("caf\xe9") << QByteArray("\r\nEnvelope-From: <> BODY=8BITMIME SMTPUTF8\r\n")
        << true << QByteArray() << QByteArray("8BITMIME") << true << true;
    // A blank or a CR inside the brackets discards the whole envelope, not just its sender, so the
    // From header's sender stays.
    QTest::newRow("sender with a blank is no envelope")
        << QByteArray("Original") << QByteArray("plain") << QByteArray("\r\nEnvelope-From: <a b@x.test>\r\n") << false
        << from << QByteArray() << false << false;
    QTest::newRow("sender with a CR is no envelope")
        << QByteArray("Original") << QByteArray("plain") << QByteArray("\r\nEnvelope-From: <a\rRSET@x.test>\r\n")
        << false << from << QByteArray() << false << false;
    // With the "Error" marker an Envelope-From line after the end mark is not taken.
    QTest::newRow("a notice has none") << QByteArray("Error") << QByteArray("plain")
                                       << QByteArray("Envelope-From: <ana@x.test>\r\n") << false << from
                                       << QByteArray() << false << false;
}

void TestSpoolMessage::envelopeAfterTheEndMark()
{
    QFETCH(QByteArray, marker);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, after);
    QFETCH(bool, kept);
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, bodyType);
    QFETCH(bool, smtpUtf8);
    QFETCH(bool, eightBit);
    // The after bytes are appended directly after the ".\r\n" that Join writes.
    const QByteArray file =
        Join({kMagic, "1", "bob@example.org", marker, "From: Alice <alice@example.com>", "", body, "."}) + after;
    SpoolMessage m;
    QCOMPARE(ReadSpoolMessage(file, m), SpoolReadResult::Ok);
    QCOMPARE(m.envelope.has_value(), kept);
    // sender() gives the envelope sender when an envelope is kept, and otherwise the From address,
    // as the rows show.
    QCOMPARE(m.sender(), sender);
    QCOMPARE(m.envelope ? m.envelope->body : QByteArray(), bodyType);
    QCOMPARE(m.envelope && m.envelope->smtpUtf8, smtpUtf8);
    QCOMPARE(m.eightBit, eightBit);
    // The body stays the single line, so nothing after the end mark reaches it.
    QCOMPARE(BodyLines(m), QList<QByteArray>{body});
}

QTEST_GUILESS_MAIN(TestSpoolMessage)
#include "tst_spool_message.moc"
