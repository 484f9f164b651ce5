// Titles of the top-level windows of the X desktop, read through xcb from the
// window manager's client list. Empty where no X server runs. UI thread.
#pragma once
#include <QStringList>

namespace qp {

// Each title at most 200 characters; windows without a readable title are left out.
QStringList DesktopWindowTitles();

} // namespace qp
