// Header rewriting for delivery.
#include "delivery/HeaderRewriter.h"
#include "core/Cp1252.h"

namespace qp {

// The host name is followed by exactly one blank.
QByteArray XServerLine() { return QByteArray("X-Server: ") + kXServerHostName + ' '; }

void RemoveHeader(QList<QByteArray> &headerLines, const QByteArray &name)
{
    // The prefix test is exact and case-sensitive: "x-mailer:" and "X-Mailer :" are not removed.
    const QByteArray start = name + ':';
    QList<QByteArray> kept;
    kept.reserve(headerLines.size());
    bool removing = false;
    for (const QByteArray &line : headerLines) {
        const bool continuation = line.startsWith(' ') || line.startsWith('\t');
        // The flag carries a removal across folded lines and is reset by the first line that is
        // not a continuation.
        if (line.startsWith(start) || (removing && continuation)) {
            removing = true;
            continue;
        }
        removing = false;
        kept.append(line);
    }
    headerLines.swap(kept);
}

void RewriteHeaders(QList<QByteArray> &headerLines, const TOpciones &options)
{
    // Removals come before additions, so an added line whose name is on the delete list survives.
    if (options.RemoveXMailer)
        RemoveHeader(headerLines, "X-Mailer");
    if (options.RemoveHeaders) {
        for (const QString &name : options.Headers2Delete)
            if (!name.isEmpty())
                RemoveHeader(headerLines, toCp1252(name));
    }
    if (options.AddHeaders) {
        // An empty line would end the header block on the wire.
        for (const QString &line : options.Headers2Add)
            if (!line.isEmpty())
                headerLines.append(toCp1252(line));
    }
    // The X-Server line is appended after the added lines and is never subject to removal.
    headerLines.append(XServerLine());
}

} // namespace qp
