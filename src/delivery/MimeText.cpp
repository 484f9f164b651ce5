// MIME helpers for returned-mail notices.
#include "delivery/MimeText.h"
#include "core/Cp1252.h"
#include <algorithm>
#include <cstdlib>

namespace qp {
namespace {

constexpr qsizetype kMaxEncodedWord = 75;
constexpr qsizetype kMaxLine = 78;
constexpr qsizetype kMaxEncodedLine = 76;

bool IsPrintableAscii(QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; }

// Characters safe in a Q-encoded word wherever it stands (RFC 2047 section 5).
bool IsQSafe(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!'
        || c == '*' || c == '+' || c == '-' || c == '/';
}

} // namespace

QByteArray EncodeHeaderValue(const QString &value)
{
    bool plain = true, latin1 = true;
    for (const QChar c : value) {
        plain = plain && IsPrintableAscii(c);
        latin1 = latin1 && c.unicode() <= 0xFF;
    }
    if (plain)
        return value.toLatin1();
    const QByteArray bytes = latin1 ? value.toLatin1() : toCp1252(value);
    const QByteArray prefix = latin1 ? "=?ISO-8859-1?Q?" : "=?windows-1252?Q?";
    // The fixed parts take 15 characters for "=?ISO-8859-1?Q?" and 17 for "=?windows-1252?Q?",
    // plus 2 for "?=", leaving 58 or 56 characters of encoded text per word.
    const qsizetype room = kMaxEncodedWord - prefix.size() - 2;
    QByteArray out, word;
    auto flush = [&] {
        if (!out.isEmpty())
            out += ' ';
        out += prefix + word + "?=";
        word.clear();
    };
    // Each byte becomes one piece that is never split across words: a blank becomes "_", a safe
    // character stays, anything else "=XX" in upper-case hex, so 0xE9 becomes "=E9".
    for (const char c : bytes) {
        QByteArray piece;
        if (c == ' ')
            piece = "_";
        else if (IsQSafe(c))
            piece = QByteArray(1, c);
        else
            piece = '=' + QByteArray(1, c).toHex().toUpper();
        if (word.size() + piece.size() > room)
            flush();
        word += piece;
    }
    if (!word.isEmpty())
        flush();
    return out;
}

QByteArray HeaderLine(const char *name, const QString &value)
{
    if (value.isEmpty())
        return QByteArray();
    return QByteArray(name) + ": " + EncodeHeaderValue(value);
}

QList<QByteArray> FoldHeaderLine(const QByteArray &line)
{
    QList<QByteArray> out;
    QByteArray rest = line;
    // A line that holds encoded words stays within 76 characters (RFC 2047).
    const qsizetype maxLine = line.contains("=?") ? kMaxEncodedLine : kMaxLine;
    // Never fold inside the header name; right after its colon only before an
    // encoded word, and only when nothing later fits.
    qsizetype minPos = std::max<qsizetype>(rest.indexOf(':') + (maxLine == kMaxEncodedLine ? 1 : 2), 2);
    // minPos keeps the blank after the colon out of reach on plain lines (colon + 2) but allows it
    // before an encoded word (colon + 1); after a fold it is 2, so a continuation line holds more
    // than its leading blank and rest always shrinks.
    while (rest.size() > maxLine) {
        qsizetype cut = -1;
        // Searching back from the limit takes the last break that fits; a cut at a blank leaves
        // the blank to start the next line, and a cut after a comma needs something after the
        // comma.
        for (qsizetype i = std::min(maxLine, rest.size() - 1); i >= minPos && cut < 0; --i) {
            if (rest[i] == ' ' || rest[i] == '\t')
                cut = i;
            else if (rest[i] == ',' && i + 1 < rest.size())
                cut = i + 1;
        }
        // When nothing fits, the first break past the limit is taken, giving an over-long line
        // rather than none; with no break at all the rest stays one line.
        for (qsizetype i = maxLine + 1; i < rest.size() && cut < 0; ++i) {
            if (rest[i] == ' ' || rest[i] == '\t')
                cut = i;
            else if (rest[i] == ',' && i + 1 < rest.size())
                cut = i + 1;
        }
        if (cut < 0)
            break;
        out.append(rest.left(cut));
        rest = rest.mid(cut);
        if (!rest.startsWith(' ') && !rest.startsWith('\t'))
            rest.prepend(' ');
        minPos = 2;
    }
    out.append(rest);
    return out;
}

QByteArray MailDate(const QDateTime &localTime)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    // offsetFromUtc is in seconds: 3600 gives "+0100", and -16200 gives 270 minutes and "-0430".
    // Fixed English names keep the date independent of the locale; dayOfWeek 1 is Monday.
    const int offset = localTime.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return QStringLiteral("%1, %2 %3 %4 %5 %6%7%8")
        .arg(QLatin1String(days[date.dayOfWeek() - 1]))
        .arg(date.day())
        .arg(QLatin1String(months[date.month() - 1]))
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(time.toString(QStringLiteral("HH:mm:ss")))
        .arg(offset >= 0 ? QLatin1Char('+') : QLatin1Char('-'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
        .toLatin1();
}

QByteArray Base64Lines(const QByteArray &bytes)
{
    QByteArray out;
    out.reserve(bytes.size() / 57 * 78 + 80);
    Base64Writer writer([&out](const QByteArray &lines) {
        out += lines;
        return true;
    });
    writer.add(bytes);
    writer.finish();
    return out;
}

bool Base64Writer::flush(qsizetype upTo)
{
    QByteArray lines;
    lines.reserve(upTo / 57 * 78 + 80);
    // Each 57-byte slice becomes a 76-character line plus CR LF; only the last slice can be
    // shorter, as when finish() passes a remainder: upTo 120 gives slices of 57, 57 and 6.
    for (qsizetype i = 0; i < upTo; i += 57)
        lines += QByteArrayView(m_pending).sliced(i, std::min<qsizetype>(57, upTo - i)).toByteArray().toBase64() + "\r\n";
    m_pending.remove(0, upTo);
    return lines.isEmpty() || m_sink(lines);
}

bool Base64Writer::add(QByteArrayView bytes)
{
    m_pending.append(bytes);
    // Batches of 1,152 lines (64 KB of input) keep the sink's calls few.
    constexpr qsizetype batch = 57 * 1152;
    if (m_pending.size() < batch)
        return true;
    // Only whole 57-byte groups are flushed: with 65,700 bytes pending, 65,664 go out and 36 wait.
    return flush(m_pending.size() / 57 * 57);
}

bool Base64Writer::finish() { return flush(m_pending.size()); }

QByteArray StuffLeadingDots(const QByteArray &text)
{
    QByteArray out;
    out.reserve(text.size() + 4);
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A line starts at the first byte, after LF, or after a CR not followed by LF; in
        // "a\r\n.b" the dot follows the LF and is doubled, while the LF itself is no line start.
        const bool lineStart = i == 0 || text[i - 1] == '\n' || (text[i - 1] == '\r' && text[i] != '\n');
        if (lineStart && text[i] == '.')
            out += '.';
        out += text[i];
    }
    return out;
}

} // namespace qp
