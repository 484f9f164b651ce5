// The session handlers of the running program. Connection threads.
#include "smtpd/ReceptionHandlers.h"
#include "core/ActivityLog.h"
#include "core/Options.h"
#include "i18n/Translate.h"
#include "smtpd/RelayPolicy.h"
#include "smtpd/Spooler.h"
#include <exception>
#include <utility>

namespace qp {

bool ReceptionHandlers::checkUser(const QByteArray &user, const QByteArray &password)
{
    return myServerCheckUser(user, password);
}

bool ReceptionHandlers::commandMail(const QByteArray &address)
{
    return myServerCommandMAIL(address);
}

// The relay rule first; a recipient it allows is refused still when another
// local user's session would go out with the user's identity.
RcptVerdict ReceptionHandlers::commandRcpt(const QByteArray &address, const QString &peer,
                                           const QString &local)
{
    const OptionsSnapshot options = CurrentOptions();
    if (RelayAllowed(peer, local) && IdentityRuleApplies(*options) && !MayUseUserIdentity(localPeer(), *options)) {
        if (!std::exchange(m_identityRefusalLogged, true))
            AddLogLine(IdentityRefusalLogLine(localPeer(), peer));
        return {false, kIdentityRefusalReply};
    }
    return myServerCommandRCPT(address, peer, local);
}

const LocalPeer &ReceptionHandlers::localPeer()
{
    if (!m_localPeer)
        m_localPeer = IdentifyLocalPeer(m_ends);
    return *m_localPeer;
}

void ReceptionHandlers::receiveRaw(QIODevice &message, QByteArrayList &rcptList, const SpoolEnvelope &envelope,
                                   const QString &peer, const QString &local)
{
    try {
        myServerReceiveRaw(message, rcptList, peer, local, &envelope);
    } catch (const std::exception &error) {
        // Nothing of the message stays in the queue: the client must send it again.
        AddLogLine(Format(texts::Log025, {QString::fromLocal8Bit(error.what())}));
        m_spoolFailed = true;
        throw;
    }
}

bool ReceptionHandlers::takeSpoolFailure()
{
    return std::exchange(m_spoolFailed, false);
}

} // namespace qp
