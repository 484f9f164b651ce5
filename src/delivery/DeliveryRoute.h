// Where a spool file goes and how the client speaks on the way: the smarthost
// (every message to one submission server, TLS verified, with a login) when
// the settings name one, otherwise the recipient domain's MX hosts with TLS as
// TLSMode says. Read on the sender job's worker thread from an options snapshot.
#pragma once
#include "core/Options.h"
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qp {

class SmtpClient;
class SmtpTransport;

// True, with the one exchanger, when a smarthost is set.
bool SmartHostRoute(const TOpciones &options, QStringList &exchangers);
// The client's port, TLS policy and login for the route; TLS events go to log.
void ConfigureRoute(SmtpClient &client, const TOpciones &options,
                    const std::function<void(const QString &)> &log);

// The settings dialog's "Test": connects to the smarthost as a delivery would,
// logs in and says goodbye. Blocks up to the time limits: run it off the UI
// thread. True, or false with the failure text. An empty transport: the real socket.
// A password typed in the dialog and not stored yet is used instead of the stored one.
bool TestSmartHost(const TOpciones &options, std::unique_ptr<SmtpTransport> transport, QString &failure,
                   const std::optional<QString> &typedPassword = std::nullopt);

} // namespace qp
