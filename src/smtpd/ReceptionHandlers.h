// The session handlers of the running program: the relay rule, the checks and
// the spooler, behind the session's handler interface. Stateless; one per
// connection, on its thread.
#pragma once
#include "smtpd/SmtpSession.h"

namespace qp {

class ReceptionHandlers : public SessionHandlers {
public:
    bool checkUser(const QByteArray &user, const QByteArray &password) override;
    bool commandMail(const QByteArray &address) override;
    RcptVerdict commandRcpt(const QByteArray &address, const QString &peer, const QString &local) override;
    void receiveRaw(QIODevice &message, QByteArrayList &rcptList, const QString &peer,
                    const QString &local) override;
};

} // namespace qp
