/*
 * Answers false on each call, so finishLaunching goes on past it.
 */
#include "Kilnhouse/Shell/AppLocation.h"

namespace Kilnhouse::AppLocation {

bool moveIfNeeded() {
    return false;
}

} // namespace Kilnhouse::AppLocation
