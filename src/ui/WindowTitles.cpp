// _NET_CLIENT_LIST of the root window, then _NET_WM_NAME (UTF-8) or WM_NAME
// (Latin-1) of each client. Replies are bounded: at most 4096 windows and 200
// characters of each title are asked for.
#include "ui/WindowTitles.h"
#include <QGuiApplication>
#include <xcb/xcb.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qp {
namespace {

// xcb_get_property counts its length argument in 4-byte units, and each window id in a format-32
// client list fills one unit, so this one value caps the number of ids asked for.
constexpr uint32_t kMaxWindows = 4096;
constexpr uint32_t kMaxTitleBytes = 800;  // 200 characters of up to 4 bytes

// xcb hands back replies allocated with malloc that the caller must free, so Reply owns them
// through std::free and releases each one on every return path.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// The second argument, only_if_exists = 1, keeps the server from creating a name it doesn't know;
// such a name, or a failed request, gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Both replies are claimed even when the UTF-8 one is used, so neither stays queued on the
// connection. Format 8 is required because the value is read as bytes; an empty or missing
// _NET_WM_NAME falls back to WM_NAME.
QString readTitle(xcb_connection_t *c, xcb_get_property_cookie_t utf8, xcb_get_property_cookie_t latin1)
{
    const Reply<xcb_get_property_reply_t> wide(xcb_get_property_reply(c, utf8, nullptr));
    const Reply<xcb_get_property_reply_t> narrow(xcb_get_property_reply(c, latin1, nullptr));
    if (wide && wide->format == 8 && xcb_get_property_value_length(wide.get()) > 0)
        return QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(wide.get())),
                                 xcb_get_property_value_length(wide.get()));
    if (narrow && narrow->format == 8 && xcb_get_property_value_length(narrow.get()) > 0)
        return QString::fromLatin1(static_cast<const char *>(xcb_get_property_value(narrow.get())),
                                   xcb_get_property_value_length(narrow.get()));
    return {};
}

} // namespace

QStringList DesktopWindowTitles()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c || xcb_connection_has_error(c))
        return {};
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    if (!screens.rem)
        return {};
    const xcb_atom_t clientList = atom(c, "_NET_CLIENT_LIST");
    const xcb_atom_t wmName = atom(c, "_NET_WM_NAME");
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    if (clientList == XCB_ATOM_NONE)
        return {};
    // Only the first screen's root window is asked, from offset 0 and without deleting the
    // property.
    const Reply<xcb_get_property_reply_t> list(xcb_get_property_reply(
        c, xcb_get_property(c, 0, screens.data->root, clientList, XCB_ATOM_WINDOW, 0, kMaxWindows), nullptr));
    // The values are read below as 32-bit window ids, so any other format is treated as no list.
    if (!list || list->format != 32)
        return {};
    const auto *windows = static_cast<const xcb_window_t *>(xcb_get_property_value(list.get()));
    // The value length is in bytes for format 32; 12 bytes, for example, are 3 windows.
    const int count = xcb_get_property_value_length(list.get()) / 4;
    struct Pending {
        xcb_get_property_cookie_t utf8, latin1;
    };
    std::vector<Pending> pending;
    pending.reserve(count);
    // Every request is sent before any reply is read, so the whole list costs about one round trip
    // instead of two per window.
    for (int i = 0; i < count; ++i)
        pending.push_back({xcb_get_property(c, 0, windows[i], wmName, utf8, 0, kMaxTitleBytes / 4),
                           xcb_get_property(c, 0, windows[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0,
                                            kMaxTitleBytes / 4)});
    QStringList titles;
    for (const Pending &p : pending) {
        // 800 bytes of ASCII decode to 800 characters, so the text is cut again to 200.
        const QString title = readTitle(c, p.utf8, p.latin1).left(200);
        if (!title.isEmpty())
            titles << title;
    }
    return titles;
}

} // namespace qp
