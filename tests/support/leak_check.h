#pragma once

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace TessavinBundle::Testing {

// For test programs that open an X11 display. The X11 window system loads Mesa's software GL
// driver and unloads it when the display closes; the sanitizer's check at exit would then find
// the few objects the driver leaves behind and could not name the unloaded driver to suppress
// them. Called once the tests have run, while everything is still loaded: our objects are all
// gone or reachable by then. Does nothing in a build without the sanitizers.
inline void CheckLeaksWhileTheDisplayIsOpen() {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
}

} // namespace TessavinBundle::Testing
