// Reading a spool file for delivery.
#include "delivery/SpoolMessage.h"
#include "delivery/FromAddress.h"
#include "queue/SpoolFile.h"

namespace qp {
namespace {

bool HasEightBit(QByteArrayView line)
{
    for (const char c : line)
        if (static_cast<unsigned char>(c) > 127)
            return true;
    return false;
}

// What follows the end mark: its empty line, then the envelope line. Anything
// else is ignored, as readers of the format always did.
void ReadEnvelope(LineReader &lines, SpoolMessage &out)
{
    QByteArrayView line;
    for (int i = 0; i < 2 && lines.next(line); ++i) {
        if (auto envelope = ParseSpoolEnvelopeLine(line)) {
            out.envelope = std::move(envelope);
            return;
        }
    }
}

SpoolReadResult ReadLines(LineReader &lines, SpoolMessage &out)
{
    QByteArrayView line;
    if (!lines.next(line) || line != QByteArrayView(SpoolMagic))
        return SpoolReadResult::WrongMagic;

    if (!lines.next(line))
        return SpoolReadResult::Malformed;
    bool ok = false;
    const int count = line.toByteArray().toInt(&ok, 10);
    if (!ok || count < 1)
        return SpoolReadResult::Malformed;
    for (int i = 0; i < count; ++i) {
        if (!lines.next(line))
            return SpoolReadResult::Malformed;
        out.recipients.append(line.toByteArray());
    }
    if (!lines.next(line))
        return SpoolReadResult::Malformed;
    out.marker = line.toByteArray();
    out.isNotice = out.marker != SpoolMarkerOriginal;

    // Header lines end at the first empty line or at the end mark; the body runs
    // from there to the end mark. Whatever follows the end mark is not read.
    bool inHeader = true;
    qsizetype headerBytes = 0;
    for (;;) {
        const qint64 lineStart = lines.position();
        if (!lines.next(line))
            return SpoolReadResult::Malformed;  // no end mark: possibly cut short
        if (line == QByteArrayView(".")) {
            if (inHeader)
                out.bodyBegin = lineStart;
            out.bodyEnd = lineStart;
            break;
        }
        out.eightBit = out.eightBit || HasEightBit(line);
        if (inHeader) {
            if (line.isEmpty()) {
                inHeader = false;
                out.bodyBegin = lines.position();
            } else if (headerBytes + line.size() > kMaxHeaderBytes) {
                inHeader = false;
                out.bodyBegin = lineStart;
            } else {
                headerBytes += line.size();
                out.headerLines.append(line.toByteArray());
            }
        }
    }
    if (!out.isNotice)
        ReadEnvelope(lines, out);
    if (lines.failed())
        return SpoolReadResult::Malformed;
    out.fromAddress = FromAddressOf(out.headerLines, &out.fromRefused);
    return SpoolReadResult::Ok;
}

} // namespace

SpoolReadResult ReadSpoolMessage(const QByteArray &data, SpoolMessage &out)
{
    out = SpoolMessage();
    out.data = data;
    LineReader lines(data);
    return ReadLines(lines, out);
}

SpoolReadResult ReadSpoolMessage(QIODevice &file, SpoolMessage &out)
{
    out = SpoolMessage();
    if (!file.seek(0))
        return SpoolReadResult::Malformed;
    LineReader lines(&file, file.size());
    return ReadLines(lines, out);
}

bool OpenSpoolFile(QFile &file, QString *error) { return OpenQueueFile(file, error); }

} // namespace qp
