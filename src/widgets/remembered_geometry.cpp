#include "widgets/remembered_geometry.h"

#include <QWidget>

#include "platform/window_system.h"

namespace TessavinBundle {

void RememberedGeometry::Restore(QWidget& window, const Read& read) {
    const auto readInteger = [&read](const char* name, qint64 fallback) {
        bool ok = false;
        const qint64 value = read(QLatin1String(name), fallback).toLongLong(&ok);
        return ok ? value : fallback;
    };
    // Where the window system places windows itself (Wayland), a stored place means nothing.
    if (Platform::WindowPlacesAreKnown()) {
        const qint64 left = readInteger("left", -1);
        if (left >= 0)
            window.move(int(left), window.y());
        const qint64 top = readInteger("top", -1);
        if (top >= 0)
            window.move(window.x(), int(top));
    }
    window.resize(int(readInteger("width", window.width())), window.height());
    window.resize(window.width(), int(readInteger("height", window.height())));
}

void RememberedGeometry::RememberPosition(const QWidget& window, const Write& write) {
    // A Wayland client never learns where its window is: what Qt holds is no place on the screen,
    // and would move the window there in a later X11 session.
    if (!Platform::WindowPlacesAreKnown())
        return;
    write(QStringLiteral("left"), window.x());
    write(QStringLiteral("top"), window.y());
}

void RememberedGeometry::RememberSize(const QWidget& window, const Write& write) {
    write(QStringLiteral("width"), window.width());
    write(QStringLiteral("height"), window.height());
}

} // namespace TessavinBundle
