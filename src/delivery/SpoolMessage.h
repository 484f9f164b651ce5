// A spool file ("Type 1.01") read for delivery: recipients, marker, header
// lines, body range, From address. Owned by one sender job (worker thread).
#pragma once
#include "delivery/OutgoingMessage.h"
#include "queue/SpoolFile.h"
#include <QByteArray>
#include <QList>
#include <QString>

namespace qp {

// Older name of SpoolMarkerOriginal, still used by the spool-file fuzz target.
inline constexpr const char *kOriginalMarker = SpoolMarkerOriginal;

struct SpoolMessage {
    QByteArray data;                // the whole file
    QList<QByteArray> recipients;   // as written in the file, in file order
    QByteArray marker;
    bool isNotice = false;          // marker other than "Original"
    QList<QByteArray> headerLines;  // raw, continuation lines held as lines
    qsizetype bodyBegin = 0;        // body lines: [bodyBegin, bodyEnd) of data
    qsizetype bodyEnd = 0;
    QByteArray fromAddress;
};

enum class SpoolReadResult {
    Ok,
    WrongMagic,  // first line is not the magic line (or the file has no line)
    Malformed,   // a count that is no number, missing lines, no end mark
};

// Reads the header block and the message part up to its end mark ("." line).
SpoolReadResult ReadSpoolMessage(const QByteArray &data, SpoolMessage &out);

} // namespace qp
