// A and AAAA lookups for exchanger names through the DNS servers in use.
// Worker thread of the sender job that asks.
#include "dns/HostAddresses.h"

#include "core/TextHelpers.h"
#include "dns/DnsMessage.h"
#include "dns/DnsResolver.h"

#include <QSet>

namespace qp {

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;
constexpr int kTypeAaaa = 28;
const char *const kNameError = "DNS Server Reports Query Name Error";
const char *const kTimedOut = "TimedOut";
// A CNAME chain longer than this is a loop or an abuse; its end is not followed.
constexpr int kMaxCnameSteps = 8;

QByteArray Canonical(QByteArray name)
{
    if (name.endsWith('.'))
        name.chop(1);
    return name.toLower();
}

} // namespace

QList<QHostAddress> AddressesForName(const TQueryResult &result, const QString &name, int typeCode)
{
    QSet<QByteArray> names{Canonical(name.toLatin1())};
    for (int step = 0; step < kMaxCnameSteps; ++step) {
        const qsizetype before = names.size();
        for (const auto &record : result.records)
            if (record->typeCode == kTypeCname && record->recordClass == 1 &&
                names.contains(Canonical(record->name)))
                if (const auto *alias = dynamic_cast<const TNAMERecord *>(record.get()))
                    names.insert(Canonical(alias->hostName));
        if (names.size() == before)
            break;
    }
    const int size = typeCode == kTypeAaaa ? 16 : 4;
    QList<QHostAddress> addresses;
    for (const auto &record : result.records) {
        if (record->typeCode != typeCode || record->recordClass != 1 || record->data.size() != size ||
            !names.contains(Canonical(record->name)))
            continue;
        const auto *bytes = reinterpret_cast<const quint8 *>(record->data.constData());
        QHostAddress address;
        if (size == 16)
            address.setAddress(bytes);
        else
            address.setAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 |
                               bytes[3]);
        if (!addresses.contains(address))
            addresses << address;
    }
    return addresses;
}

HostLookup LookUpHostAddresses(const QString &host, const QStringList &servers, int timeoutMs, quint16 port)
{
    QString lastFailure = QLatin1String(kTimedOut);
    for (const QString &server : servers) {
        const auto ask = [&](TQueryRecordTypes type, int typeCode) {
            DnsResolver resolver(port);
            resolver.setHost(NormalizeIP(server));
            resolver.setReceiveTimeout(timeoutMs);
            resolver.setQueryRecords({type});
            resolver.LookUp(host);
            return AddressesForName(resolver.queryResult(), host, typeCode);
        };
        // An answer to both questions decides, and so does any address: a
        // server may refuse A for a name it holds only an IPv6 address of.
        HostLookup found;
        bool answeredA = false, answeredAaaa = false;
        try {
            found.ipv4 = ask(qtA, kTypeA);
            answeredA = true;
        } catch (const DnsError &error) {
            // RCODE 3: the name does not exist; no other server is asked.
            if (error.message() == QLatin1String(kNameError))
                return {};
            lastFailure = error.message();
            // A silent server is not asked the second question.
            if (error.message() == QLatin1String(kTimedOut))
                continue;
        }
        try {
            found.ipv6 = ask(qtAAAA, kTypeAaaa);
            answeredAaaa = true;
        } catch (const DnsError &error) {
            lastFailure = error.message();
        }
        if ((answeredA && answeredAaaa) || !found.ipv4.isEmpty() || !found.ipv6.isEmpty())
            return found;
    }
    throw DnsError(lastFailure);
}

} // namespace qp
