// Asks `ss` which process listens on a port; the reply is read as untrusted text.
#include "app/PortHolder.h"
#include <QList>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace qp {

QString PortHolderFromSs(const QByteArray &output, int port)
{
    // LISTEN 0 4096 0.0.0.0:25 0.0.0.0:* users:(("exim4",pid=812,fd=3))
    static const QRegularExpression users(QStringLiteral("users:\\(\\(\"([^\"]*)\",pid=(\\d+)"));
    const QString suffix = u':' + QString::number(port);
    for (const QByteArray &line : output.split('\n')) {
        const QStringList fields = QString::fromLatin1(line).split(u' ', Qt::SkipEmptyParts);
        if (fields.size() < 4 || !fields[3].endsWith(suffix))
            continue;
        const QRegularExpressionMatch match = users.match(QString::fromLatin1(line));
        if (!match.hasMatch())
            continue;
        QString name;
        // Only characters from 0x20 to 0x7e are kept. A name left empty by this moves the search
        // on to the next line.
        for (const QChar c : match.captured(1))
            if (c.unicode() >= 0x20 && c.unicode() < 0x7f)
                name += c;
        if (!name.isEmpty())
            return QStringLiteral("%1 (pid %2)").arg(name.left(40), match.captured(2));
    }
    return {};
}

QString PortHolder(int port)
{
    const QString ss = QStandardPaths::findExecutable(QStringLiteral("ss"));
    if (ss.isEmpty())
        return {};
    QProcess process;
    // The flags ask for listening TCP sockets with numeric ports, their processes and no header
    // line, and the filter limits them to the source port.
    process.start(ss, {QStringLiteral("-ltnpH"), QStringLiteral("sport = :%1").arg(port)});
    // After two seconds the process is killed, given one more second to end, and no holder is
    // reported.
    if (!process.waitForFinished(2000)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    // Only the first 64 KiB of the output are parsed.
    return PortHolderFromSs(process.readAllStandardOutput().left(1 << 16), port);
}

} // namespace qp
