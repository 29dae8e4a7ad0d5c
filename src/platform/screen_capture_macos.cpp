/*
 * Takes one picture of every screen on the next turn of the event loop and reports them together
 * through Captured, or Failed when no screen yields a picture. The argument to Start is ignored,
 * and Request holds nothing.
 */
#include "platform/screen_capture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

namespace TessavinBundle::Platform {

struct ScreenCapture::Request {};

ScreenCapture::ScreenCapture(QObject* parent) : QObject(parent) {}
ScreenCapture::~ScreenCapture() = default;

const char* ScreenCapture::Method() {
    return "screens";
}

void ScreenCapture::Start(int) {
    // Deferred with a zero timer, so Captured or Failed is emitted only after Start has returned,
    // from the event loop of this object's thread.
    QTimer::singleShot(0, this, [this] {
        QList<QImage> pictures;
        for (QScreen* screen : QGuiApplication::screens()) {
            const QImage picture = screen->grabWindow(0).toImage();
            if (!picture.isNull())
                pictures.append(picture);
        }
        // Without the screen-recording permission the system hands out no picture at all.
        if (pictures.isEmpty())
            emit Failed(
                QStringLiteral("The system did not let this application read the screen (allow it under "
                               "Privacy & Security, Screen Recording)."));
        else
            emit Captured(pictures);
    });
}

} // namespace TessavinBundle::Platform
