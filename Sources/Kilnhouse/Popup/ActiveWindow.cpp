/*
 * Reads which window is active from the root window and later asks the window manager to bring
 * such a window back. Both public functions start from Qt's own xcb connection and do nothing
 * without one, so callers need no platform check. The lookups are blocking round trips to the X
 * server, and a failed reply turns into "none" rather than an error.
 */
#include "Kilnhouse/Popup/ActiveWindow.h"

#include <QGuiApplication>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <xcb/xcb.h>

namespace Kilnhouse::ActiveWindow {

namespace {

xcb_connection_t* connection() {
    const auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!application)
        return nullptr;
    const auto* x11 = application->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t* connection) {
    // Takes the first screen of the setup, and XCB_NONE when the server lists none.
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_NONE};
}

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    // The 1 asks for the atom only if it already exists. A name nobody has registered gives
    // XCB_ATOM_NONE, which `cardinal` answers without asking the server.
    const auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The first 32-bit value of a window's property, whatever type its owner gave it; none when it isn't set.
std::optional<std::uint32_t> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // The length counts 32-bit units, so 1 fetches at most four bytes.
    const auto cookie = xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    // Since the request accepts a property of whatever type, format and length have to be checked
    // before the bytes are read as a 32-bit number.
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

} // namespace

std::optional<std::uint32_t> otherApplications() {
    xcb_connection_t* x = connection();
    if (!x)
        return std::nullopt;
    const xcb_window_t root = rootWindow(x);
    const auto window = cardinal(x, root, atom(x, "_NET_ACTIVE_WINDOW"));
    if (!window || *window == XCB_NONE)
        return std::nullopt;
    // A window of ours isn't where the user came from.
    const auto pid = cardinal(x, *window, atom(x, "_NET_WM_PID"));
    // A window that states no process id passes as another application's.
    if (pid && *pid == static_cast<std::uint32_t>(::getpid()))
        return std::nullopt;
    return window;
}

void activate(std::uint32_t window) {
    xcb_connection_t* x = connection();
    if (!x)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(x, "_NET_ACTIVE_WINDOW");
    // Source 2: a pager acting for the user, which window managers honour without a timestamp.
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    // The message goes to the root window with the substructure masks, which is where a window
    // manager listens for such requests.
    xcb_send_event(x, 0, rootWindow(x), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    // xcb only queues the event; without the flush it could wait until something else is sent.
    xcb_flush(x);
}

} // namespace Kilnhouse::ActiveWindow
