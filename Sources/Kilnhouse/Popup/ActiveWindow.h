#pragma once

#include <cstdint>
#include <optional>

// The window the user was working in, on X11: read from the root window's _NET_ACTIVE_WINDOW and
// handed the focus back through the window manager. Elsewhere (Wayland, offscreen) there is none,
// and the window manager decides where the focus goes.
namespace Kilnhouse::ActiveWindow {

// The active window, when it belongs to another process.
std::optional<std::uint32_t> otherApplications();

// Asks the window manager to activate the window; the request's outcome is not checked.
void activate(std::uint32_t window);

} // namespace Kilnhouse::ActiveWindow
