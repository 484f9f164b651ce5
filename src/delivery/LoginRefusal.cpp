// The records of refused logins, one per login. Any thread, under one lock.
#include "delivery/LoginRefusal.h"
#include <QCryptographicHash>
#include <QList>
#include <QMutex>
#include <algorithm>
#include <limits>

namespace qp {
namespace {

struct Record {
    AccountLogin login;
    qint64 retryAt = 0;
    bool trying = false;
    QString reply;
};

// A login of every account there can be, plus the default one; an old
// record goes first when more logins than that were refused.
constexpr qsizetype kMaxRecords = 64;

QMutex g_lock;
QList<Record> g_records;

bool SameAccount(const AccountLogin &a, const AccountLogin &b)
{
    return a.host.compare(b.host, Qt::CaseInsensitive) == 0 && a.port == b.port && a.user == b.user;
}

bool Same(const AccountLogin &a, const AccountLogin &b) { return SameAccount(a, b) && a.secret == b.secret; }

Record *find(const AccountLogin &login)
{
    for (Record &record : g_records)
        if (Same(record.login, login))
            return &record;
    return nullptr;
}

// A login that works, or a new refusal, makes the account's older records moot.
void forget(const AccountLogin &login)
{
    g_records.removeIf([&](const Record &record) { return SameAccount(record.login, login); });
}

} // namespace

AccountLogin MakeAccountLogin(const QString &host, int port, const QString &user, const QString &password)
{
    return {host, port, user, QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256)};
}

bool MayLogIn(const AccountLogin &login, qint64 now, bool *probing, QString *reply)
{
    QMutexLocker locker(&g_lock);
    *probing = false;
    Record *record = find(login);
    if (!record)
        return true;
    if (record->trying || now < record->retryAt) {
        *reply = record->reply;
        return false;
    }
    record->trying = true;
    *probing = true;
    return true;
}

bool LoginAccepted(const AccountLogin &login)
{
    QMutexLocker locker(&g_lock);
    const qsizetype before = g_records.size();
    forget(login);
    return g_records.size() != before;
}

bool LoginRefused(const AccountLogin &login, qint64 retryAt, const QString &reply)
{
    QMutexLocker locker(&g_lock);
    const bool known = find(login) != nullptr;
    forget(login);
    if (g_records.size() >= kMaxRecords)
        g_records.removeFirst();
    g_records.append(Record{login, retryAt > 0 ? retryAt : std::numeric_limits<qint64>::max(), false, reply});
    return !known;
}

void EndLoginTry(const AccountLogin &login)
{
    QMutexLocker locker(&g_lock);
    if (Record *record = find(login))
        record->trying = false;
}

bool LoginRefusedFor(const QString &host, int port, const QString &user)
{
    QMutexLocker locker(&g_lock);
    const AccountLogin login{host, port, user, {}};
    return std::any_of(g_records.cbegin(), g_records.cend(),
                       [&](const Record &record) { return SameAccount(record.login, login); });
}

void ForgetLoginRefusals()
{
    QMutexLocker locker(&g_lock);
    g_records.clear();
}

} // namespace qp
