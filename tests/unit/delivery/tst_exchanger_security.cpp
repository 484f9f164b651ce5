// The MX path's policies on the exchanger list and on each client: an
// MTA-STS enforce policy drops unlisted exchangers and demands a verified
// certificate, testing only logs, TLSMode=verify names itself as the demand.
#include "ScriptedTransport.h"
#include "delivery/ExchangerSecurity.h"
#include "delivery/SmtpClient.h"
#include "i18n/Translate.h"
#include <QtTest>

using namespace qp;
using qp::test::PeerScript;
using qp::test::ScriptedTransport;

namespace {

// Builds the security state of example.com: given a mode, it attaches a policy whose only pattern,
// *.example.com, admits mx1.example.com but not mx.attacker.example; std::nullopt leaves mtaSts
// unset, which is the "no policy" row.
DomainSecurity Security(std::optional<MtaStsPolicy::Mode> mode)
{
    DomainSecurity security;
    security.domain = QStringLiteral("example.com");
    if (mode) {
        MtaStsPolicy policy;
        policy.mode = *mode;
        policy.mx = {QStringLiteral("*.example.com")};
        policy.maxAge = 3600;
        security.mtaSts = policy;
    }
    return security;
}

} // namespace

class TestExchangerSecurity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void exchangerList_data();
    void exchangerList();
    void clientDemands();
};

void TestExchangerSecurity::exchangerList_data()
{
    QTest::addColumn<int>("mode"); // -1: no policy
    QTest::addColumn<QStringList>("exchangers");
    QTest::addColumn<QStringList>("kept");
    // The number of lines the filter hands to the log callback.
    QTest::addColumn<int>("logged");
    QTest::addColumn<bool>("ok");
    const QStringList both{"mx1.example.com", "mx.attacker.example"};
    QTest::newRow("enforce drops the unlisted")
        << int(MtaStsPolicy::Mode::Enforce) << both << QStringList{"mx1.example.com"} << 1 << true;
    // Neither entry matches *.example.com (the address literal does not either), so each one is
    // logged, both are dropped, and the call returns false with the Log405 failure text.
    QTest::newRow("enforce with none listed")
        << int(MtaStsPolicy::Mode::Enforce) << QStringList{"mx.attacker.example", "192.0.2.1"}
        << QStringList{} << 2 << false;
    // Testing keeps both exchangers and logs the one that is unlisted.
    QTest::newRow("testing keeps all, logs") << int(MtaStsPolicy::Mode::Testing) << both << both << 1 << true;
    QTest::newRow("no policy") << -1 << both << both << 0 << true;
}

void TestExchangerSecurity::exchangerList()
{
    QFETCH(int, mode);
    QFETCH(QStringList, exchangers);
    QFETCH(bool, ok);
    QStringList log;
    QString failure;
    const DomainSecurity security =
        Security(mode < 0 ? std::nullopt : std::optional(MtaStsPolicy::Mode(mode)));
    // FilterExchangers edits the list in place, so the QTEST below checks the list that is left.
    QCOMPARE(FilterExchangers(security, exchangers, &failure, [&](const QString &l) { log << l; }), ok);
    QTEST(exchangers, "kept");
    QTEST(int(log.size()), "logged");
    // The failure text stays empty whenever the call succeeds.
    QCOMPARE(failure, ok ? QString() : Format(texts::Log405, {QStringLiteral("example.com")}));
}

void TestExchangerSecurity::clientDemands()
{
    TOpciones options;
    QStringList log;
    const auto logger = [&](const QString &l) { log << l; };
    // Each case gets a fresh client, so the settings that one SecureExchanger call changes cannot
    // leak into the next case; the scripted transport is given an empty script, and no connection
    // is made here.
    const auto client = [] {
        auto c =
            std::make_unique<SmtpClient>(std::make_unique<ScriptedTransport>(std::make_shared<PeerScript>()));
        c->Host = QStringLiteral("mx1.example.com");
        c->Tls = SmtpClient::TlsPolicy::Opportunistic;
        return c;
    };
    // This string is reused across all the cases, so each later check also shows that the call
    // clears it when nothing is demanded.
    QString requirement;

    auto enforced = client();
    // Enforce raises opportunistic TLS to Required, turns certificate verification on and names
    // the policy as the requirement; the empty return means no error.
    QVERIFY(SecureExchanger(*enforced, Security(MtaStsPolicy::Mode::Enforce), options, logger, &requirement)
                .isEmpty());
    QCOMPARE(enforced->Tls, SmtpClient::TlsPolicy::Required);
    QVERIFY(enforced->VerifyCertificate);
    QCOMPARE(requirement, Format(texts::Log411, {QStringLiteral("example.com")}));

    // Testing: TLS as TLSMode says; an unverified certificate is logged as enforce would refuse it.
    auto testing = client();
    int tlsSeen = 0;
    // The handler is set before SecureExchanger runs, and tlsSeen reaching 2 shows it is still
    // called afterwards, so the call wraps the handler and does not replace it.
    testing->OnTls = [&](const TlsSession &) { ++tlsSeen; };
    QVERIFY(SecureExchanger(*testing, Security(MtaStsPolicy::Mode::Testing), options, logger, &requirement)
                .isEmpty());
    QCOMPARE(testing->Tls, SmtpClient::TlsPolicy::Opportunistic);
    QVERIFY(!testing->VerifyCertificate);
    QVERIFY(requirement.isEmpty());
    // Only the session flagged false writes the Log407 line; the one flagged true adds nothing,
    // which leaves exactly one log entry.
    testing->OnTls(TlsSession{QStringLiteral("TLSv1.3"), QStringLiteral("x"), false});
    testing->OnTls(TlsSession{QStringLiteral("TLSv1.3"), QStringLiteral("x"), true});
    QCOMPARE(tlsSeen, 2);
    QCOMPARE(log, QStringList{
                      Format(texts::Log407, {QStringLiteral("example.com"), QStringLiteral("mx1.example.com"),
                                             QStringLiteral("certificate not verified")})});

    // TLSMode=verify without a policy: the demand is the setting's.
    auto verified = client();
    // The client already asks for Required TLS with verification; with no policy, the requirement
    // text Log413 names the host instead of the domain.
    verified->Tls = SmtpClient::TlsPolicy::Required;
    verified->VerifyCertificate = true;
    QVERIFY(SecureExchanger(*verified, Security(std::nullopt), options, logger, &requirement).isEmpty());
    QCOMPARE(requirement, Format(texts::Log413, {QStringLiteral("mx1.example.com")}));

    // Opportunistic without a policy demands nothing.
    auto plain = client();
    QVERIFY(SecureExchanger(*plain, Security(std::nullopt), options, logger, &requirement).isEmpty());
    QVERIFY(requirement.isEmpty());
    QCOMPARE(plain->Tls, SmtpClient::TlsPolicy::Opportunistic);
}

QTEST_GUILESS_MAIN(TestExchangerSecurity)
#include "tst_exchanger_security.moc"
