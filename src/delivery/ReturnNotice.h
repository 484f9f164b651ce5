// Returned-mail notices: an undeliverable spool file becomes a MIME notice to
// its sender, with the message attached, under a new spool number. Runs on the
// sender job's worker thread, before the job gives its slot back.
#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <functional>

namespace qp {

inline constexpr const char *kNoticeBoundary = "=_NextPart_2rfkindysadvnqw3nerasdf";
inline constexpr const char *kVersionText = "0.9.77c";

class LineReader;
// Takes blocks of bytes; false stops the copy.
using ChunkSink = std::function<bool(const QByteArray &chunk)>;

// The attachment: the spool file's message part without the header block, the
// end mark and what follows it, and the Received headers; CR LF line ends.
// headersOnly: the message's header section alone (a message refused for its
// size is not sent back whole). Read from the lines of a whole spool file and
// handed on in blocks.
bool CopyMessage(LineReader &lines, const ChunkSink &sink, bool headersOnly = false);
QByteArray MessageCopy(const QByteArray &spoolBytes, bool headersOnly = false);
// The notice's one text line, CR LF included, leading dots doubled.
QByteArray NoticeText(const QString &failureText);
// The notice spool file up to its Base64 part, and what follows that part.
QByteArray NoticeHead(const QByteArray &sender, const QString &failureText, const QDateTime &date);
QByteArray NoticeTail();
// The notice spool file from the header block to the end mark.
QByteArray NoticeSpoolFile(const QByteArray &sender, const QString &failureText, const QByteArray &copy,
                           const QDateTime &date);

// Turns n.dat into a notice m.dat (m from NextSpoolNumber) and dispatches it.
// When a file cannot be read or written, n.dat stays in the queue, the failure
// is logged and false comes back.
bool ReturnToSender(int n, const QByteArray &sender, const QString &failureText, bool headersOnly = false);

} // namespace qp
