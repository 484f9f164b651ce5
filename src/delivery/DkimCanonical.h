// Relaxed canonicalization of header fields and body for DKIM signatures
// (RFC 6376 section 3.4.2 and 3.4.4). Stateless helpers and a streaming body
// hasher owned by one signing pass (sender job's worker thread).
#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QCryptographicHash>
#include <QList>

namespace qp {

// One header field, its lines joined: "Name: value" (continuation lines
// included, with or without their CR LF). Relaxed form: name in lower case
// without the blanks around it, value unfolded, every run of blanks one space,
// no blank at the start or end of the value, then ":" and CR LF.
QByteArray RelaxedHeaderField(QByteArrayView field);

// A message line as it goes on the wire (leading dot doubled) as the receiver
// stores it: one leading dot taken away.
inline QByteArrayView Unstuffed(QByteArrayView line)
{
    return line.startsWith('.') ? line.sliced(1) : line;
}

// The header lines grouped into fields: a line that starts with a blank or a
// tab continues the field before it. Each field is its lines joined by CR LF.
QList<QByteArray> HeaderFields(const QList<QByteArray> &headerLines);
// The field name of a field (before ":", blanks trimmed); empty when there is no ":".
QByteArrayView FieldName(QByteArrayView field);

// SHA-256 of the relaxed body, fed one line at a time (without its line end).
// Blanks at line ends are dropped, other runs of blanks become one space, and
// empty lines at the end of the body are not hashed: they are only counted,
// and hashed when a line with text follows. Memory stays one line.
class RelaxedBodyHash {
public:
    void addLine(QByteArrayView line);
    QByteArray result(); // the raw 32-byte digest

private:
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_pendingEmpty = 0;
    QByteArray m_scratch;
};

} // namespace qp
