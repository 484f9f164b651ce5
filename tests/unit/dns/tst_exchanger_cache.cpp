// The per-day MX cache in the settings file: freshness, names that are never
// written, dates in two-digit-year formats, and the purge. The clock is fixed.
#include "core/Clock.h"
#include "core/IniFile.h"
#include "core/Options.h"
#include "dns/ExchangerCache.h"
#include "dns/MxLookup.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qp;

namespace {

// The fixed day served by the clock set in init; every freshness check compares against it.
const QDate kToday(2025, 6, 15);

// Short date in the system locale, the form the cache is expected to store before its first '#'.
QString dateText(const QDate &date)
{
    return QLocale::system().toString(date, QLocale::ShortFormat);
}

// Raw bytes of the settings file, or an empty array when it cannot be opened.
QByteArray settingsBytes()
{
    QFile file(SettingsPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestExchangerCache : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void readsOnlyTodaysEntry_data();
    void readsOnlyTodaysEntry();
    void writesTodaysEntryAndReadsItBack();
    void neverWritesUnsafeOrOverlongEntries_data();
    void neverWritesUnsafeOrOverlongEntries();
    void twoDigitYearsReadAsThisCentury_data();
    void twoDigitYearsReadAsThisCentury();
    void purgeDropsEarlierDaysOnceADay();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestExchangerCache::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    SetProgramDir(m_dir->path());
    // All cache reads and writes see this fixed day at 10:30 until a test sets another clock.
    SetClock([] { return QDateTime(kToday, QTime(10, 30)); });
}

void TestExchangerCache::cleanup()
{
    // An empty function restores the real clock for later tests.
    SetClock({});
    m_dir.reset();
}

void TestExchangerCache::readsOnlyTodaysEntry_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("hit");
    QTest::addColumn<QStringList>("exchangers");
    const QString today = dateText(kToday);
    // Each value is written straight into the settings file. A hit appends the cached exchangers
    // after the seed, and a miss leaves the list as it was.
    QTest::newRow("today, two exchangers")
        << today + "#mx1.a.org#mx2.a.org" << true << QStringList{"seed", "mx1.a.org", "mx2.a.org"};
    // Empty tokens between or after '#' separators are dropped.
    QTest::newRow("empty tokens skipped")
        << today + "#mx1.a.org##mx2.a.org#" << true << QStringList{"seed", "mx1.a.org", "mx2.a.org"};
    QTest::newRow("yesterday") << dateText(kToday.addDays(-1)) + "#mx1.a.org" << false << QStringList{"seed"};
    // Only today's exact date counts: a later day misses just as an earlier one does.
    QTest::newRow("tomorrow") << dateText(kToday.addDays(1)) + "#mx1.a.org" << false << QStringList{"seed"};
    QTest::newRow("a year ago") << dateText(kToday.addYears(-1)) + "#mx1.a.org" << false
                                << QStringList{"seed"};
    QTest::newRow("unreadable date") << "someday#mx1.a.org" << false << QStringList{"seed"};
    // A date with no '#' part is a miss, as is an empty value.
    QTest::newRow("date without exchangers") << today << false << QStringList{"seed"};
    QTest::newRow("empty value") << "" << false << QStringList{"seed"};
}

void TestExchangerCache::readsOnlyTodaysEntry()
{
    QFETCH(QString, value);
    QFETCH(bool, hit);
    QFETCH(QStringList, exchangers);
    // Keys are matched without regard to case.
    QVERIFY(IniFile(SettingsPath()).writeString("DNS_DynamicCache", "A.org", value));
    QStringList list{"seed"};
    QCOMPARE(ReadExchangerCache("a.ORG", list), hit);
    QCOMPARE(list, exchangers);
}

void TestExchangerCache::writesTodaysEntryAndReadsItBack()
{
    // The entry is today's date followed by each exchanger after a '#', with the case of the names
    // kept.
    WriteExchangerCache("example.com", {"MX-A.example.com", "mx-c.example.com"});
    QCOMPARE(IniFile(SettingsPath()).readString("DNS_DynamicCache", "example.com"),
             dateText(kToday) + "#MX-A.example.com#mx-c.example.com");
    QStringList list;
    QVERIFY(ReadExchangerCache("example.com", list));
    QCOMPARE(list, (QStringList{"MX-A.example.com", "mx-c.example.com"}));

    // A second write for the same domain replaces the whole entry instead of merging with it.
    WriteExchangerCache("example.com", {"10.0.0.7"});
    list.clear();
    QVERIFY(ReadExchangerCache("example.com", list));
    QCOMPARE(list, QStringList{"10.0.0.7"});

    // One second past midnight the stored date is yesterday's, so the entry misses.
    SetClock([] { return QDateTime(kToday.addDays(1), QTime(0, 0, 1)); });
    list.clear();
    QVERIFY(!ReadExchangerCache("example.com", list));
}

void TestExchangerCache::neverWritesUnsafeOrOverlongEntries_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("exchanger");
    const QString mx = "mx.example.com";
    // Each row holds a character that could change the INI layout or the read-back: key/value
    // separator, section brackets, a leading comment sign, the cache separator, a line break, or
    // bytes outside printable ASCII.
    QTest::newRow("= in domain") << "a=b.com" << mx;
    QTest::newRow("section in domain") << "[Configuration]" << mx;
    QTest::newRow("; leading") << ";a.com" << mx;
    QTest::newRow("# in domain") << "a#b.com" << mx;
    QTest::newRow("line break in domain") << "a.com\r\nPort" << mx;
    QTest::newRow("control byte") << QString("a\x01.com") << mx;
    QTest::newRow("DEL") << QString("a\x7F.com") << mx;
    QTest::newRow("above 126") << QString::fromUtf8("caf\xC3\xA9.com") << mx;
    // Leading or trailing blanks and an empty domain are refused too.
    QTest::newRow("leading blank") << " a.com" << mx;
    QTest::newRow("trailing blank") << "a.com " << mx;
    QTest::newRow("empty domain") << "" << mx;
    const QString domain = "a.com";
    // Exchangers are checked by the same rules, and one bad exchanger stops the whole entry, even
    // beside the valid mx0.a.com.
    QTest::newRow("# in exchanger") << domain << QStringLiteral("mx#1.a.com");
    QTest::newRow("line break in exchanger")
        << domain << QStringLiteral("mx.a.com\r\n[Configuration]\r\nPort=1");
    QTest::newRow("= in exchanger") << domain << QStringLiteral("mx=1.a.com");
    QTest::newRow("empty exchanger") << domain << QString();
    // 2047 characters of a value are read back: a longer entry is not written at all.
    QTest::newRow("entry too long to read back") << domain << QString(2040, u'm');
}

void TestExchangerCache::neverWritesUnsafeOrOverlongEntries()
{
    QFETCH(QString, domain);
    QFETCH(QString, exchanger);
    // A settings file with an unrelated value must exist first, so the byte comparison checks a
    // real file rather than two empty reads.
    QVERIFY(IniFile(SettingsPath()).writeString("Configuration", "Port", "25"));
    const QByteArray before = settingsBytes();
    // The list always starts with the valid mx0.a.com, so only the row's value can cause the
    // refusal. In the long row, "#mx0.a.com#" adds 11 characters to 2040, giving 2051, past 2047
    // before the date is even counted.
    WriteExchangerCache(domain, {"mx0.a.com", exchanger});
    QCOMPARE(settingsBytes(), before);
    QStringList list;
    // Nothing was stored, so the read misses too.
    QVERIFY(!ReadExchangerCache(domain, list));
}

void TestExchangerCache::twoDigitYearsReadAsThisCentury_data()
{
    QTest::addColumn<QString>("locale");
    // Locales whose short format has a two-digit year, one with a four-digit year, and several
    // whose digits are not ASCII.
    QTest::newRow("Spanish d/M/yy") << "es_ES";
    QTest::newRow("US M/d/yy") << "en_US";
    QTest::newRow("German dd.MM.yy") << "de_DE";
    QTest::newRow("C, four-digit year") << "C";
    QTest::newRow("Japanese") << "ja_JP";
    QTest::newRow("Arabic digits") << "ar_SA";
    QTest::newRow("Persian digits") << "fa_IR";
    QTest::newRow("Bengali digits") << "bn_BD";
    QTest::newRow("Thai") << "th_TH";
}

void TestExchangerCache::twoDigitYearsReadAsThisCentury()
{
    QFETCH(QString, locale);
    const QLocale l(locale);
    // CacheDateText writes today's date for the locale, and ReadCacheDate must give the same day
    // back.
    QCOMPARE(ReadCacheDate(CacheDateText(l), l), kToday);
    const QDate lastYear = kToday.addYears(-1);
    // Last year's short date, with a two-digit year in most of these locales, must read as last
    // year rather than a century earlier.
    QCOMPARE(ReadCacheDate(l.toString(lastYear, QLocale::ShortFormat), l), lastYear);
    // Nonsense text gives an invalid date, which can never equal today.
    QVERIFY(!ReadCacheDate("31/31/31/31", l).isValid());
    // What is written is printable ASCII: digits of other scripts give the
    // plain day, which every locale reads back.
    const QString written = CacheDateText(l);
    for (const QChar c : written)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() <= 0x7E, qPrintable(written));
    // An ISO date is read in every locale too.
    QCOMPARE(ReadCacheDate(kToday.toString(Qt::ISODate), l), kToday);
}

void TestExchangerCache::purgeDropsEarlierDaysOnceADay()
{
    const QString today = dateText(kToday);
    const QString yesterday = dateText(kToday.addDays(-1));
    // Written by hand to set the purge state: the last purge is dated yesterday, so the next
    // PurgeExchangerCache call runs.
    QFile file(SettingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[Configuration]\r\nPort=25\r\nLastCachePurge=%1\r\n"
                              "[DNS_DynamicCache]\r\nfresh.org=%2#mx.fresh.org\r\n"
                              "old.org=%1#mx.old.org\r\nother-format.org=15.06.2025 #mx.other.org\r\n"
                              "nohash.org=%1\r\n[Other]\r\nkeep=1\r\n")
                   .arg(yesterday, today)
                   .toLatin1());
    file.close();

    // Expected: fresh.org (today) and nohash.org (no '#' part) stay, while old.org (yesterday) and
    // the entry whose date text does not read as today go. Other sections are untouched, and
    // LastCachePurge becomes today.
    PurgeExchangerCache();
    IniFile ini(SettingsPath());
    QStringList keys;
    for (const auto &entry : ini.readSection("DNS_DynamicCache"))
        keys << entry.first;
    QCOMPARE(keys, (QStringList{"fresh.org", "nohash.org"}));
    QCOMPARE(ini.readString("Configuration", "LastCachePurge"), today);
    QCOMPARE(ini.readString("Configuration", "Port"), QStringLiteral("25"));
    QCOMPARE(ini.readString("Other", "keep"), QStringLiteral("1"));

    // Once a day: an old entry written after today's purge stays until tomorrow's.
    QVERIFY(ini.writeString("DNS_DynamicCache", "old.org", yesterday + "#mx.old.org"));
    // LastCachePurge already holds today, so this call leaves the entry in place.
    PurgeExchangerCache();
    QCOMPARE(ini.readString("DNS_DynamicCache", "old.org"), yesterday + "#mx.old.org");

    // A day later the purge runs again: fresh.org and old.org now carry earlier dates and go,
    // while nohash.org still has no '#' part and stays.
    SetClock([] { return QDateTime(kToday.addDays(1), QTime(8, 0)); });
    PurgeExchangerCache();
    keys.clear();
    for (const auto &entry : ini.readSection("DNS_DynamicCache"))
        keys << entry.first;
    QCOMPARE(keys, QStringList{"nohash.org"});
    QCOMPARE(ini.readString("Configuration", "LastCachePurge"), dateText(kToday.addDays(1)));
}

QTEST_GUILESS_MAIN(TestExchangerCache)
#include "tst_exchanger_cache.moc"
