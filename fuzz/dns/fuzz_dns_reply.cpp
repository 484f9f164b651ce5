// libFuzzer target for the DNS reply reader: arbitrary bytes as a received
// datagram, and a name decoded from an arbitrary position. Single-threaded.
#include "dns/DnsMessage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 65535) // a datagram holds at most 8192 bytes, a TCP reply 65535 (its 16-bit length)
        return 0;
    const QByteArray reply = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    // Take the reply's own ID so that most inputs get past the ID check.
    qp::TDNSHeader header;
    header.id = size >= 2 ? std::uint16_t((data[0] << 8) | data[1]) : 0;
    qp::TQueryResult result;
    try {
        qp::ReadReply(reply, header, 12, result);
        for (const auto &record : result.records)
            if (auto *mx = dynamic_cast<const qp::TMXRecord *>(record.get()))
                (void)mx->exchange.size();
    } catch (const qp::DnsError &) {
    }

    if (size > 0) {
        int position = data[size - 1] % int(size);
        try {
            qp::DecodeName(reply, int(size), position);
        } catch (const qp::DnsError &) {
        }
    }
    return 0;
}
