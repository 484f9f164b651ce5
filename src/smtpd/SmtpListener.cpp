// The SMTP listener: binds its addresses itself (so that opening fails as a
// whole), runs one accepting thread per binding, and one thread per connection
// serving the dialogue with a blocking QTcpSocket. open/close run on the UI thread.
#include "smtpd/SmtpListener.h"
#include "core/SocketErrors.h"
#include "smtpd/SmtpConnection.h"
#include "smtpd/SmtpSession.h"
#include <QMutex>
#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace qp {

namespace {

constexpr int kBacklog = 15;
constexpr uint kConnectionStack = 1024 * 1024;

// A failed bind, listen or wake-up descriptor as the "Socket Error # n" text;
// an errno without a Windows socket number keeps its own number and the system's text.
QString ListenErrorText(int error)
{
    if (HasWinsockCode(error))
        return SocketErrorText(WinsockCodeForErrno(error));
    return SocketErrorText(error, QString::fromLocal8Bit(std::strerror(error)));
}

// Many held connections need many descriptors: use what the hard limit allows.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The connection threads: their descriptors (so close() can cut them off) and
// the finished ones waiting to be reaped. Shared with the threads themselves,
// so it outlives a listener whose threads were abandoned.
class ConnectionSet {
public:
    void start(int descriptor, const QByteArray &greetingLine, const std::shared_ptr<ConnectionSet> &self)
    {
        QMutexLocker locker(&m_lock);
        const quint64 id = ++m_lastId;
        QThread *thread = QThread::create([self, id, descriptor, greetingLine] {
            QTcpSocket socket;
            if (socket.setSocketDescriptor(descriptor))
                ServeSmtpConnection(socket, greetingLine);
            else
                ::close(descriptor);
            // Forget the descriptor before the socket closes it, so close() can
            // never shut down a number the system has handed out again.
            self->forget(id);
            socket.abort();
            self->finished(id);
        });
        thread->setStackSize(kConnectionStack);
        m_entries[id] = Entry{thread, descriptor, false};
        thread->start();
    }

    void shutdownAll()
    {
        QMutexLocker locker(&m_lock);
        for (auto &[id, entry] : m_entries)
            if (entry.descriptor >= 0)
                ::shutdown(entry.descriptor, SHUT_RDWR);
    }

    // Deletes the threads that have ended; returns how many still run.
    int reap()
    {
        std::vector<QThread *> done;
        int running = 0;
        {
            QMutexLocker locker(&m_lock);
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (it->second.finished) {
                    done.push_back(it->second.thread);
                    it = m_entries.erase(it);
                } else {
                    ++running;
                    ++it;
                }
            }
        }
        for (QThread *thread : done) {
            thread->wait();
            delete thread;
        }
        return running;
    }

    int count()
    {
        QMutexLocker locker(&m_lock);
        return int(m_entries.size());
    }

private:
    struct Entry {
        QThread *thread = nullptr;
        int descriptor = -1;
        bool finished = false;
    };

    void forget(quint64 id)
    {
        QMutexLocker locker(&m_lock);
        m_entries[id].descriptor = -1;
    }

    void finished(quint64 id)
    {
        QMutexLocker locker(&m_lock);
        m_entries[id].finished = true;
    }

    QMutex m_lock;
    quint64 m_lastId = 0;
    std::map<quint64, Entry> m_entries;
};

void AcceptLoop(int listenFd, int wakeFd, const QByteArray &greetingLine,
                const std::shared_ptr<ConnectionSet> &connections)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: let the pending connection wait a little.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                QThread::msleep(100);
            continue;
        }
        connections->reap();
        connections->start(fd, greetingLine, connections);
    }
}

} // namespace

struct SmtpListener::Impl {
    struct Binding {
        QString address;
        quint16 port = 0;
        int fd = -1;
        bool optional = false;
    };
    std::vector<Binding> bindings;
    QString greeting = QStringLiteral("Ya estamos listos que esperas..");
    int wakeFd = -1;
    std::vector<QThread *> acceptThreads;
    std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();

    void closeListeningSockets()
    {
        for (Binding &binding : bindings) {
            if (binding.fd >= 0)
                ::close(binding.fd);
            binding.fd = -1;
        }
    }

    // Returns 0 or the errno of the failing step.
    static int bindOne(Binding &binding)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(binding.port);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(binding.port);
        const QByteArray text = binding.address.toLatin1();
        const bool v6 = ::inet_pton(AF_INET6, text.constData(), &address6.sin6_addr) == 1;
        if (!v6 && ::inet_pton(AF_INET, text.constData(), &address.sin_addr) != 1)
            return EINVAL;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return errno;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (v6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        const sockaddr *bound = v6 ? reinterpret_cast<sockaddr *>(&address6) : reinterpret_cast<sockaddr *>(&address);
        if (::bind(fd, bound, v6 ? sizeof address6 : sizeof address) != 0 ||
            ::listen(fd, kBacklog) != 0) {
            const int error = errno;
            ::close(fd);
            return error;
        }
        binding.fd = fd;
        return 0;
    }
};

SmtpListener::SmtpListener() : m(std::make_unique<Impl>()) {}

SmtpListener::~SmtpListener()
{
    close();
}

void SmtpListener::addBinding(const QString &address, quint16 port)
{
    m->bindings.push_back({address, port, -1});
}

void SmtpListener::addOptionalBinding(const QString &address, quint16 port)
{
    m->bindings.push_back({address, port, -1, true});
}

void SmtpListener::setGreeting(const QString &text)
{
    m->greeting = text;
}

bool SmtpListener::isOpen() const
{
    return !m->acceptThreads.empty();
}

bool SmtpListener::open(QString *error)
{
    if (isOpen())
        return true;
    RaiseDescriptorLimit();
    for (Impl::Binding &binding : m->bindings) {
        if (const int failure = Impl::bindOne(binding)) {
            if (binding.optional)
                continue;
            m->closeListeningSockets();
            if (error)
                *error = ListenErrorText(failure);
            return false;
        }
    }
    m->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m->wakeFd < 0) {
        const int failure = errno;
        m->closeListeningSockets();
        if (error)
            *error = ListenErrorText(failure);
        return false;
    }
    const QByteArray greetingLine = SmtpSession::greetingLine(m->greeting);
    for (const Impl::Binding &binding : m->bindings) {
        if (binding.fd < 0)
            continue;
        QThread *thread = QThread::create(AcceptLoop, binding.fd, m->wakeFd, greetingLine, m->connections);
        m->acceptThreads.push_back(thread);
        thread->start();
    }
    return true;
}

void SmtpListener::close()
{
    if (m->acceptThreads.empty())
        return;
    const quint64 one = 1;
    [[maybe_unused]] const auto written = ::write(m->wakeFd, &one, sizeof one);
    for (QThread *thread : m->acceptThreads) {
        thread->wait();
        delete thread;
    }
    m->acceptThreads.clear();
    m->closeListeningSockets();
    ::close(m->wakeFd);
    m->wakeFd = -1;

    m->connections->shutdownAll();
    for (int waited = 0; m->connections->reap() > 0 && waited < 5000; waited += 250)
        QThread::msleep(250);
}

quint16 SmtpListener::boundPort(int index) const
{
    if (index < 0 || index >= int(m->bindings.size()) || m->bindings[index].fd < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m->bindings[index].fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int SmtpListener::connectionCount() const
{
    return m->connections->count();
}

} // namespace qp
