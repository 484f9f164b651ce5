// The session handlers of the running program. Connection threads.
#include "smtpd/ReceptionHandlers.h"
#include "smtpd/RelayPolicy.h"
#include "smtpd/Spooler.h"

namespace qp {

bool ReceptionHandlers::checkUser(const QByteArray &user, const QByteArray &password)
{
    return myServerCheckUser(user, password);
}

bool ReceptionHandlers::commandMail(const QByteArray &address)
{
    return myServerCommandMAIL(address);
}

RcptVerdict ReceptionHandlers::commandRcpt(const QByteArray &address, const QString &peer,
                                           const QString &local)
{
    return myServerCommandRCPT(address, peer, local);
}

void ReceptionHandlers::receiveRaw(QIODevice &message, QByteArrayList &rcptList, const QString &peer,
                                   const QString &local)
{
    myServerReceiveRaw(message, rcptList, peer, local);
}

} // namespace qp
