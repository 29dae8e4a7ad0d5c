#include <gtest/gtest.h>

#include "desktop_session.h"
#include "support/leak_check.h"
#include "support/test_application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Before the application object: it opens on the display the session picks.
    TessavinBundle::Testing::DesktopSession desktop;
    TessavinBundle::Testing::TestApplication app(argc, argv);
    desktop.WaitForTray();
    const int status = RUN_ALL_TESTS();
    TessavinBundle::Testing::CheckLeaksWhileTheDisplayIsOpen();
    return status;
}
