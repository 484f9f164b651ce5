// Small stateless text and address helpers shared by every subsystem.
// Positions are 1-based, as everywhere in the program's texts.
#pragma once
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <utility>

namespace qp {

QString PadWithZeros(const QString &text, int width);
QString CurrentTimeText();  // hh:nn:ss
QString CurrentDateText();  // yyyy/mm/dd
bool IsAllDigits(const QString &text);
bool IsValidIP(const QString &text);
// A text IsValidIP accepts, in plain decimal ("010" is 10, as IsValidIP reads
// it, where a system resolver would read it as octal); any other text unchanged.
QString NormalizeIP(const QString &text);
std::array<std::uint8_t, 4> IPToBytes(const QString &text);
std::pair<QString, QString> SplitAtSlash(const QString &text);
// Against the OthersIPMask list in force now.
bool IPInAllowedList(const QString &peer);
bool IPInList(const QString &peer, const QStringList &entries);
// position: 1-based, kept by the caller; becomes 0 when the text is used up.
QString NextToken(const QString &text, int &position, const QString &separator);
int CountOccurrences(const QString &text, const QString &needle);
QString UnescapeLineBreaks(const QString &text);
QString EscapeEnye(const QString &text);
int LastCharPos(QChar character, const QString &text);
QString DomainOf(const QString &address);
// Outside text (a client's, a DNS reply's, an exchanger's) made safe for one log
// line: every control character, and "\\" itself, written as "\\xHH", so the
// text can neither start a line of its own nor pass for an escape.
QString EscapeForLog(const QString &text);
// A peer's reply (its lines, each ended by CR LF) as part of one log line: the
// lines joined by a blank, then escaped as above.
QString ReplyForLog(const QString &reply);

} // namespace qp
