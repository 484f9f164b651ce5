// The address other machines reach this one at, for the listener's second
// binding when mail from other machines is allowed.
#pragma once
#include <QString>

namespace qp {

// The first IPv4 address of the first interface that is up, running and not
// the loopback interface, in the system's interface order; empty when there is
// none.
// (The host name's address is no answer: Debian maps it to 127.0.1.1.)
QString FirstNonLoopbackIPv4();

} // namespace qp
