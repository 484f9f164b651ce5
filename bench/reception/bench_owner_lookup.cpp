// What finding the local user behind a connection costs: the kernel lookup of
// the client's socket (found and not found) and the whole step a connection
// takes (its ends, then the lookup), on 127.0.0.1 and ::1.
// Usage: bench_owner_lookup [calls]. Prints one figure a line.
#include "smtpd/LocalPeer.h"
#include <QElapsedTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace qp;

namespace {

// The accepted end of a loopback connection; the client and listener stay open meanwhile.
struct Connection {
    // -1 marks a descriptor never opened; the destructor closes only those at 0 or above.
    int listener = -1, client = -1, accepted = -1;

    // The zeroed storage leaves port 0, so bind takes a free port; getsockname writes that port
    // back into the same address, which connect then uses. If any step fails, accepted stays -1.
    explicit Connection(bool v6)
    {
        sockaddr_storage storage{};
        // Starts at the family's own address size; getsockname may rewrite it before connect reads
        // it.
        socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&storage);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        auto *address = reinterpret_cast<sockaddr *>(&storage);
        listener = ::socket(storage.ss_family, SOCK_STREAM, 0);
        client = ::socket(storage.ss_family, SOCK_STREAM, 0);
        if (::bind(listener, address, length) == 0 && ::listen(listener, 1) == 0
            && ::getsockname(listener, address, &length) == 0 && ::connect(client, address, length) == 0)
            accepted = ::accept(listener, nullptr, nullptr);
    }
    ~Connection()
    {
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
};

// Counts calls that return true and prints the mean microseconds over all calls, failed ones
// included.
void Measure(const char *what, int calls, const std::function<bool()> &call)
{
    int right = 0;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < calls; ++i)
        right += call() ? 1 : 0;
    const double micros = double(timer.nsecsElapsed()) / 1000.0 / calls;
    std::printf("%-42s %8.2f us/call  (%d of %d as expected)\n", what, micros, right, calls);
}

} // namespace

int main(int argc, char *argv[])
{
    // At least 1, since atoi gives 0 on a non-number and Measure divides by calls.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    SockDiagOwnerSource kernel;
    for (const bool v6 : {false, true}) {
        const Connection connection(v6);
        ConnectionEnds ends;
        // A family whose loopback connection or ends cannot be had is reported and skipped.
        if (connection.accepted < 0 || !ReadConnectionEnds(connection.accepted, &ends)) {
            std::printf("%s: no loopback connection here\n", v6 ? "::1" : "127.0.0.1");
            continue;
        }
        // The peer port is set to the listener's own port, so the lookup is expected to return
        // nothing.
        ConnectionEnds missing = ends;
        missing.peerPort = ends.localPort;
        const QByteArray family = v6 ? "::1" : "127.0.0.1";
        // The client socket was opened by this process, so its owner should be the effective user
        // id.
        Measure((family + " lookup, found").constData(), calls,
                [&] { return kernel.clientOwner(ends) == ::geteuid(); });
        Measure((family + " lookup, not found").constData(), calls, [&] { return !kernel.clientOwner(missing); });
        // Reads the ends again on every call, so the figure covers both steps a new connection
        // takes.
        Measure((family + " ends and lookup (per connection)").constData(), calls, [&] {
            ConnectionEnds read;
            return ReadConnectionEnds(connection.accepted, &read)
                   && IdentifyLocalPeer(read).kind == LocalPeer::Kind::Own;
        });
    }
    return 0;
}
