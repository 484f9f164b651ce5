// MTA-STS texts and store: the strict policy parser (good policies, each
// malformed kind, a huge one), the one-label wildcard of MX patterns, the
// _mta-sts TXT record's id, and the cache file (its name, its expiry, and a
// hostile or altered file that is not believed).
#include "core/Options.h"
#include "delivery/MtaStsCache.h"
#include "delivery/MtaStsPolicy.h"
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace qp;

class TestMtaSts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void policyParser_data();
    void policyParser();
    void mxPatterns_data();
    void mxPatterns();
    void recordId_data();
    void recordId();
    void cacheRoundTripAndExpiry();
    void cacheFileNotBelieved_data();
    void cacheFileNotBelieved();
};

using Mode = MtaStsPolicy::Mode;

void TestMtaSts::policyParser_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("mx");
    QTest::addColumn<qint64>("maxAge");
    // A valid policy with CR LF line ends, two mx lines and a trailing line break.
    const QByteArray good = "version: STSv1\r\nmode: enforce\r\nmx: mail.example.com\r\nmx: *.example.net\r\n"
                            "max_age: 604800\r\n";
    QTest::newRow("RFC example, CR LF") << good << true << int(Mode::Enforce)
                                        << QStringList{"mail.example.com", "*.example.net"} << qint64(604800);
    // Fields may come in any order, unknown fields are skipped, values are trimmed, and the mx
    // value is lowercased.
    QTest::newRow("LF, no final break, blanks, any order, unknown field")
        << QByteArray(
               "max_age:86400\nmx:   MX.Example.COM  \nfoo_bar: anything\nmode: testing\nversion: STSv1")
        << true << int(Mode::Testing) << QStringList{"mx.example.com"} << qint64(86400);
    // Mode none is accepted without any mx and with max_age 0.
    QTest::newRow("mode none needs no mx") << QByteArray("version: STSv1\nmode: none\nmax_age: 0\n") << true
                                           << int(Mode::None) << QStringList{} << qint64(0);
    // Only the first of a repeated field is read: mode stays testing, and the invalid second
    // max_age "x" is never examined.
    QTest::newRow("first of a repeated field counts")
        << QByteArray("version: STSv1\nmode: testing\nmode: enforce\nmx: a.example\nmax_age: 5\nmax_age: x\n")
        << true << int(Mode::Testing) << QStringList{"a.example"} << qint64(5);
    // 31557600 is accepted; the first bad row shows that one more is refused.
    QTest::newRow("largest max_age")
        << QByteArray("version: STSv1\nmode: enforce\nmx: a.example\nmax_age: 31557600\n") << true
        << int(Mode::Enforce) << QStringList{"a.example"} << qint64(31557600);
    // Rows for rejected texts; the other columns are placeholders that policyParser never reads,
    // because it returns right after the error check.
    const auto bad = [](const char *name, const QByteArray &text) {
        QTest::newRow(name) << text << false << 0 << QStringList{} << qint64(0);
    };
    bad("max_age too large", "version: STSv1\nmode: enforce\nmx: a.example\nmax_age: 31557601\n");
    // Eleven digits are refused even though the value is only 1, so the length is limited apart
    // from the value.
    bad("max_age of eleven digits", "version: STSv1\nmode: enforce\nmx: a.example\nmax_age: 00000000001\n");
    bad("max_age negative", "version: STSv1\nmode: enforce\nmx: a.example\nmax_age: -1\n");
    bad("max_age missing", "version: STSv1\nmode: enforce\nmx: a.example\n");
    bad("version STSv2", "version: STSv2\nmode: enforce\nmx: a.example\nmax_age: 1\n");
    bad("version missing", "mode: enforce\nmx: a.example\nmax_age: 1\n");
    // Mode values are matched with case, so "Enforce" is unknown.
    bad("unknown mode", "version: STSv1\nmode: Enforce\nmx: a.example\nmax_age: 1\n");
    bad("enforce without mx", "version: STSv1\nmode: enforce\nmax_age: 1\n");
    // A wildcard is allowed only as the whole leftmost label, and only once, as this row and the
    // next three show.
    bad("wildcard inside a label", "version: STSv1\nmode: enforce\nmx: mx*.example\nmax_age: 1\n");
    bad("two wildcards", "version: STSv1\nmode: enforce\nmx: *.*.example\nmax_age: 1\n");
    bad("bare wildcard", "version: STSv1\nmode: enforce\nmx: *\nmax_age: 1\n");
    bad("empty label", "version: STSv1\nmode: enforce\nmx: a..example\nmax_age: 1\n");
    bad("line without a colon", "version: STSv1\nmode: enforce\nmx a.example\nmax_age: 1\n");
    // An empty line inside the text is refused rather than skipped.
    bad("empty line inside", "version: STSv1\n\nmode: enforce\nmx: a.example\nmax_age: 1\n");
    bad("control byte in a value", "version: STSv1\nmode: enforce\nmx: a.example\x01\nmax_age: 1\n");
    // Any byte above 126, such as UTF-8, makes the whole policy invalid.
    bad("byte above 126", "version: STSv1\nmode: enforce\nmx: \xc3\xa1.example\nmax_age: 1\n");
    bad("field name with a blank", "version: STSv1\nmode : enforce\nmx: a.example\nmax_age: 1\n");
    bad("HTML error page", "<html><body>404</body></html>");
    bad("empty", "");
    // The text grows by whole mx lines until it is just over kMtaStsMaxPolicyBytes, so only the
    // size can make it fail.
    QByteArray huge = "version: STSv1\nmode: enforce\nmax_age: 1\n";
    while (huge.size() <= kMtaStsMaxPolicyBytes)
        huge += "mx: a.example\n";
    bad("longer than 64 KB", huge);
}

void TestMtaSts::policyParser()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QString error;
    const std::optional<MtaStsPolicy> policy = ParseMtaStsPolicy(text, &error);
    QCOMPARE(policy.has_value(), ok);
    if (!ok) {
        // Every rejection must come with an error text.
        QVERIFY(!error.isEmpty());
        return;
    }
    QTEST(int(policy->mode), "mode");
    QTEST(policy->mx, "mx");
    QTEST(policy->maxAge, "maxAge");
}

void TestMtaSts::mxPatterns_data()
{
    QTest::addColumn<QString>("exchanger");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("matches");
    QTest::newRow("exact") << "mail.example.com"
                           << "mail.example.com" << true;
    // Case and a trailing dot on the exchanger make no difference.
    QTest::newRow("case and final dot") << "MAIL.Example.com."
                                        << "mail.example.com" << true;
    QTest::newRow("one label for the wildcard") << "mx1.example.net"
                                                << "*.example.net" << true;
    QTest::newRow("wildcard is not the bare domain") << "example.net"
                                                     << "*.example.net" << false;
    QTest::newRow("wildcard is one label only") << "a.b.example.net"
                                                << "*.example.net" << false;
    // The wildcard must end at a dot, so a name that merely ends in the suffix does not match.
    QTest::newRow("suffix is no match") << "evilexample.net"
                                        << "*.example.net" << false;
    QTest::newRow("other name") << "mail.example.org"
                                << "mail.example.com" << false;
    QTest::newRow("longer name") << "x.mail.example.com"
                                 << "mail.example.com" << false;
    // An address literal is matched label by label like any name.
    QTest::newRow("address literal") << "192.0.2.1"
                                     << "*.0.2.1" << true;
}

void TestMtaSts::mxPatterns()
{
    QFETCH(QString, exchanger);
    QFETCH(QString, pattern);
    QTEST(MatchesMxPattern(exchanger, pattern), "matches");
}

void TestMtaSts::recordId_data()
{
    QTest::addColumn<QList<QByteArray>>("records");
    QTest::addColumn<QByteArray>("id"); // empty: no policy
    QTest::newRow("RFC example") << QList<QByteArray>{"v=STSv1; id=20160831085700Z;"}
                                 << QByteArray("20160831085700Z");
    // Fields are split on ";", blanks around them are trimmed, the final ";" is optional and
    // unknown fields such as ext are ignored.
    QTest::newRow("no final delimiter, blanks")
        << QList<QByteArray>{"v=STSv1;id=abc ;  ext=1"} << QByteArray("abc");
    QTest::newRow("other records ignored")
        << QList<QByteArray>{"v=spf1 -all", "v=STSv1; id=x1;", "hello"} << QByteArray("x1");
    // Two STS records make the answer ambiguous, so no id is returned.
    QTest::newRow("two STS records: none")
        << QList<QByteArray>{"v=STSv1; id=a;", "v=STSv1; id=b;"} << QByteArray();
    QTest::newRow("no id") << QList<QByteArray>{"v=STSv1; foo=bar;"} << QByteArray();
    // An id of 33 characters is refused.
    QTest::newRow("id too long") << QList<QByteArray>{"v=STSv1; id=" + QByteArray(33, 'a')} << QByteArray();
    QTest::newRow("id not alphanumeric") << QList<QByteArray>{"v=STSv1; id=../x;"} << QByteArray();
    QTest::newRow("id twice") << QList<QByteArray>{"v=STSv1; id=a; id=b"} << QByteArray();
    // An empty field between delimiters spoils the record, and so does a blank inside the version
    // field in the next row.
    QTest::newRow("empty field inside") << QList<QByteArray>{"v=STSv1;; id=a"} << QByteArray();
    QTest::newRow("version with a blank") << QList<QByteArray>{"v=STSv1 ; id=a"} << QByteArray();
    QTest::newRow("control byte") << QList<QByteArray>{"v=STSv1; id=a; x=\r\n"} << QByteArray();
    QTest::newRow("none") << QList<QByteArray>{} << QByteArray();
}

void TestMtaSts::recordId()
{
    QFETCH(QList<QByteArray>, records);
    QFETCH(QByteArray, id);
    // nullopt becomes an empty array so that it matches the column's "no policy" value.
    QCOMPARE(MtaStsIdOf(records).value_or(QByteArray()), id);
}

namespace {

const QByteArray kPolicy = "version: STSv1\nmode: enforce\nmx: mx.example.com\nmax_age: 3600\n";

struct CacheFixture {
    QTemporaryDir dir;
    // Each fixture points the program directory at its own temporary directory, so each test
    // starts with an empty cache stored under mta-sts/ there.
    CacheFixture() { SetProgramDir(dir.path() + QLatin1Char('/')); }
};

} // namespace

void TestMtaSts::cacheRoundTripAndExpiry()
{
    CacheFixture f;
    QString error;
    // An empty cache yields nothing.
    QVERIFY(!CachedMtaStsPolicy(QStringLiteral("example.com"), 1000));
    // The domain is stored in mixed case and read back in lower case, so the cache key ignores
    // case; the time given is 1000.
    QVERIFY2(StoreMtaStsPolicy(QStringLiteral("Example.com"), "id1", kPolicy, 1000, &error),
             qPrintable(error));
    // The file's name is a digest: no part of the domain picks the path.
    const QString path = MtaStsCachePath(QStringLiteral("example.com"));
    QVERIFY(QFile::exists(path));
    // A fixed 64-character name, whatever the domain's length.
    QCOMPARE(QFileInfo(path).fileName().size(), 64);
    QCOMPARE(QFileInfo(path).absolutePath() + QLatin1Char('/'), f.dir.path() + QStringLiteral("/mta-sts/"));
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // Only the owner may read or write the file.
    QCOMPARE(status.st_mode & 0777, mode_t(0600));
    // A domain holding ".." cannot put ".." into the cache path.
    QCOMPARE(MtaStsCachePath(QStringLiteral("../../etc/passwd")).contains(QStringLiteral("..")), false);

    // Stored at 1000 with max_age 3600, the entry expires at 4600: it is still valid at 4599 and
    // gone at 4600, so the expiry itself is excluded.
    const std::optional<CachedMtaSts> cached = CachedMtaStsPolicy(QStringLiteral("example.com"), 4599);
    QVERIFY(cached);
    QCOMPARE(cached->id, QByteArray("id1"));
    QCOMPARE(cached->expires, qint64(4600));
    QCOMPARE(cached->policy.mx, QStringList{"mx.example.com"});
    QVERIFY(!CachedMtaStsPolicy(QStringLiteral("example.com"), 4600)); // its max_age is over
    // Another domain has no cache file.
    QVERIFY(!CachedMtaStsPolicy(QStringLiteral("example.org"), 2000));

    // A new id replaces the file; a policy that does not parse is not stored.
    QVERIFY(StoreMtaStsPolicy(QStringLiteral("example.com"), "id2", kPolicy, 2000));
    QCOMPARE(CachedMtaStsPolicy(QStringLiteral("example.com"), 2001)->id, QByteArray("id2"));
    // An unparsable policy is refused, and the earlier file with id2 stays in place.
    QVERIFY(!StoreMtaStsPolicy(QStringLiteral("example.com"), "id3", "nonsense", 2000, &error));
    QCOMPARE(CachedMtaStsPolicy(QStringLiteral("example.com"), 2001)->id, QByteArray("id2"));
}

void TestMtaSts::cacheFileNotBelieved_data()
{
    QTest::addColumn<QByteArray>("content");
    // Only a positive mode triggers chmod; 0 and -1 both keep the 0600 that the truncated file
    // already had.
    QTest::addColumn<int>("mode"); // 0: written as given with 0600
    const QByteArray head = "domain=example.com\nid=id1\nexpires=";
    // The control row shows the hand-written format is read correctly, so each other row fails
    // only for its single change.
    QTest::newRow("good (control)") << head + "5000\n\n" + kPolicy << 0;
    QTest::newRow("another domain's file") << "domain=example.org\nid=id1\nexpires=5000\n\n" + kPolicy << -1;
    // An expiry further off than max_age 3600 allows is not believed.
    QTest::newRow("expiry beyond max_age") << head + "999999\n\n" + kPolicy << -1;
    QTest::newRow("altered policy") << head + "5000\n\nversion: STSv9\n" << -1;
    QTest::newRow("hostile id") << "domain=example.com\nid=../x\nexpires=5000\n\n" + kPolicy << -1;
    // Without the blank line that ends the header, the file is refused.
    QTest::newRow("no header end") << head + "5000\n" + kPolicy << -1;
    // The content is the same as the control, but the file is readable by others.
    QTest::newRow("readable by others") << head + "5000\n\n" + kPolicy << 0644;
}

void TestMtaSts::cacheFileNotBelieved()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    CacheFixture f;
    // Storing first creates the directory and a 0600 file, and its contents are then replaced with
    // the row's text.
    QVERIFY(StoreMtaStsPolicy(QStringLiteral("example.com"), "id1", kPolicy, 2000));
    const QString path = MtaStsCachePath(QStringLiteral("example.com"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    file.close();
    if (mode > 0)
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    const bool believed = CachedMtaStsPolicy(QStringLiteral("example.com"), 2001).has_value();
    // Only the control row should be believed, picked out by its data tag, so renaming that row
    // would reverse the expectation.
    QCOMPARE(believed, QByteArray(QTest::currentDataTag()) == "good (control)");
}

QTEST_GUILESS_MAIN(TestMtaSts)
#include "tst_mta_sts.moc"
