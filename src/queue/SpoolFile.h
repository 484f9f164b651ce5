// The spool file format "Type 1.01": names in the queue directory and the
// header block that opens every file, and the one safe way to open a queue
// file for reading. Any thread.
#pragma once
#include <QByteArray>
#include <QByteArrayList>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <optional>

namespace qp {

inline constexpr char SpoolMagic[] = "## quickPost Server Mail File (Type 1.01) ##";
inline constexpr char SpoolMarkerOriginal[] = "Original"; // received over SMTP
inline constexpr char SpoolMarkerError[] = "Error";       // a returned-mail notice

// QueueDir() + n + ".dat".
QString SpoolFilePath(int n);

// The magic line, the recipient count, the recipients one per line and the
// marker line, each followed by CR LF. The message part follows it.
QByteArray SpoolHeaderBlock(const QByteArrayList &recipients, QByteArrayView marker);

// The client's envelope as an "Original" file keeps it: one line after the
// end mark and its empty line, where readers of the format find nothing they
// read. A file without the line (written before it existed) falls back to the
// From header for its sender.
struct SpoolEnvelope {
    QByteArray sender;     // the MAIL FROM address; empty: the null reverse path
    QByteArray body;       // "7BIT", "8BITMIME" or empty (not given)
    bool smtpUtf8 = false; // the client asked for SMTPUTF8 (RFC 6531)
};
inline constexpr char SpoolEnvelopeTag[] = "Envelope-From: <";
// "Envelope-From: <sender>[ BODY=x][ SMTPUTF8]" and CR LF.
QByteArray SpoolEnvelopeLine(const SpoolEnvelope &envelope);
// The line read back; nothing when it is not one (another line, or a sender
// that could reshape a command: a blank, a control character, "<" or ">").
std::optional<SpoolEnvelope> ParseSpoolEnvelopeLine(QByteArrayView line);
// An address that can stand between "<" and ">" of a command line as it is.
bool IsCommandSafeAddress(QByteArrayView address);

// Opens file (its fileName() set, not open) read-only, only when it is a
// regular file: a symlink is not followed and a FIFO or device never blocks
// or streams without end (O_NOFOLLOW | O_NONBLOCK, then fstat). False with
// *error holding the reason otherwise; callers treat it like a malformed file.
bool OpenQueueFile(QFile &file, QString *error = nullptr);

} // namespace qp
