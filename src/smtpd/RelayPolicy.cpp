// The relay rule and the sender and user checks. Connection threads; reads
// ListenerStartedWithOthers (fixed since start-up) and the OthersIPMask snapshot.
#include "smtpd/RelayPolicy.h"
#include "core/ActivityLog.h"
#include "core/Cp1252.h"
#include "core/Desktop.h"
#include "core/RunState.h"
#include "core/TextHelpers.h"
#include "i18n/Translate.h"

namespace qp {

bool myServerCheckUser(const QByteArray &, const QByteArray &)
{
    return false;
}

bool myServerCommandMAIL(const QByteArray &address)
{
    AddLogLine(Format(texts::Log003, {EscapeForLog(fromCp1252(address))}));
    return true;
}

bool RelayAllowed(const QString &peer, const QString &local)
{
    return !ListenerStartedWithOthers.load() || local == QLatin1String("127.0.0.1") || local == QLatin1String("::1")
           || IPInAllowedList(peer);
}

RcptVerdict myServerCommandRCPT(const QByteArray &address, const QString &peer, const QString &local)
{
    if (!RelayAllowed(peer, local)) {
        AddLogLine(Text(texts::Log022) + QLatin1Char(' ') + peer);
        return {false, "550 Relay not accepted"};
    }
    TheDesktop().markBusy();
    AddLogLine(Format(texts::Log002, {EscapeForLog(fromCp1252(address))}));
    return {true, {}};
}

} // namespace qp
