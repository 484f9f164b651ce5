// Wall-clock access behind a seam, for behaviour that depends on the date or
// time (Received dates, the MX cache's day, log stamps), and a steady clock for
// waits that a change of the date must not stretch. Tests may install either.
#pragma once
#include <QDateTime>
#include <functional>

namespace qp {

// Local date and time now, to the second.
QDateTime Now();
// Replaces the clock; an empty function restores the system clock.
void SetClock(std::function<QDateTime()> clock);

// Seconds on a clock that setting the date never moves and that counts time
// asleep too (the system's boot time), so a wait measured on it ends on time.
qint64 SteadySeconds();
// Replaces the steady clock; an empty function restores the system's.
void SetSteadyClock(std::function<qint64()> clock);

} // namespace qp
