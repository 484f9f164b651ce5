// Temporary or permanent failures, and the deferral of spool file n. Worker
// thread of one sender job.
#include "delivery/DeliveryOutcome.h"
#include "core/Clock.h"
#include "core/Options.h"
#include "delivery/SmtpFailure.h"
#include "i18n/Translate.h"
#include "queue/RetrySchedule.h"
#include <QLocale>

namespace qp {

bool IsPermanentFailure(const SmtpFailure &failure)
{
    // Only 5xx replies are permanent; any other code counts as temporary.
    return failure.replyCode() >= 500 && failure.replyCode() <= 599;
}

bool IsPermanentLookupFailure(LookupFailure failure)
{
    return failure == LookupFailure::NoSuchDomain || failure == LookupFailure::NullMx
        || failure == LookupFailure::NoUsableName;
}

RetryDecision DecideRetry(int n, bool temporary, const std::function<void(const QString &)> &log, bool mayReturn)
{
    const OptionsSnapshot options = CurrentOptions();
    // With retries turned off, or for a permanent failure, the file is returned at once.
    if (!options->RetryLater || !temporary)
        return RetryDecision::Return;
    const QDateTime now = Now();
    RetryState state;
    // A false result means no attempt is left within RetryDays.
    if (!ScheduleNextAttempt(n, now.toSecsSinceEpoch(), options->RetryDays, state)) {
        // Without leave to return, the result is Return and no give-up line is logged.
        if (!mayReturn)
            return RetryDecision::Return;
        log(Format(texts::Log131, {QString::number(options->RetryDays)}));
        return RetryDecision::GiveUp;
    }
    // The next time is an offset from now, which keeps now's time zone for the log text.
    const QDateTime next = now.addSecs(state.nextAttempt - now.toSecsSinceEpoch());
    log(Format(texts::Log130, {QLocale::system().toString(next, QLocale::ShortFormat)}));
    return RetryDecision::Deferred;
}

} // namespace qp
