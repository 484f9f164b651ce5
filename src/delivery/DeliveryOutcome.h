// Whether a failed delivery may succeed later (greylisting, a busy or unreachable
// exchanger, a DNS server failure) or never will (a 5xx reply, a domain that does
// not exist, a null MX), and what the sender job does about it. Pure functions,
// and the deferral step the sender job calls on its worker thread.
#pragma once
#include "dns/MxLookup.h"
#include <QString>
#include <functional>

namespace qp {

class SmtpFailure;

// A 5xx reply is permanent; a 4xx, a reply without a number, a socket error,
// a time-out or a failed TLS handshake is temporary.
bool IsPermanentFailure(const SmtpFailure &failure);
bool IsPermanentLookupFailure(LookupFailure failure);

enum class RetryDecision {
    Deferred,  // the file rests in the queue until its next attempt
    GiveUp,    // temporary failures have lasted RetryDays: returned with the last failure
    Return,    // not a case for a later attempt: the outcome table holds
};

// After an attempt that delivered nothing. log receives the line to log.
// mayReturn false (a refused login, never a reason to return mail): once the
// failures have lasted RetryDays the answer is Return without the give-up line,
// and the caller keeps the file.
RetryDecision DecideRetry(int n, bool temporary, const std::function<void(const QString &)> &log,
                          bool mayReturn = true);

} // namespace qp
