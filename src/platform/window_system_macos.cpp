/*
 * Answers both window-system questions for macOS with yes.
 */
#include "platform/window_system.h"

namespace TessavinBundle::Platform {

bool WindowPlacesAreKnown() {
    return true;
}

bool MinimisedStateIsReported() {
    return true;
}

} // namespace TessavinBundle::Platform
