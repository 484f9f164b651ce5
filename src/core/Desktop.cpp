// The installed desktop port; a silent one until the UI (or a test) installs its own.
#include "core/Desktop.h"
#include <atomic>

namespace qp {
namespace {

class SilentDesktop final : public Desktop {
public:
    void appendLogLine(const QString &) override {}
    void setStatusLine(const QString &) override {}
    void markBusy() override {}
    void markIdle() override {}
    void errorBeep() override {}
    void messageBox(const QString &, const QString &, Icon) override {}
};

SilentDesktop g_silent;
std::atomic<Desktop *> g_desktop{&g_silent};

} // namespace

Desktop &TheDesktop() { return *g_desktop.load(); }

void SetDesktop(Desktop *desktop) { g_desktop.store(desktop ? desktop : &g_silent); }

} // namespace qp
