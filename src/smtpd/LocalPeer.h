// Who is at the other end of an SMTP connection: another host, or a program of
// a local user, found by the user that owns the client's socket (looked up by
// the connection's exact addresses and ports). Found at most once per
// connection, on the connection's thread, and kept with its session.
#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QHostAddress>
#include <optional>
#include <sys/types.h>

namespace qp {

struct TOpciones;

// One TCP connection as this relay sees it.
struct ConnectionEnds {
    QHostAddress local;
    quint16 localPort = 0;
    QHostAddress peer;
    quint16 peerPort = 0;
};

// The ends of a connected socket; false when the socket cannot say.
bool ReadConnectionEnds(int descriptor, ConnectionEnds *ends);

// Finds the user owning the client's end of a connection (the seam of the tests).
class SocketOwnerSource {
public:
    virtual ~SocketOwnerSource() = default;
    // The owner's uid; none when no live socket of this machine is that client.
    virtual std::optional<uid_t> clientOwner(const ConnectionEnds &ends) = 0;
};

// The kernel's socket table through NETLINK_SOCK_DIAG: one exact request per
// lookup, on a netlink socket opened for it and closed at once.
class SockDiagOwnerSource final : public SocketOwnerSource {
public:
    std::optional<uid_t> clientOwner(const ConnectionEnds &ends) override;

    // The request for the client's socket and the reading of the kernel's answer.
    static QByteArray request(const ConnectionEnds &ends, quint32 sequence);
    static std::optional<uid_t> ownerInReply(QByteArrayView reply, const ConnectionEnds &ends, quint32 sequence);
};

struct LocalPeer {
    enum class Kind {
        Remote,  // another host: the relay rule alone decides
        Own,     // the relay's own user, or root
        Other,   // another local user
        Unknown  // from a loopback address, but its owner could not be found
    };
    Kind kind = Kind::Unknown;
    uid_t uid = 0;  // Own and Other: the owner
};

// A loopback client whose owner is not found is Unknown; a client from another
// address is a local user's when its socket is on this machine, otherwise Remote.
LocalPeer IdentifyLocalPeer(const ConnectionEnds &ends, SocketOwnerSource &source, uid_t ownUid);
// The same with the kernel's socket table and this process's user.
LocalPeer IdentifyLocalPeer(const ConnectionEnds &ends);

// True when the settings put the user's identity at stake for local sessions:
// something speaks for the user and LocalUsers is not "all".
bool IdentityRuleApplies(const TOpciones &options);
// The one gate for everything that carries the user's identity: false for a
// session of another (or an unknown) local user while LocalUsers is "own".
bool MayUseUserIdentity(const LocalPeer &peer, const TOpciones &options);
// The log line of a refused session: the local uid, or the peer address when
// the owner is unknown.
QString IdentityRefusalLogLine(const LocalPeer &peer, const QString &peerAddress);

inline constexpr char kIdentityRefusalReply[] = "550 5.7.1 Relaying through this user's account is not allowed";

} // namespace qp
