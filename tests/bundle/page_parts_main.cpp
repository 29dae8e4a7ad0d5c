// The page parts' tests: the engine's stand-in camera and microphone, so that a page's request for
// them reaches the host as on a machine that has them.
#include "support/test_application.h"

int main(int argc, char** argv) {
    // Before the engine starts; the variable is set for every test (and only replaced here).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + QByteArrayLiteral(" --use-fake-device-for-media-stream"));
    return TessavinBundle::Testing::RunGuiTests(argc, argv);
}
