// The demo page's Scanner card against the real demo window and child: the page asks for
// "barcode", the scan ends in the scanning window, and the page receives the outcome.
#include <gtest/gtest.h>

#include <QTest>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "../shell/barcode_pictures.h"
#include "page_support.h"
#include "shell/scanner_window.h"
#include "shell/window_main.h"
#include "support/temp_environment.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

TEST(DemoPageScanner, TheScanButtonGetsTheOutcomeWithItsExactBody) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    // The code holds an ampersand, double quotes and a non-ASCII character, so the body check
    // below also proves that the quotes are escaped in the JSON the page receives.
    const QString code = QStringLiteral("https://tessavinbundle.example/ticket?n=42&seat=\"7A\" ✓");
    windowMain window;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.isVisible() && window.windowTitle() == QStringLiteral("TessavinBundle Demo"); },
        30000));
    QWebEnginePage* page = window.findChild<QWebEngineView*>()->page();
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));

    // Each case gives the cameras to offer, what to do to the scanning window once it opens, the
    // exact "barcode" body expected, and the text shown under the button.
    const struct {
        const char* what;
        FrameSources::Provider cameras;
        std::function<void(windowScanner&)> act;
        std::string body;
        std::string shown;
    } cases[] = {
        {"a camera that sees the code",
         [&] { return std::vector{FakeCameraChoice(QStringLiteral("Desk"), {QrPicture(code, 4)})}; },
         [](windowScanner&) {},
         R"({"result":true,"value":"https://tessavinbundle.example/ticket?n=42&seat=\"7A\" ✓"})",
         "result ok: Scanned"},
        {"a cancelled scan", [] { return std::vector<FrameSourceChoice>{}; },
         [](windowScanner& w) { w.reject(); }, R"({"result":false})",
         "result error: No barcode: the scan was cancelled or found nothing"},
    };
    for (const auto& c : cases) {
        // The override lasts only for this iteration, so each scan sees only its own case's
        // cameras.
        FrameSources::Override cameras(c.cameras);
        PageValue(page, QStringLiteral("(document.getElementById('scanButton').click(), true)"));
        windowScanner* scanning = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return (scanning = window.findChild<windowScanner*>()) != nullptr; }, 30000))
            << c.what;
        // In the first case nothing is done, so the camera's QR frame ends the scan. In the
        // second, no camera is offered and the window is rejected.
        c.act(*scanning);
        const Json shown =
            PageValue(page, QStringLiteral("(async () => {"
                                           "  const out = document.getElementById('scanResult');"
                                           "  while (out.classList.contains('pending'))"
                                           "    await new Promise((r) => setTimeout(r, 20));"
                                           "  return out.className + ': ' + out.textContent; })()"));
        EXPECT_EQ(shown, c.shown) << c.what;
        // The data of the last "barcode" message is turned back into a string, so it is compared
        // byte for byte with the expected body.
        const Json body = PageValue(page, QStringLiteral("JSON.stringify(TessavinBundleDemo.messages()"
                                                         ".filter((m) => m.name === 'barcode').pop().data)"));
        EXPECT_EQ(body, c.body) << c.what;
        // The next case must not find this scanning window while it is still closing, so the loop
        // waits until it is gone.
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.findChild<windowScanner*>() == nullptr; }, 5000));
    }
    // After the cancelled scan, scanValue still shows the code from the first case: a cancelled
    // scan does not clear it.
    EXPECT_EQ(PageValue(page, QStringLiteral("document.getElementById('scanValue').textContent")),
              code.toStdString());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

} // namespace
