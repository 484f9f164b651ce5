// Windows-1252, the 8-bit code page of the settings, language and log files.
// Qt 6 has no codec for it; this is the one hand-written codec of the program.
#pragma once
#include <QByteArray>
#include <QString>

namespace qp {

QString fromCp1252(const QByteArray &bytes);
// Characters without a Windows-1252 byte become "?".
QByteArray toCp1252(const QString &text);

} // namespace qp
