// The spool file format "Type 1.01": names in the queue directory and the
// header block that opens every file. Pure functions, any thread.
#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QString>

namespace qp {

inline constexpr char SpoolMagic[] = "## quickPost Server Mail File (Type 1.01) ##";
inline constexpr char SpoolMarkerOriginal[] = "Original"; // received over SMTP
inline constexpr char SpoolMarkerError[] = "Error";       // a returned-mail notice

// QueueDir() + n + ".dat".
QString SpoolFilePath(int n);

// The magic line, the recipient count, the recipients one per line and the
// marker line, each followed by CR LF. The message part follows it.
QByteArray SpoolHeaderBlock(const QByteArrayList &recipients, QByteArrayView marker);

} // namespace qp
