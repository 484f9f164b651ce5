// DKIM signing: relaxed canonicalization of header fields and bodies, the
// signature checked with the public key over the data a verifier hashes, the
// key file's checks and the DNS record.
#include "delivery/DkimCanonical.h"
#include "delivery/DkimKey.h"
#include "delivery/DkimSigner.h"
#include "i18n/Translate.h"
#include <QTemporaryDir>
#include <QtTest>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qp;

namespace {

// The b= value of a signature header taken out, as a verifier does before hashing it.
QByteArray WithoutSignatureValue(const QList<QByteArray> &lines, QByteArray *value)
{
    QByteArray field = lines.join("\r\n");
    const qsizetype at = field.lastIndexOf("\tb=") + 3;
    *value = QByteArray::fromBase64(field.mid(at).replace("\r\n\t", ""));
    field.truncate(at);
    return field;
}

bool Verifies(EVP_PKEY *key, const QByteArray &data, const QByteArray &signature)
{
    const bool ed25519 = EVP_PKEY_is_a(key, "ED25519");
    const QByteArray input = ed25519 ? QCryptographicHash::hash(data, QCryptographicHash::Sha256) : data;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, ed25519 ? nullptr : EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char *>(input.constData()),
                         size_t(input.size())) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

} // namespace

class TestDkim : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void headerCanonicalization_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<QByteArray>("relaxed");
        QTest::newRow("name lower case") << QByteArray("SubJect: Hola") << QByteArray("subject:Hola\r\n");
        QTest::newRow("blanks around the colon")
            << QByteArray("Subject \t:  \tHola") << QByteArray("subject:Hola\r\n");
        QTest::newRow("inner runs one space")
            << QByteArray("To: a@b.test,\t\t c@d.test") << QByteArray("to:a@b.test, c@d.test\r\n");
        QTest::newRow("trailing blanks") << QByteArray("Date: hoy \t ") << QByteArray("date:hoy\r\n");
        QTest::newRow("folded") << QByteArray("Subject: una\r\n\tdos\r\n   tres")
                                << QByteArray("subject:una dos tres\r\n");
        QTest::newRow("empty value") << QByteArray("Cc:") << QByteArray("cc:\r\n");
        QTest::newRow("8-bit bytes kept")
            << QByteArray("Subject: caf\xc3\xa9  ya") << QByteArray("subject:caf\xc3\xa9 ya\r\n");
    }
    void headerCanonicalization()
    {
        QFETCH(QByteArray, field);
        QFETCH(QByteArray, relaxed);
        QCOMPARE(RelaxedHeaderField(field), relaxed);
    }

    void headerFieldsGroupContinuations()
    {
        const QList<QByteArray> fields =
            HeaderFields({"From: a@b.test", "Subject: x", " y", "\tz", "To: c@d.test"});
        QCOMPARE(fields, (QList<QByteArray>{"From: a@b.test", "Subject: x\r\n y\r\n\tz", "To: c@d.test"}));
    }

    void bodyCanonicalization_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QByteArray>("relaxed");
        QTest::newRow("plain") << QList<QByteArray>{"Hola", "mundo"} << QByteArray("Hola\r\nmundo\r\n");
        QTest::newRow("blanks") << QList<QByteArray>{"a \t b  ", " \tc"} << QByteArray("a b\r\n c\r\n");
        QTest::newRow("empty lines at end dropped")
            << QList<QByteArray>{"a", "", " ", "\t"} << QByteArray("a\r\n");
        QTest::newRow("empty lines inside kept")
            << QList<QByteArray>{"a", "", "  ", "b", ""} << QByteArray("a\r\n\r\n\r\nb\r\n");
        QTest::newRow("empty body") << QList<QByteArray>{} << QByteArray();
        QTest::newRow("only empty lines") << QList<QByteArray>{"", ""} << QByteArray();
        QTest::newRow("8-bit bytes kept")
            << QList<QByteArray>{"\xe1\xe9  \xf1"} << QByteArray("\xe1\xe9 \xf1\r\n");
    }
    void bodyCanonicalization()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, relaxed);
        RelaxedBodyHash hash;
        for (const QByteArray &line : lines)
            hash.addLine(line);
        QCOMPARE(hash.result(), QCryptographicHash::hash(relaxed, QCryptographicHash::Sha256));
    }

    // The body as sent: doubled leading dots are hashed single, and lone CR or
    // LF line ends count as the CR LF the exchanger receives.
    void bodyHashOfTheSentMessage()
    {
        OutgoingMessage message;
        message.bodySource = "..dot\r\nlone LF\nlone CR\r..\r\n\r\n";
        message.bodyEnd = message.bodySource.size();
        QCOMPARE(DkimBodyHash(message),
                 QCryptographicHash::hash(".dot\r\nlone LF\r\nlone CR\r\n.\r\n", QCryptographicHash::Sha256)
                     .toBase64());
    }

    void signatureVerifiesWithThePublicKey_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("algorithm");
        QTest::newRow("rsa") << int(DkimKeyType::Rsa) << QByteArray("rsa-sha256");
        QTest::newRow("ed25519") << int(DkimKeyType::Ed25519) << QByteArray("ed25519-sha256");
    }
    void signatureVerifiesWithThePublicKey()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, algorithm);
        QTemporaryDir dir;
        QString error;
        const QString path = dir.filePath(QStringLiteral("dkim.pem"));
        const PrivateKey made = MakeDkimKey(path, DkimKeyType(type), &error);
        QVERIFY2(made, qPrintable(error));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!MakeDkimKey(path, DkimKeyType(type), &error)); // never over an existing key
        const PrivateKey key = ReadDkimKey(path, &error);
        QVERIFY2(key, qPrintable(error));

        // Two To fields are both signed, bottom first; X-Other is not; From once more.
        const QList<QByteArray> header{"Received: from x", "From:  Ana <ana@remite.test>",
                                       "To: b@one.test",   "Subject: hola",
                                       "\tfolded",         "To: c@two.test",
                                       "X-Other: no",      "Content-Type: text/plain"};
        const QByteArray bodyHash = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
        const QList<QByteArray> lines =
            DkimSignatureLines(header, bodyHash, {"remite.test", "sel", 1700000000}, key.get());
        QVERIFY(!lines.isEmpty());
        for (const QByteArray &line : lines)
            QVERIFY2(line.size() <= 78 && !line.contains('\r') && !line.contains('\n'), line.constData());
        const QByteArray field = lines.join("\r\n");
        QVERIFY(field.startsWith("DKIM-Signature: v=1; a=" + algorithm + "; c=relaxed/relaxed;"));
        QVERIFY(field.contains(" d=remite.test;") && field.contains(" s=sel;") &&
                field.contains(" t=1700000000;"));
        QVERIFY(field.contains("h=from:to:to:subject:content-type:from;"));
        QVERIFY(field.contains("bh=" + bodyHash + ";"));

        QByteArray signature;
        const QByteArray unsignedField = WithoutSignatureValue(lines, &signature);
        QByteArray data = "from:Ana <ana@remite.test>\r\nto:c@two.test\r\nto:b@one.test\r\n"
                          "subject:hola folded\r\ncontent-type:text/plain\r\n" +
                          RelaxedHeaderField(unsignedField);
        data.chop(2);
        QVERIFY(Verifies(key.get(), data, signature));
        QVERIFY(!Verifies(key.get(), data.replace("hola", "hol4"), signature));
    }

    // Thousands of To fields: the last eight are signed, and signing stays quick.
    void manyInstancesSignedBounded()
    {
        QTemporaryDir dir;
        QString error;
        const PrivateKey key =
            MakeDkimKey(dir.filePath(QStringLiteral("k.pem")), DkimKeyType::Ed25519, &error);
        QList<QByteArray> header{"From: a@remite.test"};
        for (int i = 0; i < 200000; ++i)
            header << "To: x@y.test";
        const QByteArray field =
            DkimSignatureLines(header, "bh", {"remite.test", "sel", 0}, key.get()).join();
        QVERIFY(field.contains("h=from:to:to:to:to:to:to:to:to:from;"));
    }

    void keyFileChecks()
    {
        QTemporaryDir dir;
        QString error;
        const QString good = dir.filePath(QStringLiteral("good.pem"));
        QVERIFY(MakeDkimKey(good, DkimKeyType::Ed25519, &error));
        const QString open = dir.filePath(QStringLiteral("open.pem"));
        QVERIFY(QFile::copy(good, open));
        QVERIFY(QFile::setPermissions(open, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        const QString link = dir.filePath(QStringLiteral("link.pem"));
        QVERIFY(QFile::link(good, link));
        const QString junk = dir.filePath(QStringLiteral("junk.pem"));
        QFile file(junk);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        file.close();
        QVERIFY(QFile::setPermissions(junk, QFile::ReadOwner | QFile::WriteOwner));
        const QString fifo = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

        const struct {
            QString path;
            TextEntry reason;
        } cases[] = {{dir.filePath(QStringLiteral("missing.pem")), texts::Log301},
                     {QString(), texts::Log301},
                     {open, texts::Log303},
                     {link, texts::Log303},
                     {fifo, texts::Log303},
                     {dir.path(), texts::Log303},
                     {junk, texts::Log304}};
        for (const auto &c : cases) {
            QString reason;
            QVERIFY2(!ReadDkimKey(c.path, &reason), qPrintable(c.path));
            QCOMPARE(reason, Text(c.reason));
        }
        QVERIFY(ReadDkimKey(good, &error));
    }

    void signingOnlyForListedDomainsAndFailureNamesTheFile()
    {
        OutgoingMessage message;
        message.headerLines = {"From: Ana <ana@Remite.Test>", "Subject: x"};
        message.setBodyLines({"hola"});
        TOpciones options;
        options.DKIMDomains = {"otro.test"};
        options.DKIMSelector = QStringLiteral("sel");
        options.DKIMKeyFile = QStringLiteral("/nonexistent/dkim.pem");
        QString text;
        QCOMPARE(SignOutgoingMessage(message, options, 0, &text), DkimResult::NotListed);
        options.DKIMDomains << QStringLiteral("remite.test");
        QCOMPARE(SignOutgoingMessage(message, options, 0, &text), DkimResult::Failed);
        QCOMPARE(text, Format(texts::Log300, {options.DKIMKeyFile, Text(texts::Log301)}));
        options.DKIMSelector = QStringLiteral("sel;x=1");
        QCOMPARE(SignOutgoingMessage(message, options, 0, &text), DkimResult::Failed);
        QVERIFY(text.contains(Text(texts::Log305)));

        QTemporaryDir dir;
        options.DKIMSelector = QStringLiteral("sel");
        options.DKIMKeyFile = dir.filePath(QStringLiteral("k.pem"));
        QVERIFY(MakeDkimKey(options.DKIMKeyFile, DkimKeyType::Rsa, &text));
        QCOMPARE(SignOutgoingMessage(message, options, 0, &text), DkimResult::Signed);
        QVERIFY(message.headerLines.first().startsWith("DKIM-Signature: v=1; a=rsa-sha256;"));
        QCOMPARE(message.headerLines.last(), QByteArray("Subject: x"));
    }

    void recordForTheDns()
    {
        QTemporaryDir dir;
        QString error;
        const PrivateKey rsa = MakeDkimKey(dir.filePath(QStringLiteral("r.pem")), DkimKeyType::Rsa, &error);
        const PrivateKey ed =
            MakeDkimKey(dir.filePath(QStringLiteral("e.pem")), DkimKeyType::Ed25519, &error);
        QVERIFY(rsa && ed);
        const QByteArray rsaText = DkimRecordText(rsa.get());
        QVERIFY(rsaText.startsWith("v=DKIM1; k=rsa; p=MII"));
        const QByteArray edText = DkimRecordText(ed.get());
        QVERIFY(edText.startsWith("v=DKIM1; k=ed25519; p="));
        QCOMPARE(QByteArray::fromBase64(edText.mid(edText.indexOf("p=") + 2)).size(), 32);
        // The RSA text is longer than one DNS string: cut in quoted strings of 255.
        const QString line = DkimRecordLine(QStringLiteral("sel"), QStringLiteral("remite.test"), rsaText);
        QVERIFY(line.startsWith(QStringLiteral("sel._domainkey.remite.test TXT \"v=DKIM1; k=rsa; p=")));
        const QStringList strings = line.mid(line.indexOf(u'"')).split(QStringLiteral("\" \""));
        QCOMPARE(strings.size(), 2);
        QCOMPARE(strings.first().size(), 1 + 255);
        QCOMPARE(strings.join(QString()).remove(u'"'), QString::fromLatin1(rsaText));
    }
};

QTEST_GUILESS_MAIN(TestDkim)
#include "tst_dkim.moc"
