// From address: unfolding, RFC 2047 decoding, mailbox extraction, safety check.
#include "delivery/FromAddress.h"

namespace qp {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

QByteArray DecodeQ(const QByteArray &text)
{
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The searches made in one value, kept across the positions tried: the start
// of a word's text only moves forward, so a search is repeated only once its
// answer lies behind that start, and decoding stays linear in the value's length.
struct WordSearch {
    qsizetype endMark = 0;  // first "?=" at or after the last text start; -1: none
    qsizetype blank = 0;    // first blank or tab likewise; the value's size: none
};

qsizetype NextBlank(const QByteArray &value, qsizetype from)
{
    while (from < value.size() && !IsBlank(value[from]))
        ++from;
    return from;
}

// One encoded word starting at pos ("=?charset?X?text?="): its decoded bytes
// and the position after it; false when there is none there.
bool DecodeWordAt(const QByteArray &value, qsizetype pos, QByteArray &decoded, qsizetype &after,
                  WordSearch &search)
{
    if (!QByteArrayView(value).sliced(pos).startsWith("=?"))
        return false;
    const qsizetype q1 = value.indexOf('?', pos + 2);
    if (q1 < 0 || q1 + 2 >= value.size() || value[q1 + 2] != '?')
        return false;
    const char encoding = char(value[q1 + 1] | 0x20);
    const qsizetype textBegin = q1 + 3;
    if (search.endMark >= 0 && search.endMark < textBegin)
        search.endMark = value.indexOf("?=", textBegin);
    if (search.blank < textBegin)
        search.blank = NextBlank(value, textBegin);
    const qsizetype end = search.endMark;
    if (end < 0 || (encoding != 'b' && encoding != 'q'))
        return false;
    if (search.blank < end)  // the text holds a blank or a tab
        return false;
    const QByteArray text = value.mid(textBegin, end - textBegin);
    if (encoding == 'b') {
        const auto result = QByteArray::fromBase64Encoding(text);
        if (!result)
            return false;
        decoded = result.decoded;
    } else {
        decoded = DecodeQ(text);
    }
    after = end + 2;
    return true;
}

// The value without its comments in parentheses; quoted strings stay whole,
// with their quotes.
QByteArray RemoveComments(const QByteArray &value)
{
    QByteArray out;
    int depth = 0;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            out += c;
            if (c == '\\' && i + 1 < value.size())
                out += value[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"' && depth == 0) {
            quoted = true;
            out += c;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '\\' && depth > 0) {
            ++i;
        } else if (depth == 0) {
            out += c;
        }
    }
    return out;
}

// A mailbox without angle brackets: the last word (blanks outside quotes part
// words) that holds an "@", so that a display name written before a bare
// address is passed over; a quoted local part ("john doe"@x) is one word.
QByteArray BareAddress(const QByteArray &mailbox)
{
    const QByteArray text = RemoveComments(mailbox).trimmed();
    // A value with a control character is refused whole, never picked apart.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) < ' ' && !IsBlank(c)) || c == 0x7F)
            return text;
    QList<QByteArray> words{QByteArray()};
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!quoted && IsBlank(c)) {
            if (!words.last().isEmpty())
                words.append(QByteArray());
            continue;
        }
        words.last() += c;
        if (quoted && c == '\\' && i + 1 < text.size())
            words.last() += text[++i];
        else if (c == '"')
            quoted = !quoted;
    }
    if (words.size() > 1)
        for (qsizetype i = words.size() - 1; i >= 0; --i)
            if (words[i].contains('@'))
                return words[i];
    return text;
}

// Up to the first comma outside quotes, parentheses and angle brackets.
QByteArray FirstMailbox(const QByteArray &value)
{
    int depth = 0;
    bool quoted = false, angled = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (c == '<' && depth == 0) {
            angled = true;
        } else if (c == '>' && depth == 0) {
            angled = false;
        } else if (c == ',' && depth == 0 && !angled) {
            return value.left(i);
        }
    }
    return value;
}

} // namespace

QByteArray DecodeEncodedWords(const QByteArray &value)
{
    QByteArray out;
    qsizetype pos = 0;
    bool lastWasWord = false;
    QByteArray pendingSpace;
    WordSearch search;
    while (pos < value.size()) {
        QByteArray decoded;
        qsizetype after = 0;
        if (DecodeWordAt(value, pos, decoded, after, search)) {
            if (!lastWasWord)
                out += pendingSpace;
            pendingSpace.clear();
            out += decoded;
            pos = after;
            lastWasWord = true;
            continue;
        }
        if (IsBlank(value[pos]) || value[pos] == '\r' || value[pos] == '\n') {
            pendingSpace += value[pos++];
            continue;
        }
        out += pendingSpace;
        pendingSpace.clear();
        out += value[pos++];
        lastWasWord = false;
    }
    return out + pendingSpace;
}

QByteArray MailboxAddress(const QByteArray &value)
{
    const QByteArray mailbox = FirstMailbox(value);
    const qsizetype open = mailbox.indexOf('<');
    if (open >= 0) {
        const qsizetype close = mailbox.indexOf('>', open + 1);
        return mailbox.mid(open + 1, close < 0 ? -1 : close - open - 1).trimmed();
    }
    return BareAddress(mailbox);
}

QByteArray SafeSenderAddress(const QByteArray &address)
{
    for (const char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7F || c == '<' || c == '>')
            return QByteArray();
    }
    return address;
}

QByteArray FromAddressOf(const QList<QByteArray> &headerLines, bool *refused)
{
    if (refused)
        *refused = false;
    for (qsizetype i = 0; i < headerLines.size(); ++i) {
        const QByteArray &line = headerLines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.startsWith(' ') || line.startsWith('\t') || line.left(colon).trimmed().compare("From", Qt::CaseInsensitive) != 0)
            continue;
        QByteArray value = line.mid(colon + 1).trimmed();
        for (qsizetype j = i + 1; j < headerLines.size() && !headerLines[j].isEmpty() && IsBlank(headerLines[j][0]); ++j)
            value += ' ' + headerLines[j].trimmed();
        const QByteArray address = MailboxAddress(DecodeEncodedWords(value));
        const QByteArray safe = SafeSenderAddress(address);
        if (refused)
            *refused = safe.isEmpty() && !address.isEmpty();
        return safe;
    }
    return QByteArray();
}

} // namespace qp
