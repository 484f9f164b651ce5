// The spool file format "Type 1.01": names and the header block. Any thread.
#include "queue/SpoolFile.h"
#include "queue/QueueFiles.h"
#include "core/SafeFile.h"

namespace qp {

QString SpoolFilePath(int n)
{
    return QueueDir() + QString::number(n) + QStringLiteral(".dat");
}

QByteArray SpoolHeaderBlock(const QByteArrayList &recipients, QByteArrayView marker)
{
    QByteArray block = QByteArray(SpoolMagic) + "\r\n";
    block += QByteArray::number(recipients.size()) + "\r\n";
    for (const QByteArray &recipient : recipients)
        block += recipient + "\r\n";
    block += marker.toByteArray() + "\r\n";
    return block;
}

bool OpenQueueFile(QFile &file, QString *error)
{
    return OpenRegularFile(file, QIODevice::ReadOnly, error);
}

} // namespace qp
