// The spool file format "Type 1.01": names in the queue directory and the
// header block that opens every file, and the one safe way to open a queue
// file for reading. Any thread.
#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QFile>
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

// Opens file (its fileName() set, not open) read-only, only when it is a
// regular file: a symlink is not followed and a FIFO or device never blocks
// or streams without end (O_NOFOLLOW | O_NONBLOCK, then fstat). False with
// *error holding the reason otherwise; callers treat it like a malformed file.
bool OpenQueueFile(QFile &file, QString *error = nullptr);

} // namespace qp
