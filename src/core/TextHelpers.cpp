// Stateless text and address helpers.
#include "core/TextHelpers.h"
#include "core/Clock.h"
#include "core/Options.h"

namespace qp {

QString PadWithZeros(const QString &text, int width)
{
    QString s = text;
    // A text already as wide is returned unchanged; "7" at width 2 gives "07".
    while (s.size() < width)
        s.prepend(u'0');
    return s;
}

QString CurrentTimeText()
{
    const QTime t = Now().time();
    return PadWithZeros(QString::number(t.hour()), 2) + u':' + PadWithZeros(QString::number(t.minute()), 2)
        + u':' + PadWithZeros(QString::number(t.second()), 2);
}

QString CurrentDateText()
{
    const QDate d = Now().date();
    return PadWithZeros(QString::number(d.year()), 4) + u'/' + PadWithZeros(QString::number(d.month()), 2)
        + u'/' + PadWithZeros(QString::number(d.day()), 2);
}

bool IsAllDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

bool IsValidIP(const QString &text)
{
    // Only ASCII digits and dots pass, so signs, blanks and hexadecimal are refused before
    // splitting.
    for (const QChar c : text)
        if (c != u'.' && (c < u'0' || c > u'9'))
            return false;
    const QStringList fields = text.split(u'.');
    if (fields.size() != 4)
        return false;
    for (const QString &field : fields) {
        if (field.isEmpty())
            return false;
        // Leading zeros are allowed whatever their number: compare without them.
        qsizetype i = 0;
        // The last character is never skipped, so "000" keeps "0"; "0255" becomes "255" and
        // passes, "0256" becomes 256 and fails.
        while (i < field.size() - 1 && field[i] == u'0')
            ++i;
        const QString digits = field.mid(i);
        if (digits.size() > 3 || digits.toInt() > 255)
            return false;
    }
    return true;
}

QString NormalizeIP(const QString &text)
{
    if (!IsValidIP(text))
        return text;
    const auto bytes = IPToBytes(text);
    return QStringLiteral("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

std::array<std::uint8_t, 4> IPToBytes(const QString &text)
{
    std::array<std::uint8_t, 4> bytes{};
    int position = 1;
    for (int i = 0; i < 3; ++i)
        bytes[i] = static_cast<std::uint8_t>(NextToken(text, position, QStringLiteral(".")).toUInt() & 0xFF);
    bytes[3] = static_cast<std::uint8_t>((position > 0 ? text.mid(position - 1) : QString()).toUInt() & 0xFF);
    return bytes;
}

std::pair<QString, QString> SplitAtSlash(const QString &text)
{
    const qsizetype slash = text.indexOf(u'/');
    // Without a slash the whole text is the second part and the first is empty.
    if (slash < 0)
        return {QString(), text};
    return {text.left(slash), text.mid(slash + 1)};
}

bool IPInList(const QString &peer, const QStringList &entries)
{
    const auto p = IPToBytes(peer);
    for (const QString &entry : entries) {
        const auto [network, mask] = SplitAtSlash(entry);
        // An entry that is not "address/mask" of two dotted quads (a hand-edited
        // file) matches nothing rather than everything.
        if (!IsValidIP(network) || !IsValidIP(mask))
            continue;
        const auto n = IPToBytes(network);
        const auto m = IPToBytes(mask);
        bool match = true;
        for (int i = 0; i < 4; ++i)
            match = match && ((p[i] & m[i]) == (n[i] & m[i]));
        if (match)
            return true;
    }
    return false;
}

bool IPInAllowedList(const QString &peer)
{
    // A snapshot is taken at each call, so a change of options applies to the next check.
    const OptionsSnapshot options = CurrentOptions();
    return IPInList(peer, options->OthersIPMask);
}

QString NextToken(const QString &text, int &position, const QString &separator)
{
    const qsizetype from = position - 1;
    const qsizetype at = text.indexOf(separator, from);
    if (at < 0) {
        position = 0;
        return text.mid(from);
    }
    // position becomes the 1-based place just after a one-character separator: "a,b" from 1 gives
    // "a" and 3, then "b" and 0.
    position = static_cast<int>(at) + 2;
    return text.mid(from, at - from);
}

int CountOccurrences(const QString &text, const QString &needle)
{
    // An empty needle would match at every place, so it counts 0.
    if (needle.isEmpty())
        return 0;
    int count = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (qsizetype at = text.indexOf(needle); at >= 0; at = text.indexOf(needle, at + 1))
        ++count;
    return count;
}

QString UnescapeLineBreaks(const QString &text)
{
    QString s = text;
    // The four characters backslash, r, backslash, n become one CR.
    return s.replace(QStringLiteral("\\r\\n"), QStringLiteral("\r"));
}

QString EscapeEnye(const QString &text)
{
    QString s = text;
    return s.replace(QChar(0xF1), QStringLiteral("%F1"));
}

int LastCharPos(QChar character, const QString &text)
{
    // The position is 1-based, so a missing character gives 0.
    return static_cast<int>(text.lastIndexOf(character)) + 1;
}

QString DomainOf(const QString &address)
{
    const qsizetype at = address.indexOf(u'@');
    // Without "@" the whole text is taken as the domain.
    return at < 0 ? address : address.mid(at + 1);
}

QString EscapeForLog(const QString &text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // C0, DEL and C1 controls, and the line and paragraph separators some viewers break at.
        const bool escape = u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || u == 0x2028 || u == 0x2029 || u == u'\\';
        if (!escape) {
            out += c;
            continue;
        }
        out += u > 0xFF ? QStringLiteral("\\u") : QStringLiteral("\\x");
        for (int shift = u > 0xFF ? 12 : 4; shift >= 0; shift -= 4)
            out += QLatin1Char(kHex[(u >> shift) & 0xF]);
    }
    return out;
}

QString ReplyForLog(const QString &reply)
{
    QString text = reply;
    // The final CR LF is chopped first so no trailing blank remains: "250-a\r\n250 b\r\n" gives
    // "250-a 250 b".
    if (text.endsWith(QLatin1String("\r\n")))
        text.chop(2);
    return EscapeForLog(text.replace(QLatin1String("\r\n"), QLatin1String(" ")));
}

} // namespace qp
