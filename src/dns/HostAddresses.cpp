// A and AAAA lookups for exchanger names through the DNS servers in use.
// Worker thread of the sender job that asks.
#include "dns/HostAddresses.h"

#include "core/TextHelpers.h"
#include "dns/DnsMessage.h"
#include "dns/DnsRecords.h"
#include "dns/DnsResolver.h"


namespace qp {

namespace {

constexpr int kTypeA = 1;
constexpr int kTypeAaaa = 28;
const char *const kNameError = "DNS Server Reports Query Name Error";
const char *const kTimedOut = "TimedOut";

} // namespace

QList<QHostAddress> AddressesForName(const TQueryResult &result, const QString &name, int typeCode)
{
    const int size = typeCode == kTypeAaaa ? 16 : 4;
    QList<QHostAddress> addresses;
    for (const TResultRecord *record : RecordsForName(result, name, typeCode)) {
        if (record->data.size() != size)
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
