// One SMTP connection: reads lines from its socket, runs them through the
// session and writes the replies. Runs entirely on the connection's own thread,
// a plain thread without an event loop: a connection costs its socket and a
// stack, no event-loop descriptors.
#pragma once
#include <QByteArray>
#include <atomic>
#include <chrono>

namespace qp {

// How long a session waits for its client (RFC 5321 section 4.5.3.2), and how
// long it must have gone without a command before it gives way to a new client
// when the listener is full. Milliseconds.
struct SessionLimits {
    int commandMs = 5 * 60 * 1000;        // the next command
    int dataBlockMs = 3 * 60 * 1000;      // the next part of a message being sent
    int afterMessageMs = 10 * 60 * 1000;  // the command after a message's final dot
    int idleBeforeEvictionMs = 10 * 1000;
};

// The reply of a session closed for silence, or to make room.
inline constexpr char kIdleCloseReply[] = "421 Idle too long, closing connection\r\n";

// What the listener sees of a running session: when it last received a command.
struct SessionActivity {
    std::atomic<qint64> lastCommandMs{now()};

    void noteCommand() { lastCommandMs.store(now(), std::memory_order_relaxed); }
    qint64 idleMs() const { return now() - lastCommandMs.load(std::memory_order_relaxed); }
    static qint64 now()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

// Serves the connected socket (blocking) until the client leaves, QUIT, a line
// that is too long, a failure, or a time-out (421 first). Sends greetingLine
// first. Marks each command in *activity. Does not close the socket.
void ServeSmtpConnection(int descriptor, const QByteArray &greetingLine, const SessionLimits &limits = {},
                         SessionActivity *activity = nullptr);

} // namespace qp
