// One sender job per dispatched spool file: slot, file, headers, lookup,
// exchangers, outcome, completion. The job waits for its slot in the
// dispatcher's queue (no thread while it waits) and then runs on a worker
// thread of the delivery pool.
#pragma once
#include "delivery/SmtpClient.h"
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace qp {

// Starts the delivery pool's threads (start-up, before the first dispatch).
void StartDeliveryThreads();
// Starts the job for spool file n; returns at once. With DNSDetection on and
// no DNS server in use, the dispatch is refused instead.
void StartSenderJob(int n);

// Test seams: the transport each new client gets, the client's time-outs and
// its port (25 otherwise). An empty factory restores the real socket.
using TransportFactory = std::function<std::unique_ptr<SmtpTransport>()>;
void SetTransportFactory(TransportFactory factory);
void SetClientTimeouts(const SmtpTimeouts &timeouts);
void SetExchangerPort(quint16 port);
// The MX lookup the job asks (LookUpExchangers when empty).
using ExchangerLookup = std::function<bool(const QString &address, int spoolNumber, QStringList &exchangers,
                                           QString &errorText)>;
void SetExchangerLookup(ExchangerLookup lookup);

class SenderJob {
public:
    explicit SenderJob(int n);
    // Steps 2 to 14; the slot is already the job's.
    void run();

private:
    enum class Outcome { Delivered, ExchangersFailed, LookupFailed };
    void deliverToExchangers(const QStringList &exchangers, const OutgoingMessage &message);
    void logLine(const QString &text) const;
    void workProgress(qint64 bytesSoFar);
    void finish(bool delivered);
    quint16 exchangerPort() const;

    int Number;
    qint64 LastReportedBytes = 0;
    qint64 FileSize = 0;
    std::unique_ptr<SmtpClient> Client;
    QString m_lastFailure;
    bool m_delivered = false;
    bool m_permanentFailure = false;  // some exchanger answered 5xx
    bool m_selfDelivery = false;      // the first exchanger's addresses are this program
};

} // namespace qp
