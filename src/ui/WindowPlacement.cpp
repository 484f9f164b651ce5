// Keeps a restored window reachable: its title bar must be grabbable on a screen.
#include "ui/WindowPlacement.h"
#include <algorithm>

namespace qp {

QPoint PlaceOnScreens(const QRect &frame, const QList<QRect> &screens)
{
    if (screens.isEmpty())
        return frame.topLeft();
    // Enough to see and grab: the top strip, 120 px of it (or all of a narrower window).
    const QRect titleStrip(frame.topLeft(), QSize(frame.width(), std::min(frame.height(), 30)));
    const int needed = std::min(frame.width(), 120);
    const QRect *nearest = &screens.first();
    qint64 nearestDistance = -1;
    for (const QRect &screen : screens) {
        const QRect shown = screen.intersected(titleStrip);
        if (shown.width() >= needed && shown.height() >= std::min(titleStrip.height(), 20))
            return frame.topLeft();
        const QPoint d = screen.center() - frame.center();
        const qint64 distance = qint64(d.x()) * d.x() + qint64(d.y()) * d.y();
        if (nearestDistance < 0 || distance < nearestDistance) {
            nearestDistance = distance;
            nearest = &screen;
        }
    }
    // Inside the nearest screen, as close as can be to where it was; its top-left
    // corner first when the window is larger than the screen.
    const QRect &s = *nearest;
    const int left = std::max(s.left(), std::min(frame.left(), s.right() + 1 - frame.width()));
    const int top = std::max(s.top(), std::min(frame.top(), s.bottom() + 1 - frame.height()));
    return {left, top};
}

} // namespace qp
