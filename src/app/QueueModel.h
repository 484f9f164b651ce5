// The queue window's table: one row per spool file of the queue directory, read
// with the delivery's spool reader, with its state in this run. Refreshed by its
// owner (the window's timer); lives on the UI thread.
#pragma once
#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QStringList>
#include "queue/QueueActivity.h"
#include <functional>
#include <optional>

namespace qp {

struct QueueEntry {
    enum class State { Waiting, Delivering, Deferred, Stuck };
    int number = 0;
    QString sender;
    QStringList recipients;
    qint64 size = 0;
    qint64 modifiedNs = 0;  // the file's modification time, ns since the epoch
    State state = State::Waiting;
    QDateTime nextAttempt;  // Deferred only
    QString lastFailure;
    bool readable = true;   // a whole spool file
};

// "Reintentar ahora": the file is dispatched again under a new number, and its
// domain is looked up afresh (the day's cached exchangers are forgotten first).
QueueAction RetryNow(const QueueEntry &entry, int *newNumber = nullptr);

class QueueModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Number, Sender, Recipients, Size, Age, State, LastFailure, ColumnCount };
    // When the delivery's retry schedule holds a next attempt for spool file n;
    // by default the file written beside the spool file.
    using NextAttemptReader = std::function<std::optional<QDateTime>(int n)>;

    explicit QueueModel(NextAttemptReader nextAttempt = {}, QObject *parent = nullptr);
    // Reads the queue directory again; rows keep their place, files read once while unchanged.
    void refresh();
    // The language changed: headers and cells are read again.
    void retranslate();
    const QueueEntry &entry(int row) const { return m_entries.at(row); }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    static QString StateText(const QueueEntry &entry);
    static QString AgeText(qint64 seconds);

private:
    QueueEntry readEntry(int number, const QString &path, qint64 size, qint64 modifiedNs) const;

    NextAttemptReader m_nextAttempt;
    QList<QueueEntry> m_entries;  // sorted by number
};

} // namespace qp
