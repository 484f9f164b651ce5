// The session handlers of the running program: the relay rule, the checks and
// the spooler, behind the session's handler interface. One per connection, on
// its thread; it finds the connection's local user when a recipient first
// needs it, and remembers a failed spooling for the connection's reply.
#pragma once
#include "smtpd/LocalPeer.h"
#include "smtpd/SmtpSession.h"

namespace qp {

class ReceptionHandlers : public SessionHandlers {
public:
    explicit ReceptionHandlers(LocalPeer localPeer) : m_localPeer(localPeer) {}
    // The local user behind these ends is looked up only when the identity
    // rule applies, so a relay without a login pays nothing for it.
    explicit ReceptionHandlers(const ConnectionEnds &ends) : m_ends(ends) {}

    bool checkUser(const QByteArray &user, const QByteArray &password) override;
    bool commandMail(const QByteArray &address) override;
    RcptVerdict commandRcpt(const QByteArray &address, const QString &peer, const QString &local) override;
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const SpoolEnvelope &envelope,
                    const QString &peer, const QString &local) override;

    // True once after receiveRaw failed (and logged why): the client is owed a 451.
    bool takeSpoolFailure();

    static constexpr char kSpoolFailureReply[] = "451 Requested action aborted: local error in processing\r\n";

private:
    const LocalPeer &localPeer();

    ConnectionEnds m_ends;
    std::optional<LocalPeer> m_localPeer;
    bool m_identityRefusalLogged = false;  // once per session
    bool m_spoolFailed = false;
};

} // namespace qp
