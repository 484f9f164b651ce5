// Single-instance lock and the "show" request between two starts.
#include "app/SingleInstance.h"
#include <QDir>
#include <QLocalSocket>
#include <QFile>
#include <QStandardPaths>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qp {

SingleInstance::SingleInstance()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        // No usable runtime directory: a directory of this user's own, never a
        // shared one, where another user's lock would stop this user's start.
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/quickPost");
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    m_lockPath = dir + QStringLiteral("/quickPost.lock");
    m_socketPath = dir + QStringLiteral("/quickPost.sock");
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::IsAnotherInstanceRunning()
{
    m_lock = std::make_unique<QLockFile>(m_lockPath);
    m_lock->setStaleLockTime(0);  // only a dead owner makes the lock stale
    if (!m_lock->tryLock(0)) {
        m_lock->getLockInfo(&m_runningPid, nullptr, nullptr);
        m_lock.reset();
        askToShow();
        return true;
    }
    return false;
}

// A plain socket: there is no event loop yet in a second start.
void SingleInstance::askToShow() const
{
    const QByteArray path = QFile::encodeName(m_socketPath);
    sockaddr_un address{};
    if (path.size() >= static_cast<qsizetype>(sizeof(address.sun_path)))
        return;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0)
        [[maybe_unused]] const auto sent = ::send(fd, "show\n", 5, MSG_NOSIGNAL);
    ::close(fd);
}

void SingleInstance::listenForShowRequests()
{
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *client = m_server->nextPendingConnection()) {
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                if (client->readAll().startsWith("show"))
                    Q_EMIT showRequested();
                client->disconnectFromServer();
            });
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        }
    });
    m_server->listen(m_socketPath);
}

} // namespace qp
