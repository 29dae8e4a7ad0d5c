#include "platform/window_system.h"

#include <QGuiApplication>

namespace TessavinBundle::Platform {

namespace {
// Qt's Wayland plugins are "wayland", "wayland-egl" and "wayland-generic"; XWayland clients use
// "xcb" and have the X11 rules.
bool onWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"), Qt::CaseInsensitive);
}
} // namespace

bool WindowPlacesAreKnown() {
    return !onWayland();
}

bool MinimisedStateIsReported() {
    return !onWayland();
}

} // namespace TessavinBundle::Platform
