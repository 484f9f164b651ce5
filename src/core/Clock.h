// Wall-clock access behind a seam, for behaviour that depends on the date or
// time (Received dates, the MX cache's day, log stamps). Tests may install a fixed clock.
#pragma once
#include <QDateTime>
#include <functional>

namespace qp {

// Local date and time now, to the second.
QDateTime Now();
// Replaces the clock; an empty function restores the system clock.
void SetClock(std::function<QDateTime()> clock);

} // namespace qp
