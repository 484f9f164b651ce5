// The program's icon and its busy animation: an envelope with a dot that walks
// around its edge, drawn at any size (16, 32 and 48 px offered, scalable beyond).
// UI thread.
#pragma once
#include <QIcon>

namespace qp {

// Frame 0 is the resting icon; frames 1 to 3 are the animation's.
QIcon EnvelopeIcon(int frame);

} // namespace qp
