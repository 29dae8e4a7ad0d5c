#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "desktop_session.h"
#include "support/test_application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before the application object: it opens on the display the session picks.
    TessavinBundle::Testing::DesktopSession desktop;
    TessavinBundle::Testing::TestApplication app(argc, argv);
    desktop.WaitForTray();
    const int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The X11 window system loads Mesa's software GL driver here and unloads it when the
    // display closes; the check at exit would then find the few objects the driver leaves
    // behind and could not name the unloaded driver to suppress them. Our objects are all
    // gone or reachable by now, so check here, with everything still loaded.
    __lsan_do_leak_check();
#endif
    return status;
}
