// Where a window with saved bounds goes: kept where it was when enough of it
// shows on some screen, otherwise moved onto the nearest screen. Pure; any thread.
#pragma once
#include <QList>
#include <QPoint>
#include <QRect>

namespace qp {

// frame: the saved outer bounds; screens: the screens' available areas (the
// first is the primary). Returns the top-left corner to use.
QPoint PlaceOnScreens(const QRect &frame, const QList<QRect> &screens);

} // namespace qp
