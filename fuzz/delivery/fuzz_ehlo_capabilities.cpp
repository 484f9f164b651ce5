// EHLO capability lines and AUTH challenges from a hostile exchanger: the input
// is split into reply lines as the client keeps them.
#include "delivery/EhloCapabilities.h"
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> lines = bytes.split('\n');
    const qp::EhloCapabilities caps = qp::EhloCapabilities::Parse(lines);
    (void)caps;
    for (const QByteArray &line : lines)
        (void)qp::AuthChallenge(line);
    return 0;
}
