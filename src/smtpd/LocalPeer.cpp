// The owner of a connection's client socket, through NETLINK_SOCK_DIAG, and the
// gate for the user's identity. Connection threads; nothing shared but the
// request sequence counter.
#include "smtpd/LocalPeer.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qp {
namespace {

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address.
QHostAddress Plain(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

// The 16 bytes of inet_diag_sockid's address: an IPv4 address in the first four.
void PutAddress(const QHostAddress &address, __be32 out[4])
{
    std::memset(out, 0, 4 * sizeof(__be32));
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        out[0] = htonl(address.toIPv4Address());
        return;
    }
    const Q_IPV6ADDR v6 = address.toIPv6Address();
    std::memcpy(out, v6.c, 16);
}

QHostAddress TakeAddress(quint8 family, const __be32 in[4])
{
    if (family == AF_INET)
        return QHostAddress(ntohl(in[0]));
    Q_IPV6ADDR v6;
    std::memcpy(v6.c, in, 16);
    return Plain(QHostAddress(v6));
}

// The states in which the client's end of an accepted connection still belongs
// to its program. A TIME_WAIT entry names no owner (the kernel reports uid 0)
// and a LISTEN one is another socket: neither is the client.
bool ClientState(quint8 state)
{
    switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
        return true;
    default:
        return false;
    }
}

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

} // namespace

bool ReadConnectionEnds(int descriptor, ConnectionEnds *ends)
{
    const auto read = [descriptor](bool local, QHostAddress *address, quint16 *port) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        auto *raw = reinterpret_cast<sockaddr *>(&storage);
        if ((local ? ::getsockname(descriptor, raw, &length) : ::getpeername(descriptor, raw, &length)) != 0)
            return false;
        if (storage.ss_family == AF_INET)
            *port = ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
        else if (storage.ss_family == AF_INET6)
            *port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
        else
            return false;
        *address = Plain(QHostAddress(raw));
        return true;
    };
    return read(true, &ends->local, &ends->localPort) && read(false, &ends->peer, &ends->peerPort);
}

QByteArray SockDiagOwnerSource::request(const ConnectionEnds &ends, quint32 sequence)
{
    DiagRequest r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its exact ends; no dump
    r.header.nlmsg_seq = sequence;
    const bool v4 = Plain(ends.peer).protocol() == QAbstractSocket::IPv4Protocol;
    r.body.sdiag_family = v4 ? AF_INET : AF_INET6;
    r.body.sdiag_protocol = IPPROTO_TCP;
    r.body.idiag_states = ~0U;
    // The client's socket: its own end is our peer, its far end is us.
    r.body.id.idiag_sport = htons(ends.peerPort);
    r.body.id.idiag_dport = htons(ends.localPort);
    PutAddress(Plain(ends.peer), r.body.id.idiag_src);
    PutAddress(Plain(ends.local), r.body.id.idiag_dst);
    r.body.id.idiag_cookie[0] = r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return QByteArray(reinterpret_cast<const char *>(&r), sizeof r);
}

std::optional<uid_t> SockDiagOwnerSource::ownerInReply(QByteArrayView reply, const ConnectionEnds &ends,
                                                       quint32 sequence)
{
    qsizetype offset = 0;
    while (reply.size() - offset >= qsizetype(sizeof(nlmsghdr))) {
        nlmsghdr header;
        std::memcpy(&header, reply.data() + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > quint64(reply.size() - offset))
            return std::nullopt;
        const qsizetype next = offset + qsizetype(NLMSG_ALIGN(header.nlmsg_len));
        if (header.nlmsg_seq != sequence) {
            offset = next;
            continue;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::nullopt;  // an error (no such socket) or an answer of another kind
        inet_diag_msg message;
        std::memcpy(&message, reply.data() + offset + NLMSG_HDRLEN, sizeof message);
        if ((message.idiag_family != AF_INET && message.idiag_family != AF_INET6) || !ClientState(message.idiag_state)
            || ntohs(message.id.idiag_sport) != ends.peerPort || ntohs(message.id.idiag_dport) != ends.localPort
            || TakeAddress(message.idiag_family, message.id.idiag_src) != Plain(ends.peer)
            || TakeAddress(message.idiag_family, message.id.idiag_dst) != Plain(ends.local))
            return std::nullopt;
        return uid_t(message.idiag_uid);
    }
    return std::nullopt;
}

std::optional<uid_t> SockDiagOwnerSource::clientOwner(const ConnectionEnds &ends)
{
    static std::atomic<quint32> sequences{1};
    const quint32 sequence = sequences.fetch_add(1, std::memory_order_relaxed);
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    // The kernel answers while the request is sent; the limit only keeps a
    // connection thread from hanging on a kernel that does not.
    const timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const QByteArray bytes = request(ends, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> owner;
    if (::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<const sockaddr *>(&kernel),
                 sizeof kernel)
        == bytes.size()) {
        alignas(nlmsghdr) char buffer[4096];  // one message and its few attributes
        ssize_t got;
        do
            got = ::recv(fd, buffer, sizeof buffer, 0);
        while (got < 0 && errno == EINTR);
        if (got > 0)
            owner = ownerInReply(QByteArrayView(buffer, got), ends, sequence);
    }
    ::close(fd);
    return owner;
}

LocalPeer IdentifyLocalPeer(const ConnectionEnds &ends, SocketOwnerSource &source, uid_t ownUid)
{
    if (ends.peer.isNull() || ends.local.isNull())
        return {LocalPeer::Kind::Unknown, 0};
    const std::optional<uid_t> owner = source.clientOwner(ends);
    if (!owner)
        return {Plain(ends.peer).isLoopback() ? LocalPeer::Kind::Unknown : LocalPeer::Kind::Remote, 0};
    if (*owner == ownUid || *owner == 0)
        return {LocalPeer::Kind::Own, *owner};
    return {LocalPeer::Kind::Other, *owner};
}

LocalPeer IdentifyLocalPeer(const ConnectionEnds &ends)
{
    SockDiagOwnerSource kernel;
    return IdentifyLocalPeer(ends, kernel, ::geteuid());
}

bool IdentityRuleApplies(const TOpciones &options)
{
    return options.LocalUsers != QLatin1String("all") && UsesUserIdentity(options);
}

bool MayUseUserIdentity(const LocalPeer &peer, const TOpciones &options)
{
    if (!IdentityRuleApplies(options))
        return true;
    return peer.kind == LocalPeer::Kind::Remote || peer.kind == LocalPeer::Kind::Own;
}

QString IdentityRefusalLogLine(const LocalPeer &peer, const QString &peerAddress)
{
    if (peer.kind == LocalPeer::Kind::Other)
        return Format(texts::Log150, {QString::number(peer.uid)});
    return Format(texts::Log151, {peerAddress});
}

} // namespace qp
