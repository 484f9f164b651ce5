// One sender job per dispatched spool file: slot, file, headers, lookup,
// exchangers, outcome, completion. The job waits for its slot in the
// dispatcher's queue (no thread while it waits) and then runs on a worker
// thread of the delivery pool.
#pragma once
#include "core/Options.h"
#include "delivery/ExchangerSecurity.h"
#include "delivery/LoginRefusal.h"
#include "delivery/SmtpClient.h"
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qp {

class SmtpFailure;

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
    void deliverToExchangers(const QStringList &exchangers, const OutgoingMessage &message);
    // One attempt; false when it failed (the failure is logged and noted).
    bool attempt(const OutgoingMessage &message);
    void noteFailure(const SmtpFailure &failure);
    void logLine(const QString &text) const;
    void workProgress(qint64 bytesSoFar);
    // The refused login is recorded and, the first time, the user told.
    void recordLoginRefusal();
    // A message with no one to tell (null sender) leaves the queue with a log line.
    void dropWithoutNotice();
    void finish(bool delivered);
    quint16 exchangerPort() const;

    int Number;
    qint64 LastReportedBytes = 0;
    qint64 FileSize = 0;
    std::unique_ptr<SmtpClient> Client;
    QString m_lastFailure;
    bool m_delivered = false;
    bool m_permanentFailure = false;  // a 5xx, or the client's own permanent verdict
    bool m_sizeRefusal = false;       // the message is too big for the exchanger
    std::optional<TAccount> m_account;  // the sending account of the envelope sender; none: MX hosts
    bool m_loginRefused = false;      // the account's server refused the login, or one is on record
    bool m_signInNeeded = false;      // the refusal: the authorization server took back the grant
    bool m_loginRefusedHere = false;  // this job's own login was refused
    bool m_loginTry = false;          // this job holds the one try of a refused login
    std::optional<AccountLogin> m_login;
    QList<SmtpClient::RefusedRecipient> m_refused;  // left out of a delivery for good
    bool m_selfDelivery = false;      // the first exchanger's addresses are this program
    DomainSecurity m_security;        // the recipient domain's MTA-STS policy (MX path)
    QString m_tlsRequirement;         // what demands a verified certificate of this exchanger
};

} // namespace qp
