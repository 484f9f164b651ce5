// The spooling of an accepted message into spool files, one per recipient
// domain. Runs on the SMTP connection thread; shares only the counters (under
// their lock) and the queue directory (distinct numbers keep names apart).
#include "smtpd/Spooler.h"
#include "core/Clock.h"
#include "core/TextHelpers.h"
#include "queue/Dispatcher.h"
#include "queue/QueueFiles.h"
#include "queue/SpoolFile.h"
#include <QHash>
#include <QRandomGenerator>
#include <stdexcept>

namespace qp {

namespace {

constexpr qsizetype kChunk = 64 * 1024;

// Lines of a byte stream ending at CR LF, a lone LF or a lone CR, read in chunks.
class LineSplitter {
public:
    explicit LineSplitter(QIODevice &device) : m_device(device) {}

    // The view stays valid until the next call. offset: where the line starts in the stream.
    bool next(QByteArrayView *line, qint64 *offset)
    {
        for (;;) {
            const char *data = m_buffer.constData() + m_pos;
            const qsizetype available = m_buffer.size() - m_pos;
            qsizetype i = 0;
            while (i < available && data[i] != '\r' && data[i] != '\n')
                ++i;
            if (i < available) {
                qsizetype skip = 1;
                if (data[i] == '\r') {
                    if (i + 1 == available && !m_atEnd) {
                        refill(); // is the CR followed by an LF?
                        continue;
                    }
                    if (i + 1 < available && data[i + 1] == '\n')
                        skip = 2;
                }
                return take(i, skip, line, offset);
            }
            if (m_atEnd) {
                if (available == 0)
                    return false;
                return take(available, 0, line, offset);
            }
            refill();
        }
    }

private:
    bool take(qsizetype length, qsizetype skip, QByteArrayView *line, qint64 *offset)
    {
        *line = QByteArrayView(m_buffer.constData() + m_pos, length);
        *offset = m_consumed + m_pos;
        m_pos += length + skip;
        return true;
    }

    void refill()
    {
        m_consumed += m_pos;
        m_buffer.remove(0, m_pos);
        m_pos = 0;
        const qsizetype old = m_buffer.size();
        m_buffer.resize(old + kChunk);
        const qint64 got = m_device.read(m_buffer.data() + old, kChunk);
        if (got < 0)
            throw std::runtime_error("cannot read the captured message");
        m_buffer.resize(old + got);
        if (got == 0)
            m_atEnd = true;
    }

    QIODevice &m_device;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qint64 m_consumed = 0;
    bool m_atEnd = false;
};

QByteArray Domain(const QByteArray &recipient)
{
    // Latin-1 maps bytes one to one, so equal domains stay equal and no others do.
    return DomainOf(QString::fromLatin1(recipient)).toLatin1();
}

} // namespace

void StreamMessagePart(QIODevice &message, qint64 capturedSize,
                       const std::function<void(const QByteArray &)> &write)
{
    if (!message.seek(0))
        throw std::runtime_error("cannot rewind the captured message");
    QByteArray out;
    out.reserve(kChunk + 2 * 16 * 1024);
    LineSplitter lines(message);
    QByteArrayView line;
    qint64 offset = 0;
    while (lines.next(&line, &offset)) {
        if (offset < capturedSize) {
            StuffDots(line, out);
        } else {
            out += line;
            out += "\r\n";
        }
        if (out.size() >= kChunk) {
            write(out);
            out.clear();
        }
    }
    write(out);
}

void StuffDots(QByteArrayView line, QByteArray &out)
{
    if (line.startsWith('.'))
        out += '.';
    out += line;
    out += "\r\n";
}

QByteArray MakeSmtpId()
{
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    QByteArray id(8, '0');
    for (char &c : id)
        c = kAlphabet[QRandomGenerator::global()->bounded(36)];
    return id;
}

QByteArray MakeReceivedDate()
{
    static constexpr const char *kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime now = Now();
    const QDate date = now.date();
    const QTime time = now.time();
    const int offset = now.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    const auto two = [](int value) { return PadWithZeros(QString::number(value), 2).toLatin1(); };
    return QByteArray(kDays[date.dayOfWeek() - 1]) + ", " + QByteArray::number(date.day()) + ' ' +
           kMonths[date.month() - 1] + ' ' + QByteArray::number(date.year()) + ' ' + two(time.hour()) + ':' +
           two(time.minute()) + ':' + two(time.second()) + ' ' + (offset < 0 ? '-' : '+') +
           two(minutes / 60) + two(minutes % 60);
}

QByteArray ReceivedHeader(const QString &peer)
{
    return "Received: from localhost ([" + peer.toLatin1() + "]) by \r\n" +
           "          localhost (quickPost v0.9.77c) \r\n" + "          with SMTP id " + MakeSmtpId() + "; " +
           MakeReceivedDate() + "\r\n";
}

QList<QByteArrayList> GroupByDomain(const QByteArrayList &recipients)
{
    QList<QByteArrayList> groups;
    QHash<QByteArray, qsizetype> groupOf;
    for (const QByteArray &recipient : recipients) {
        const QByteArray domain = Domain(recipient);
        auto it = groupOf.constFind(domain);
        if (it == groupOf.cend()) {
            it = groupOf.insert(domain, groups.size());
            groups.emplace_back();
        }
        groups[*it].append(recipient);
    }
    return groups;
}

void myServerReceiveRaw(QIODevice &message, QByteArrayList &rcptList, const QString &peer, const QString &,
                        const SpoolEnvelope *envelope)
{
    // Leftovers of an earlier run must be out of the n.dat names first.
    WaitUntilSpoolingAllowed();

    const QList<QByteArrayList> groups = GroupByDomain(rcptList);
    rcptList.clear();

    // The end mark and an empty line come after the captured lines; with them
    // appended, the split gives ".", then "" (from the final lone CR).
    const qint64 capturedSize = message.size();
    if (!message.seek(capturedSize) || message.write(".\n\r", 3) != 3)
        throw std::runtime_error("cannot complete the captured message");

    // A sender that could not stand in a MAIL command as it is (a bare address
    // with a blank) is not kept: delivery then takes the From header's.
    const QByteArray envelopeLine =
        envelope && IsCommandSafeAddress(envelope->sender) ? SpoolEnvelopeLine(*envelope) : QByteArray();

    // Every domain's file is whole on disk before the first gets its name, so
    // a failure delivers the message to no domain, never to some.
    SpoolFileSet files;
    for (const QByteArrayList &group : groups) {
        files.begin();
        files.write(SpoolHeaderBlock(group, SpoolMarkerOriginal) + ReceivedHeader(peer));
        StreamMessagePart(message, capturedSize, [&](const QByteArray &bytes) { files.write(bytes); });
        if (!envelopeLine.isEmpty())
            files.write(envelopeLine);
        files.finish();
    }
    for (const int n : files.commit())
        DispatchSpoolFile(n);
}

} // namespace qp
