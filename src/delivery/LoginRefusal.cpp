// The record of a refused smarthost login. Any thread, under one lock.
#include "delivery/LoginRefusal.h"
#include <QCryptographicHash>
#include <QMutex>
#include <limits>
#include <optional>

namespace qp {
namespace {

struct Record {
    SmartHostLogin login;
    qint64 retryAt = 0;
    bool trying = false;
    QString reply;
};

QMutex g_lock;
std::optional<Record> g_record;

bool Same(const SmartHostLogin &a, const SmartHostLogin &b)
{
    return a.host.compare(b.host, Qt::CaseInsensitive) == 0 && a.port == b.port && a.user == b.user &&
           a.secret == b.secret;
}

} // namespace

SmartHostLogin MakeSmartHostLogin(const QString &host, int port, const QString &user, const QString &password)
{
    return {host, port, user, QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256)};
}

bool MayLogIn(const SmartHostLogin &login, qint64 now, bool *probing, QString *reply)
{
    QMutexLocker locker(&g_lock);
    *probing = false;
    if (!g_record || !Same(g_record->login, login))
        return true;
    if (g_record->trying || now < g_record->retryAt) {
        *reply = g_record->reply;
        return false;
    }
    g_record->trying = true;
    *probing = true;
    return true;
}

void LoginAccepted(const SmartHostLogin &login)
{
    QMutexLocker locker(&g_lock);
    if (g_record && Same(g_record->login, login))
        g_record.reset();
}

bool LoginRefused(const SmartHostLogin &login, qint64 retryAt, const QString &reply)
{
    QMutexLocker locker(&g_lock);
    const bool known = g_record && Same(g_record->login, login);
    g_record = Record{login, retryAt > 0 ? retryAt : std::numeric_limits<qint64>::max(), false, reply};
    return !known;
}

void EndLoginTry(const SmartHostLogin &login)
{
    QMutexLocker locker(&g_lock);
    if (g_record && Same(g_record->login, login))
        g_record->trying = false;
}

void ForgetLoginRefusals()
{
    QMutexLocker locker(&g_lock);
    g_record.reset();
}

} // namespace qp
