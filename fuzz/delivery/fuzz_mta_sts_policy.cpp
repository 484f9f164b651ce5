// MTA-STS texts from a hostile web server and DNS: the input as a policy file
// (then every parsed pattern matched against a name taken from the input), and
// as TXT record data, joined and read for its id.
#include "delivery/MtaStsPolicy.h"
#include "dns/DnsRecords.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    if (const std::optional<qp::MtaStsPolicy> policy = qp::ParseMtaStsPolicy(bytes, &error)) {
        const QString name = QString::fromLatin1(bytes.left(64));
        for (const QString &pattern : policy->mx)
            (void)qp::MatchesMxPattern(name, pattern);
    }
    if (const std::optional<QByteArray> record = qp::JoinedTxt(bytes))
        (void)qp::MtaStsIdOf({*record, bytes});
    (void)qp::ParseTlsa(bytes);
    return 0;
}
