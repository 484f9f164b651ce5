// The e-mail address argument of MAIL and RCPT. Pure function, any thread.
#include "smtpd/AddressParser.h"

namespace qp {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The tab counts as a control character here, so HoldsControl refuses tabs wherever the caller has
// not already dropped them.
bool IsControl(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
}

bool HoldsControl(QByteArrayView text)
{
    for (char c : text)
        if (IsControl(c))
            return true;
    return false;
}

// Only ASCII a to z change; every other byte, including those above 127, is copied as it is.
QByteArray UpperAscii(QByteArrayView text)
{
    QByteArray upper = text.toByteArray();
    for (char &c : upper)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return upper;
}

} // namespace

// Only spaces and tabs are removed, so CR and LF stay. An all-blank or empty text gives an empty
// result.
QByteArray TrimBlanks(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin]))
        ++begin;
    while (end > begin && IsBlank(text[end - 1]))
        --end;
    return text.sliced(begin, end - begin).toByteArray();
}

namespace {

bool IsAsciiAlnum(char c)
{
    // OR-ing with 0x20 maps A to Z onto a to z. No other byte lands in that range, so the test is
    // exact for ASCII letters.
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// keyword[=value]: the keyword letters, digits and "-", starting with one of
// the first two; the value without control characters.
bool IsParameter(QByteArrayView word)
{
    // The keyword ends at the first "=", and the value may hold more "=". "SIZE=10" passes, while
    // "=10" fails on its empty keyword.
    const qsizetype equals = word.indexOf('=');
    const QByteArrayView keyword = equals < 0 ? word : word.first(equals);
    if (keyword.isEmpty() || !IsAsciiAlnum(keyword[0]) || HoldsControl(word))
        return false;
    for (const char c : keyword)
        if (c != '-' && !IsAsciiAlnum(c))
            return false;
    return true;
}

QByteArrayList Words(QByteArrayView text)
{
    QByteArrayList words;
    // Tabs become blanks before the split, and the empty pieces left by runs of blanks are
    // dropped.
    for (const QByteArray &word : text.toByteArray().replace('\t', ' ').split(' '))
        if (!word.isEmpty())
            words.append(word);
    return words;
}

} // namespace

AddressAndParameters SplitParameters(QByteArrayView argument)
{
    // In bracket form the address keeps everything up to the first ">" after the first "<". "Ann
    // <a@b> SIZE=10" gives "Ann <a@b>" and ["SIZE=10"].
    const qsizetype open = argument.indexOf('<');
    if (open >= 0) {
        const qsizetype close = argument.indexOf('>', open + 1);
        if (close < 0)
            return {argument, {}};
        return {argument.first(close + 1), Words(argument.sliced(close + 1))};
    }
    // Only a space starts the parameters. One word that fails IsParameter keeps the whole argument
    // as the address.
    const qsizetype blank = argument.indexOf(' ');
    if (blank < 0)
        return {argument, {}};
    const QByteArrayList words = Words(argument.sliced(blank + 1));
    for (const QByteArray &word : words)
        if (!IsParameter(word))
            return {argument, {}};
    return {argument.first(blank), words};
}

std::optional<ParsedAddress> ParseAddress(QByteArrayView argument)
{
    const qsizetype open = argument.indexOf('<');
    // Inner blanks are kept in this form, and the address and text form are identical.
    if (open < 0) {
        // The bare form: the whole argument is the address.
        if (HoldsControl(argument))
            return std::nullopt;
        return ParsedAddress{argument.toByteArray(), argument.toByteArray()};
    }
    const qsizetype close = argument.indexOf('>', open + 1);
    if (close < 0)
        return std::nullopt;

    QByteArray address;
    // "< a@b >" gives "a@b", and "<>" gives an empty address.
    for (char c : argument.sliced(open + 1, close - open - 1)) {
        if (IsBlank(c))
            continue;
        if (IsControl(c) || c == '<')
            return std::nullopt;
        address += c;
    }
    // Whatever follows ">" (ESMTP parameters a client sends anyway) is ignored,
    // but it must not smuggle control characters either.
    const QByteArray name = TrimBlanks(argument.first(open));
    if (HoldsControl(name) || HoldsControl(argument.sliced(close + 1)))
        return std::nullopt;

    // When the name differs from the upper-cased address, the text form becomes "name <address>".
    // "Ann <ann@x>" gives the address "ann@x" and the text form "Ann <ann@x>".
    if (name.isEmpty() || name == UpperAscii(address))
        return ParsedAddress{address, address};
    return ParsedAddress{address, name + " <" + address + '>'};
}

} // namespace qp
