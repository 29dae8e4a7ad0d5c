// "Scan screen" on the test's own X display: the code is shown by another window, also one
// that the scanning window covers.
#include <gtest/gtest.h>

#include <cstring>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "barcode_pictures.h"
#include "desktop_session.h"
#include "platform/screen_capture.h"
#include "shell/scanner_window.h"

using namespace TessavinBundle::Testing;

namespace {

// Runs twice on the same code window, once shown and once hidden. The hidden run must report
// `Failed`, so a success in the shown run cannot come from anything but the screen.
TEST(ScanScreen, FindsACodeShownInAnotherWindowEvenBehindTheScanningWindow) {
    if (!DesktopSession::Problem().isEmpty())
        GTEST_SKIP() << DesktopSession::Problem().toStdString();
    // No camera sources, so the scanning window does not open a camera during the screen scan.
    FrameSources::Override none([] { return std::vector<FrameSourceChoice>{}; });
    const QString code = QStringLiteral("https://tessavinbundle.example/screen/7");

    QLabel codeWindow;
    codeWindow.setPixmap(QPixmap::fromImage(QrPicture(code, 4)));
    codeWindow.move(80, 120);
    codeWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&codeWindow));

    for (const bool codeShown : {true, false}) {
        codeWindow.setVisible(codeShown);
        windowScanner scanning(nullptr);
        QStringList outcomes;
        QObject::connect(&scanning, &windowScanner::Completed,
                         [&](const QString& text) { outcomes << text; });
        QObject::connect(&scanning, &windowScanner::Failed, [&] { outcomes << QStringLiteral("failed"); });
        // Right over the code.
        scanning.move(codeWindow.pos() - QPoint(20, 20));
        scanning.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&scanning));
        // The overlap is asserted so that the code really lies under the scanning window, which
        // the test name promises.
        ASSERT_TRUE(scanning.geometry().intersects(codeWindow.geometry()));
        if (codeShown)
            SaveScreenshot(QStringLiteral("scanning_window"));

        scanning.findChild<QPushButton*>(QStringLiteral("buttonScanScreen"))->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.isEmpty(); }, 20000)) << codeShown;
        EXPECT_EQ(outcomes, QStringList{codeShown ? code : QStringLiteral("failed")});
        // The window hides after either outcome.
        EXPECT_FALSE(scanning.isVisible());
    }
}

// An X11 application in a Wayland session (XWayland) would read a black screen: the session
// decides, and the portal is asked.
TEST(ScanScreen, AnX11ApplicationInAWaylandSessionAsksThePortal) {
    if (!DesktopSession::Problem().isEmpty())
        GTEST_SKIP() << DesktopSession::Problem().toStdString();
    using TessavinBundle::Platform::ScreenCapture;
    // With neither variable set, the method is "screens". Setting either one alone switches it to
    // "portal", and it is unset again before the next one is tried.
    EXPECT_STREQ(ScreenCapture::Method(), "screens");
    for (const char* variable : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
        qputenv(variable, std::strcmp(variable, "WAYLAND_DISPLAY") == 0 ? "wayland-0" : "wayland");
        EXPECT_STREQ(ScreenCapture::Method(), "portal") << variable;
        qunsetenv(variable);
    }
    EXPECT_STREQ(ScreenCapture::Method(), "screens");
}

} // namespace
