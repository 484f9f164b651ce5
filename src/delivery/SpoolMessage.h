// A spool file ("Type 1.01") read for delivery: recipients, marker, header
// lines, body range, From address. Owned by one sender job (worker thread).
#pragma once
#include "delivery/OutgoingMessage.h"
#include "queue/SpoolFile.h"
#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <optional>

namespace qp {

// Older name of SpoolMarkerOriginal, still used by the spool-file fuzz target.
inline constexpr const char *kOriginalMarker = SpoolMarkerOriginal;

struct SpoolMessage {
    QByteArray data;                // the whole file when read from memory; empty from a file
    QList<QByteArray> recipients;   // as written in the file, in file order
    QByteArray marker;
    bool isNotice = false;          // marker other than "Original"
    QList<QByteArray> headerLines;  // raw, continuation lines held as lines
    qint64 bodyBegin = 0;           // body lines: [bodyBegin, bodyEnd) of the file
    qint64 bodyEnd = 0;
    QByteArray fromAddress;
    bool fromRefused = false;       // the From address could not be used: empty sender
    // The client's MAIL FROM and parameters, when the file keeps them.
    std::optional<SpoolEnvelope> envelope;
    bool eightBit = false;          // a header or body byte above 127

    // The envelope sender: the client's, or for a file without it the From address.
    const QByteArray &sender() const { return envelope ? envelope->sender : fromAddress; }
};

// The header lines a job keeps in memory: past this many bytes the rest of an
// endless header block is sent as the message's body.
inline constexpr qsizetype kMaxHeaderBytes = 1024 * 1024;

enum class SpoolReadResult {
    Ok,
    WrongMagic,  // first line is not the magic line (or the file has no line)
    Malformed,   // a count that is no number, missing lines, no end mark, a read error
};

// Reads the header block and the message part up to its end mark ("." line).
SpoolReadResult ReadSpoolMessage(const QByteArray &data, SpoolMessage &out);
// The same from an open file, read in blocks from its start; only the header
// lines are kept.
SpoolReadResult ReadSpoolMessage(QIODevice &file, SpoolMessage &out);

// Opens a spool file for reading: the one place delivery and notices open one.
// Only a regular file opens (see OpenQueueFile); *error says why not.
bool OpenSpoolFile(QFile &file, QString *error = nullptr);

} // namespace qp
