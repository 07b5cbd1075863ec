#pragma once

namespace Kilnhouse::AppLocation {

// Whether the launch must stop because the application is moving itself. Never on Linux: the package
// manager installs it, and there is no disk image or quarantine folder to move out of.
bool moveIfNeeded();

} // namespace Kilnhouse::AppLocation
