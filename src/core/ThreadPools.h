// Thread pools whose threads all run from the start and never expire. Every Qt
// thread needs a wake-up descriptor when it starts, and a start that fails for
// want of descriptors or threads aborts the process or leaves its caller
// waiting for ever; so no pool thread may start later, on a path that a flood
// can reach. Set up on the UI thread at start-up.
#pragma once

class QThreadPool;

namespace qp {

// Starts `threads` threads in the pool now, turns expiry off and caps the pool
// at that number, so later work waits for a running thread instead of starting
// one. Returns how many threads run (fewer only when the system refused some).
int FixPoolThreads(QThreadPool &pool, int threads);

} // namespace qp
