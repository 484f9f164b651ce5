// Token endpoint and device endpoint replies from a hostile authorization
// server: whatever the bytes, a token taken is printable ASCII and bounded.
#include "oauth/TokenReply.h"
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const qp::TokenReply reply = qp::ParseTokenReply(bytes);
    for (const QByteArray &token : {reply.accessToken, reply.refreshToken})
        for (char c : token)
            if (c <= 0x20 || c >= 0x7f)
                std::abort();
    if (reply.accessToken.size() > qp::kMaxTokenBytes)
        std::abort();
    const qp::DeviceReply device = qp::ParseDeviceReply(bytes);
    if (device.ok && (device.interval < 1 || device.deviceCode.isEmpty()))
        std::abort();
    return 0;
}
