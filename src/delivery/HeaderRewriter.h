// The header rewriting of delivery: X-Mailer and listed headers removed, listed
// lines added, the fixed "X-Server: " line last. Stateless; any thread.
#pragma once
#include "core/Options.h"
#include <QByteArray>
#include <QList>

namespace qp {

// The fixed host-name text after "X-Server: " (delivery and notices alike).
inline constexpr const char *kXServerHostName = "localhost";
QByteArray XServerLine();  // "X-Server: " + host name + one blank

// Removes every line that begins with name + ":" (case as written) and the
// lines right after a removed one that begin with a blank or a tab.
void RemoveHeader(QList<QByteArray> &headerLines, const QByteArray &name);
// The rewriting with the options in force; the X-Server line comes last.
void RewriteHeaders(QList<QByteArray> &headerLines, const TOpciones &options);

} // namespace qp
