// One message as the SMTP client hands it over: envelope, header lines and body
// lines in transmission form (leading dots already doubled). The body is a range
// of the spool file read line by line in blocks while it is sent, so a large
// message is never held in memory. Owned by one sender job.
#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QString>

namespace qp {

// Lines of a byte range; a line ends at CR LF, at a lone LF or at a lone CR.
// A last line without its end still counts; an empty range has no line.
// The range is either bytes in memory or the next `size` bytes of a device,
// read in blocks of kBlock: only the current line and one block are held. A
// line is valid until the next call of next().
class LineReader {
public:
    static constexpr qsizetype kBlock = 64 * 1024;
    // A device line longer than this comes in pieces of this size, so that a
    // file without line ends cannot fill memory.
    static constexpr qsizetype kMaxLine = 1024 * 1024;

    LineReader(QByteArrayView bytes) : m_bytes(bytes), m_end(bytes.size()) {}
    LineReader(QIODevice *device, qint64 size) : m_device(device), m_remaining(size) {}

    bool next(QByteArrayView &line);
    // Offset of the next line's first byte, from the start of the range.
    qint64 position() const { return m_pos; }
    // The device gave an error or fewer bytes than the range holds.
    bool failed() const { return m_failed; }
    QString errorText() const { return m_errorText; }
    // With a device: a read failure throws SmtpFailure from next() instead of
    // ending the lines, so that a message cut short is never sent as whole.
    void setThrowOnFailure(bool on) { m_throwOnFailure = on; }

private:
    bool fill();

    QByteArray m_buffer;           // device mode: unread bytes from m_head on
    QByteArrayView m_bytes;        // memory mode: the range
    qsizetype m_head = 0;          // next unread byte of m_bytes or m_buffer
    qsizetype m_end = 0;           // memory mode: size of the range
    QIODevice *m_device = nullptr;
    qint64 m_remaining = 0;        // device bytes not read yet
    qint64 m_pos = 0;
    bool m_failed = false;
    bool m_throwOnFailure = false;
    QString m_errorText;
};

struct OutgoingMessage {
    QByteArray sender;
    QList<QByteArray> recipients;
    QList<QByteArray> headerLines;
    // The body: [bodyBegin, bodyEnd) of bodyDevice (the open spool file) when
    // there is one, of bodySource otherwise.
    QIODevice *bodyDevice = nullptr;
    QByteArray bodySource;
    qint64 bodyBegin = 0;
    qint64 bodyEnd = 0;
    bool eightBit = false;  // the client said BODY=8BITMIME or a byte is above 127
    bool smtpUtf8 = false;  // the client asked for SMTPUTF8

    // The bytes DATA sends before its "." line (RFC 1870 SIZE): the header
    // lines and the body, each line with CR LF.
    qint64 transmissionSize() const;

    // A new reader from the body's first line; every call starts again.
    LineReader bodyLines() const;
    // Tests and notices: the body from a list of lines.
    void setBodyLines(const QList<QByteArray> &lines)
    {
        bodyDevice = nullptr;
        bodySource.clear();
        for (const QByteArray &line : lines)
            bodySource += line + "\r\n";
        bodyBegin = 0;
        bodyEnd = bodySource.size();
    }
};

} // namespace qp
