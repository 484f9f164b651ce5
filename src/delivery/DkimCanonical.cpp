// Relaxed canonicalization for DKIM.
#include "delivery/DkimCanonical.h"

namespace qp {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Appends text with every run of blanks made one space and line breaks
// (CR, LF) removed, as unfolding and the relaxed rules ask.
void AppendCompressed(QByteArrayView text, QByteArray &out)
{
    bool blank = false;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            continue;
        if (IsBlank(c)) {
            blank = true;
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += c;
    }
    if (blank)
        out += ' ';
}

} // namespace

QByteArrayView FieldName(QByteArrayView field)
{
    const qsizetype colon = field.indexOf(':');
    return colon < 0 ? QByteArrayView() : field.first(colon).trimmed();
}

QByteArray RelaxedHeaderField(QByteArrayView field)
{
    const qsizetype colon = field.indexOf(':');
    QByteArray out = FieldName(field).toByteArray().toLower();
    out += ':';
    QByteArray value;
    AppendCompressed(colon < 0 ? QByteArrayView() : field.sliced(colon + 1), value);
    out += value.trimmed();
    out += "\r\n";
    return out;
}

QList<QByteArray> HeaderFields(const QList<QByteArray> &headerLines)
{
    QList<QByteArray> fields;
    for (const QByteArray &line : headerLines) {
        if (!fields.isEmpty() && !line.isEmpty() && IsBlank(line.front()))
            fields.last() += "\r\n" + line;
        else
            fields.append(line);
    }
    return fields;
}

void RelaxedBodyHash::addLine(QByteArrayView line)
{
    // Most lines are already relaxed: hashed as they are, without a copy.
    const bool relaxed =
        !line.isEmpty() && !IsBlank(line.back()) && !line.contains('\t') && !line.contains("  ");
    if (!relaxed) {
        m_scratch.clear();
        AppendCompressed(line, m_scratch);
        if (m_scratch.endsWith(' '))
            m_scratch.chop(1);
        if (m_scratch.isEmpty()) {
            ++m_pendingEmpty;
            return;
        }
        line = m_scratch;
    }
    for (; m_pendingEmpty > 0; --m_pendingEmpty)
        m_hash.addData(QByteArrayView("\r\n"));
    m_hash.addData(line);
    m_hash.addData(QByteArrayView("\r\n"));
}

QByteArray RelaxedBodyHash::result()
{
    return m_hash.result();
}

} // namespace qp
