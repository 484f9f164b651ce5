// The session handlers of the running program. Connection threads.
#include "smtpd/ReceptionHandlers.h"
#include "smtpd/RelayPolicy.h"
#include "smtpd/Spooler.h"
#include <QDir>
#include <QTemporaryFile>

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

std::unique_ptr<QIODevice> OpenTemporaryCapture()
{
    auto file = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/quickPost-data.XXXXXX"));
    if (!file->open())
        return nullptr;
    return file;
}

} // namespace qp
