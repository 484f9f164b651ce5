// The queue table. Only the head of each file is read (the header block and the
// message headers), so that a queue of large messages costs little memory.
#include "app/QueueModel.h"
#include "core/Clock.h"
#include "core/Cp1252.h"
#include "core/TextHelpers.h"
#include "delivery/SpoolMessage.h"
#include "dns/ExchangerCache.h"
#include "i18n/Translate.h"
#include "queue/QueueActivity.h"
#include "queue/QueueFiles.h"
#include "queue/RetrySchedule.h"
#include <QDir>
#include <QFile>
#include <QLocale>
#include <algorithm>
#include <sys/stat.h>

namespace qp {
namespace {

// Enough for the header block and the message headers of any ordinary message.
constexpr qint64 kHeadBytes = 64 * 1024;
// Enough of the end for the envelope line after the end mark.
constexpr qint64 kTailBytes = 4096;

const TextEntry kHeaders[QueueModel::ColumnCount] = {texts::Queue003, texts::Queue004, texts::Queue005,
                                                     texts::Queue006, texts::Queue007, texts::Queue008,
                                                     texts::Queue009};

// Spool file numbers: the names n.dat with n a positive decimal number.
std::optional<int> spoolNumber(const QString &fileName)
{
    const QString stem = fileName.chopped(4);
    if (stem.isEmpty() || stem.size() > 9 || stem.front() == u'0')
        return std::nullopt;
    for (const QChar c : stem)
        if (c < u'0' || c > u'9')
            return std::nullopt;
    return stem.toInt();
}

bool sameRow(const QueueEntry &a, const QueueEntry &b)
{
    return a.sender == b.sender && a.recipients == b.recipients && a.size == b.size && a.modifiedNs == b.modifiedNs
        && a.state == b.state && a.nextAttempt == b.nextAttempt && a.lastFailure == b.lastFailure
        && a.readable == b.readable;
}

// Today's attempts by their time alone.
QString nextAttemptText(const QDateTime &when)
{
    const QLocale locale = QLocale::system();
    if (when.date() == Now().date())
        return locale.toString(when.time(), QLocale::ShortFormat);
    return locale.toString(when, QLocale::ShortFormat);
}

// The next attempt written beside a deferred spool file.
std::optional<QDateTime> RetryScheduleNextAttempt(int n)
{
    if (const std::optional<RetryState> state = ReadRetryState(n))
        return QDateTime::fromSecsSinceEpoch(state->nextAttempt);
    return std::nullopt;
}

} // namespace

QueueAction RetryNow(const QueueEntry &entry, int *newNumber)
{
    // Before the dispatch: the new job's lookup must not find the old list.
    if (!entry.recipients.isEmpty())
        DropExchangerCache(DomainOf(entry.recipients.first()));
    return RetryIdleSpoolFile(entry.number, newNumber);
}

QueueModel::QueueModel(NextAttemptReader nextAttempt, QObject *parent)
    : QAbstractTableModel(parent),
      m_nextAttempt(nextAttempt ? std::move(nextAttempt) : NextAttemptReader(RetryScheduleNextAttempt))
{
}

QueueEntry QueueModel::readEntry(int number, const QString &path, qint64 size, qint64 modifiedNs) const
{
    QueueEntry entry;
    entry.number = number;
    entry.size = size;
    entry.modifiedNs = modifiedNs;
    QFile file(path);
    QByteArray head, tail;
    if (OpenSpoolFile(file)) {
        head = file.read(kHeadBytes);
        // The client's envelope follows the end mark at the file's end.
        if (size > head.size() && file.seek(std::max<qint64>(head.size(), size - kTailBytes)))
            tail = file.read(kTailBytes);
    }
    // A head cut short gets the end mark (and the envelope line from the
    // tail), so the reader takes what it holds.
    if (size > head.size()) {
        head += "\r\n.\r\n\r\n";
        const qsizetype mark = tail.lastIndexOf("\r\n.\r\n\r\n");
        if (mark >= 0)
            head += tail.sliced(mark + 7);
    }
    SpoolMessage spool;
    entry.readable = !head.isEmpty() && ReadSpoolMessage(head, spool) == SpoolReadResult::Ok;
    if (entry.readable) {
        entry.sender = fromCp1252(spool.sender());
        for (const QByteArray &recipient : std::as_const(spool.recipients))
            entry.recipients << fromCp1252(recipient);
    }
    return entry;
}

void QueueModel::refresh()
{
    const QHash<int, SpoolActivity> activity = QueueActivitySnapshot();
    QList<QueueEntry> fresh;
    const QString queueDir = QueueDir();
    // Names only, then one stat() each: QFileInfo's local-time stamps cost more than the stat.
    const QStringList names = QDir(queueDir).entryList({QStringLiteral("*.dat")}, QDir::Files | QDir::Hidden,
                                                       QDir::Unsorted);
    QHash<int, qsizetype> rowOf;
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        rowOf.insert(m_entries[i].number, i);
    for (const QString &name : names) {
        const auto number = spoolNumber(name);
        if (!number)
            continue;
        const QString path = queueDir + name;
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // gone meanwhile
        const qint64 modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        // A file unchanged since the last look is not read again.
        const qsizetype knownRow = rowOf.value(*number, -1);
        const bool unchanged = knownRow >= 0 && m_entries[knownRow].size == st.st_size
            && m_entries[knownRow].modifiedNs == modifiedNs;
        QueueEntry entry = unchanged ? m_entries[knownRow] : readEntry(*number, path, st.st_size, modifiedNs);
        const auto it = activity.constFind(*number);
        entry.lastFailure = it != activity.cend() ? it->lastFailure : QString();
        entry.nextAttempt = {};
        if (!entry.readable)
            entry.lastFailure = Text(texts::Queue019);
        if (it != activity.cend() && it->stage == SpoolActivity::Stage::Delivering) {
            entry.state = QueueEntry::State::Delivering;
        } else if (it != activity.cend() && it->stage == SpoolActivity::Stage::Finished) {
            const auto next = m_nextAttempt ? m_nextAttempt(*number) : std::nullopt;
            entry.state = next ? QueueEntry::State::Deferred : QueueEntry::State::Stuck;
            entry.nextAttempt = next.value_or(QDateTime());
        } else if (const auto next = it == activity.cend() && m_nextAttempt ? m_nextAttempt(*number) : std::nullopt) {
            // Taken over at start with its retry schedule: resting, not handed to delivery.
            entry.state = QueueEntry::State::Deferred;
            entry.nextAttempt = *next;
        } else {
            // Handed to delivery and waiting for a slot, or not dispatched in this run
            // (it is taken over at the next start).
            entry.state = QueueEntry::State::Waiting;
        }
        fresh << entry;
    }
    std::sort(fresh.begin(), fresh.end(), [](const QueueEntry &a, const QueueEntry &b) { return a.number < b.number; });

    // Merge into the rows in place, so that the view keeps its selection and scroll position.
    int row = 0;
    for (const QueueEntry &entry : std::as_const(fresh)) {
        while (row < m_entries.size() && m_entries[row].number < entry.number) {
            beginRemoveRows({}, row, row);
            m_entries.removeAt(row);
            endRemoveRows();
        }
        if (row < m_entries.size() && m_entries[row].number == entry.number) {
            if (!sameRow(m_entries[row], entry)) {
                m_entries[row] = entry;
                Q_EMIT dataChanged(index(row, 0), index(row, ColumnCount - 1));
            }
        } else {
            beginInsertRows({}, row, row);
            m_entries.insert(row, entry);
            endInsertRows();
        }
        ++row;
    }
    if (row < m_entries.size()) {
        beginRemoveRows({}, row, int(m_entries.size()) - 1);
        m_entries.remove(row, m_entries.size() - row);
        endRemoveRows();
    }
    // The age column moves with the clock.
    if (!m_entries.isEmpty())
        Q_EMIT dataChanged(index(0, Age), index(int(m_entries.size()) - 1, Age));
}

void QueueModel::retranslate()
{
    Q_EMIT headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    refresh();  // the text of an unreadable file is set there
    if (!m_entries.isEmpty())
        Q_EMIT dataChanged(index(0, 0), index(int(m_entries.size()) - 1, ColumnCount - 1));
}

int QueueModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

int QueueModel::columnCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : ColumnCount; }

QString QueueModel::StateText(const QueueEntry &entry)
{
    switch (entry.state) {
    case QueueEntry::State::Waiting: return Text(texts::Queue010);
    case QueueEntry::State::Delivering: return Text(texts::Queue011);
    case QueueEntry::State::Deferred:
        return Format(texts::Queue012, {nextAttemptText(entry.nextAttempt)});
    case QueueEntry::State::Stuck: return Text(texts::Queue013);
    }
    return {};
}

QString QueueModel::AgeText(qint64 seconds)
{
    seconds = std::max<qint64>(seconds, 0);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min").arg(seconds / 60);
    if (seconds < 86400)
        return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
    return QStringLiteral("%1 d %2 h").arg(seconds / 86400).arg(seconds % 86400 / 3600);
}

QVariant QueueModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_entries.size())
        return {};
    const QueueEntry &e = m_entries[index.row()];
    if (role == Qt::TextAlignmentRole && (index.column() == Number || index.column() == Size))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ToolTipRole && index.column() == Recipients)
        return e.recipients.join(u'\n');
    if (role == Qt::ToolTipRole && index.column() == LastFailure)
        return e.lastFailure;
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case Number: return e.number;
    case Sender: return e.readable && e.sender.isEmpty() ? QStringLiteral("<>") : e.sender;  // the null sender of a notice
    case Recipients: return e.recipients.join(QStringLiteral(", "));
    case Size: return QLocale::system().formattedDataSize(e.size, 1, QLocale::DataSizeTraditionalFormat);
    case Age: return AgeText((Now().toMSecsSinceEpoch() - e.modifiedNs / 1000000) / 1000);
    case State: return StateText(e);
    case LastFailure: return QString(e.lastFailure).replace(QStringLiteral("\r\n"), QStringLiteral(" ")).simplified();
    }
    return {};
}

QVariant QueueModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    return Text(kHeaders[section]);
}

} // namespace qp
