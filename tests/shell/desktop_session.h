#pragma once
// A desktop of the test's own: an Xvfb display with a system tray (trayer) on it, so that the
// tray item and screen reading run for real. Made before the application object, which then
// opens on that display.

#include <sys/types.h>

#include <QPoint>
#include <QString>
#include <QStringList>

namespace TessavinBundle::Testing {

class DesktopSession {
public:
    // Starts Xvfb on a free display, points DISPLAY at it and the application at the X11
    // window system, and starts the tray. When something is missing, Problem() says what and
    // the application stays on the window system it was given.
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Once the application exists: waits until the tray has taken its place.
    void WaitForTray();

    // Why the desktop tests cannot run here; empty when they can.
    static QString Problem();

private:
    pid_t mServer = 0;
    pid_t mTray = 0;
};

// Runs xdotool on the test's display; false when it failed.
bool XDoTool(const QStringList& arguments);
// Moves the pointer to a point of the screen and clicks button (1 left, 3 right) count times.
bool ClickAt(QPoint at, int button, int count = 1);

// With TESSAVINBUNDLE_SCREENSHOT_DIR set, saves the whole screen there as name.png.
void SaveScreenshot(const QString& name);

} // namespace TessavinBundle::Testing
