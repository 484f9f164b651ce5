// The MAIL/RCPT address argument: its forms, its text form, and what is refused.
#include "smtpd/AddressParser.h"
#include <QtTest>

using namespace qp;

// Data-driven Qt tests: each *_data slot adds named rows, and QtTest runs the slot of the same
// name once per row, with QFETCH reading the columns by name.
class AddressParserTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void forms_data()
    {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QByteArray>("addressPart");
        QTest::addColumn<QByteArray>("textForm");
        QTest::newRow("bare") << QByteArray("ana@a.com") << QByteArray("ana@a.com")
                              << QByteArray("ana@a.com");
        QTest::newRow("brackets") << QByteArray("<ana@a.com>") << QByteArray("ana@a.com")
                                  << QByteArray("ana@a.com");
        // The null sender parses as a value with both parts empty, so an empty result is not a
        // refusal.
        QTest::newRow("empty brackets") << QByteArray("<>") << QByteArray() << QByteArray();
        QTest::newRow("empty argument") << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("blanks and tabs inside brackets dropped")
            << QByteArray("< ana @\ta.com >") << QByteArray("ana@a.com") << QByteArray("ana@a.com");
        QTest::newRow("display name") << QByteArray("Ana Perez <ana@a.com>") << QByteArray("ana@a.com")
                                      << QByteArray("Ana Perez <ana@a.com>");
        QTest::newRow("quoted display name kept as given")
            << QByteArray("\"Perez, Ana\" <ana@a.com>") << QByteArray("ana@a.com")
            << QByteArray("\"Perez, Ana\" <ana@a.com>");
        QTest::newRow("display name equal to the address in capitals")
            << QByteArray("ANA@A.COM <ana@a.com>") << QByteArray("ana@a.com") << QByteArray("ana@a.com");
        QTest::newRow("display name differing only in case is kept")
            << QByteArray("Ana@a.com <ana@a.com>") << QByteArray("ana@a.com")
            << QByteArray("Ana@a.com <ana@a.com>");
        // Only the bracketed part counts: "SIZE=100" shows up in neither form.
        QTest::newRow("parameters after the brackets ignored")
            << QByteArray("<ana@a.com> SIZE=100") << QByteArray("ana@a.com") << QByteArray("ana@a.com");
        // Bytes above 0x7F pass through unchanged, unlike the control bytes refused below.
        QTest::newRow("8-bit bytes kept")
            << QByteArray("<ni\xf1o@a.com>") << QByteArray("ni\xf1o@a.com") << QByteArray("ni\xf1o@a.com");
        // A missing '@' is still accepted: no domain is required.
        QTest::newRow("no at sign") << QByteArray("<postmaster>") << QByteArray("postmaster")
                                    << QByteArray("postmaster");
    }

    void forms()
    {
        QFETCH(QByteArray, argument);
        QFETCH(QByteArray, addressPart);
        QFETCH(QByteArray, textForm);
        // An empty optional means the argument was refused, so every row here must yield a value.
        const auto parsed = ParseAddress(argument);
        QVERIFY(parsed.has_value());
        QCOMPARE(parsed->addressPart, addressPart);
        QCOMPARE(parsed->textForm, textForm);
    }

    void refused_data()
    {
        QTest::addColumn<QByteArray>("argument");
        // A CR LF inside brackets would carry an extra header line into whatever echoes or stores
        // the address.
        QTest::newRow("CR LF inside brackets") << QByteArray("<a@b.c\r\nX-Injected: 1>");
        QTest::newRow("lone CR bare") << QByteArray("a@b.c\rX");
        // The explicit length keeps the bytes after the embedded NUL, which the C-string
        // constructor would cut off.
        QTest::newRow("NUL") << QByteArray("<a\0b@c>", 8);
        // The literal is split so the hex escape ends at "1b" and does not swallow the following
        // 'a', itself a hex digit.
        QTest::newRow("escape in display name") << QByteArray("An\x1b"
                                                              "a <a@b.c>");
        QTest::newRow("DEL") << QByteArray("<a@b.c\x7f>");
        // A tab is dropped inside brackets (see the forms rows) but refused outside them.
        QTest::newRow("tab outside brackets") << QByteArray("a@b\t.c");
        QTest::newRow("control after brackets") << QByteArray("<a@b.c> X\x01");
        QTest::newRow("unclosed bracket") << QByteArray("<a@b.c");
        QTest::newRow("second opening bracket") << QByteArray("<a<b@c.d>");
    }

    void refused()
    {
        QFETCH(QByteArray, argument);
        QVERIFY(!ParseAddress(argument).has_value());
    }
};

QTEST_GUILESS_MAIN(AddressParserTest)
#include "tst_addressparser.moc"
