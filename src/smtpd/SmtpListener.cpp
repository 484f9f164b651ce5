// The SMTP listener: binds its addresses itself (so that opening fails as a
// whole), runs one accepting thread per binding, and serves each connection on
// a thread of its own (a new one, or one whose connection has ended) with the
// dialogue on its blocking socket, up to a cap that the descriptor limit also
// bounds; at the cap the session idle longest gives way to the new client;
// beyond that, and when descriptors or threads run out, a connection gets 421
// and is closed. open/close run on the UI thread.
#include "smtpd/SmtpListener.h"
#include "core/ActivityLog.h"
#include "core/Options.h"
#include "core/SocketErrors.h"
#include "i18n/Translate.h"
#include "smtpd/SmtpConnection.h"
#include "smtpd/SmtpSession.h"
#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>
#include <QThread>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qp {

namespace {

constexpr size_t kConnectionStack = 1024 * 1024;
// Descriptors one session may hold at once (its socket, the DATA capture's
// file, a spool file or the directory being synced), and those kept for the
// rest of the program (log, settings, delivery, DNS).
constexpr rlim_t kDescriptorsPerSession = 3;
constexpr rlim_t kReservedDescriptors = 64;
constexpr char kBusyReply[] = "421 Too many connections, try later\r\n";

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

// The setting, lowered so that the sessions can never use up the descriptors.
int SessionCap(int setting)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return setting;
    const rlim_t room = limit.rlim_cur > 2 * kReservedDescriptors
        ? (limit.rlim_cur - kReservedDescriptors) / kDescriptorsPerSession
        : limit.rlim_cur / (2 * kDescriptorsPerSession);
    return int(std::clamp<rlim_t>(room, 1, rlim_t(setting)));
}

QString PeerOf(int descriptor)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    if (::getpeername(descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        !::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return QStringLiteral("?");
    return QString::fromLatin1(text);
}

// A connection that is not served: the 421 when the socket takes it at once
// (the server speaks first, so nothing is waiting to be read), then closed.
void Refuse(int descriptor)
{
    [[maybe_unused]] const auto sent =
        ::send(descriptor, kBusyReply, sizeof kBusyReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(descriptor);
}

// The connection threads. A thread that has served its connection waits a
// while for the next one before it ends, so a busy listener hands most
// connections to a thread that already runs instead of starting one each time.
// The set knows every session's descriptor (so close() can cut them off) and
// every thread (to join the ended ones). Shared with the threads themselves, so
// it outlives a listener whose threads were abandoned. Plain threads with a
// small stack and no event loop.
class ConnectionSet {
public:
    enum class Refusal { Busy, Resources };

    ConnectionSet(int cap, const SessionLimits &limits) : m_cap(cap), m_limits(limits) {}

    // Serves the accepted connection on a waiting thread or a new one, or refuses it.
    void admit(int descriptor, const QByteArray &greetingLine, const std::shared_ptr<ConnectionSet> &self)
    {
        QMutexLocker locker(&m_lock);
        if (m_running - m_evicted >= m_cap && !evictIdlest()) {
            locker.unlock();
            refused(Refusal::Busy, Format(texts::Log026, {PeerOf(descriptor)}));
            Refuse(descriptor);
            return;
        }
        const quint64 id = ++m_lastId;
        Live &live = m_live[id];
        live.descriptor = descriptor;
        const Session session{id, descriptor, greetingLine, &live.activity};
        if (m_waiting > qsizetype(m_handed.size())) {
            m_handed.push_back(session);
            m_wake.wakeOne();
        } else {
            const quint64 worker = ++m_lastWorker;
            auto *start = new Start{self, worker, session};
            pthread_attr_t attributes;
            pthread_attr_init(&attributes);
            pthread_attr_setstacksize(&attributes, kConnectionStack);
            pthread_t thread{};
            const int failure = ::pthread_create(&thread, &attributes, &ConnectionSet::run, start);
            pthread_attr_destroy(&attributes);
            if (failure != 0) {
                delete start;
                m_live.erase(id);
                locker.unlock();
                refused(Refusal::Resources, QString::fromLocal8Bit(std::strerror(failure)));
                Refuse(descriptor);
                return;
            }
            m_workers[worker] = Worker{thread, false};
        }
        ++m_running;
        m_refusing[0] = m_refusing[1] = false; // a burst of refusals is over
    }

    // A connection refused for want of descriptors before it could be accepted.
    void refusedUnaccepted(int error)
    {
        refused(Refusal::Resources, QString::fromLocal8Bit(std::strerror(error)));
    }

    // Cuts every session off and lets the waiting threads end.
    void shutdownAll()
    {
        QMutexLocker locker(&m_lock);
        m_closing = true;
        m_wake.wakeAll();
        for (const auto &[id, live] : m_live)
            ::shutdown(live.descriptor, SHUT_RDWR);
    }

    // Joins the threads that have ended; returns how many still run (serving or waiting).
    int reap()
    {
        std::vector<pthread_t> done;
        int running = 0;
        {
            QMutexLocker locker(&m_lock);
            for (auto it = m_workers.begin(); it != m_workers.end();) {
                if (it->second.ended) {
                    done.push_back(it->second.thread);
                    it = m_workers.erase(it);
                } else {
                    ++running;
                    ++it;
                }
            }
        }
        for (const pthread_t thread : done)
            ::pthread_join(thread, nullptr);
        return running;
    }

    // Sessions still being served.
    int count()
    {
        QMutexLocker locker(&m_lock);
        return m_running;
    }

private:
    // Threads kept waiting for a connection at most, and for how long each.
    static constexpr qsizetype kMaxWaiting = 32;
    static constexpr unsigned long kWaitMs = 10000;

    struct Session {
        quint64 id = 0;
        int descriptor = -1;
        QByteArray greetingLine;
        SessionActivity *activity = nullptr;  // in the session's Live entry
    };
    // A session being served, as the set sees it.
    struct Live {
        int descriptor = -1;
        SessionActivity activity;
        bool evicted = false;  // told 421 and cut off to make room
    };
    struct Worker {
        pthread_t thread{};
        bool ended = false;
    };
    struct Start {
        std::shared_ptr<ConnectionSet> set;
        quint64 worker;
        Session first;
    };

    static void *run(void *argument)
    {
        const std::unique_ptr<Start> start(static_cast<Start *>(argument));
        // A session wakes for every line of its client: as a batch thread it
        // does not preempt the thread running at each wake-up, which saves a
        // good part of the switching on a busy relay and leaves the desktop's
        // interactive programs their way. (Failure keeps the default policy.)
        const sched_param batch{};
        ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
        ConnectionSet &set = *start->set;
        for (std::optional<Session> session = start->first; session;) {
            try {
                ServeSmtpConnection(session->descriptor, session->greetingLine, set.m_limits, session->activity);
            } catch (...) {
                // Out of memory inside a session ends that session only.
            }
            session = set.next(set.forget(*session));
        }
        set.ended(start->worker);
        return nullptr;
    }

    // Forgets the descriptor before closing it, so close() and an eviction can
    // never shut down a number the system has handed out again. Returns whether
    // the session was evicted.
    bool forget(const Session &session)
    {
        bool evicted = false;
        {
            QMutexLocker locker(&m_lock);
            const auto it = m_live.find(session.id);
            evicted = it->second.evicted;
            m_live.erase(it);
        }
        ::close(session.descriptor);
        return evicted;
    }

    // At the cap: the session that has gone longest without a command, if that
    // is long enough, is told 421 and cut off; its place counts as free at
    // once. Lock held.
    bool evictIdlest()
    {
        Live *idlest = nullptr;
        for (auto &[id, live] : m_live) {
            if (!live.evicted && (!idlest || live.activity.lastCommandMs < idlest->activity.lastCommandMs))
                idlest = &live;
        }
        if (!idlest || idlest->activity.idleMs() < m_limits.idleBeforeEvictionMs)
            return false;
        idlest->evicted = true;
        ++m_evicted;
        [[maybe_unused]] const auto sent = ::send(idlest->descriptor, kIdleCloseReply, sizeof kIdleCloseReply - 1,
                                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(idlest->descriptor, SHUT_RDWR);
        return true;
    }

    // Counts the session just served as over, then the next connection for its
    // thread; none when the set is closing, enough threads wait already, or
    // none came in time. (One step, so that a session counted as over always
    // has its thread waiting already.)
    std::optional<Session> next(bool evicted)
    {
        QMutexLocker locker(&m_lock);
        --m_running;
        if (evicted)
            --m_evicted;
        if (m_closing || m_waiting >= kMaxWaiting)
            return std::nullopt;
        ++m_waiting;
        QDeadlineTimer deadline(kWaitMs);
        while (m_handed.empty() && !m_closing && m_wake.wait(&m_lock, deadline)) {
        }
        --m_waiting;
        if (m_handed.empty())
            return std::nullopt;
        Session session = std::move(m_handed.front());
        m_handed.pop_front();
        return session;
    }

    void ended(quint64 worker)
    {
        QMutexLocker locker(&m_lock);
        m_workers[worker].ended = true;
    }

    // One log line per burst of refusals of a kind; a connection served ends the burst.
    void refused(Refusal kind, const QString &logText)
    {
        {
            QMutexLocker locker(&m_lock);
            bool &refusing = m_refusing[kind == Refusal::Busy ? 0 : 1];
            if (refusing)
                return;
            refusing = true;
        }
        AddLogLine(kind == Refusal::Busy ? logText : Format(texts::Log027, {logText}));
    }

    QMutex m_lock;
    QWaitCondition m_wake;            // a connection handed over, or closing
    const int m_cap;
    const SessionLimits m_limits;
    quint64 m_lastId = 0;
    quint64 m_lastWorker = 0;
    std::map<quint64, Live> m_live;        // sessions being served (nodes stay put for their threads)
    std::map<quint64, Worker> m_workers;   // running or waiting, and ended but not yet joined
    std::deque<Session> m_handed;          // accepted, for a waiting thread to take
    qsizetype m_waiting = 0;               // threads waiting in next()
    int m_running = 0;                     // sessions accepted and not yet over
    int m_evicted = 0;                     // of them, cut off to make room and not yet over
    bool m_closing = false;
    bool m_refusing[2] = {false, false};
};

// A descriptor held in reserve: when accept() finds none left, giving it back
// lets the waiting connection be accepted, told 421 and closed, instead of
// staying in the queue unanswered (and accept() failing in a loop).
int OpenSpareDescriptor()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The accepting thread of one binding: a plain thread (no event loop, so no
// wake-up descriptor of its own); it owns the spare descriptor it is given.
void AcceptLoop(int listenFd, int wakeFd, int spare, const QByteArray &greetingLine,
                const std::shared_ptr<ConnectionSet> &connections)
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        connections->reap();
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            connections->admit(fd, greetingLine, connections);
            continue;
        }
        const int error = errno;
        if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
            continue; // the peer left before it was accepted, and the like
        connections->refusedUnaccepted(error);
        if (spare >= 0) {
            ::close(spare);
            const int waiting = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (waiting >= 0)
                Refuse(waiting);
            spare = OpenSpareDescriptor();
        } else {
            // Nothing to give back: let the pending connection wait a little.
            QThread::msleep(100);
            spare = OpenSpareDescriptor();
        }
    }
    if (spare >= 0)
        ::close(spare);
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
    std::vector<std::thread> acceptThreads;
    std::shared_ptr<ConnectionSet> connections;
    int maxConnections = 0; // 0: the setting
    SessionLimits limits;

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
            ::listen(fd, SOMAXCONN) != 0) {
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

bool SmtpListener::open(QString *error, int *failureOut)
{
    if (isOpen())
        return true;
    RaiseDescriptorLimit();
    // A fresh set per opening: threads abandoned by an earlier close() keep theirs.
    m->connections = std::make_shared<ConnectionSet>(
        SessionCap(m->maxConnections > 0 ? m->maxConnections : CurrentOptions()->MaxConnections), m->limits);
    for (Impl::Binding &binding : m->bindings) {
        if (const int failure = Impl::bindOne(binding)) {
            if (binding.optional)
                continue;
            m->closeListeningSockets();
            if (error)
                *error = ListenErrorText(failure);
            if (failureOut)
                *failureOut = failure;
            return false;
        }
    }
    m->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m->wakeFd < 0) {
        const int failure = errno;
        m->closeListeningSockets();
        if (error)
            *error = ListenErrorText(failure);
        if (failureOut)
            *failureOut = failure;
        return false;
    }
    const QByteArray greetingLine = SmtpSession::greetingLine(m->greeting);
    for (const Impl::Binding &binding : m->bindings) {
        if (binding.fd < 0)
            continue;
        // Everything the thread holds exists when open() returns.
        const int spare = OpenSpareDescriptor();
        try {
            m->acceptThreads.emplace_back(AcceptLoop, binding.fd, m->wakeFd, spare, greetingLine, m->connections);
        } catch (const std::system_error &failure) {
            if (spare >= 0)
                ::close(spare);
            const int code = failure.code().value();
            close(); // the threads already started
            if (m->wakeFd >= 0)
                ::close(m->wakeFd);
            m->wakeFd = -1;
            m->closeListeningSockets();
            if (error)
                *error = ListenErrorText(code);
            return false;
        }
    }
    return true;
}

void SmtpListener::close()
{
    if (m->acceptThreads.empty())
        return;
    const quint64 one = 1;
    [[maybe_unused]] const auto written = ::write(m->wakeFd, &one, sizeof one);
    for (std::thread &thread : m->acceptThreads)
        thread.join();
    m->acceptThreads.clear();
    m->closeListeningSockets();
    ::close(m->wakeFd);
    m->wakeFd = -1;

    m->connections->shutdownAll();
    for (int waited = 0; m->connections->reap() > 0 && waited < 5000; waited += 20)
        QThread::msleep(20);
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
    return m->connections ? m->connections->count() : 0;
}

void SmtpListener::setMaxConnections(int sessions)
{
    m->maxConnections = sessions;
}

void SmtpListener::setSessionLimits(const SessionLimits &limits)
{
    m->limits = limits;
}

} // namespace qp
