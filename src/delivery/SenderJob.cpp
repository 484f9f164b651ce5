// Placeholder until the delivery work lands.
#include "delivery/SenderJob.h"

namespace qp {
void StartSenderJob(int) {}
} // namespace qp
