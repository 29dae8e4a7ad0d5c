#pragma once
// A window's place and size kept as the settings "left", "top", "width" and "height": written
// as the window moves and resizes, read back when it has been built.

#include <functional>

#include <QString>
#include <QVariant>

class QWidget;

namespace TessavinBundle {

class RememberedGeometry {
public:
    using Read = std::function<QVariant(const QString& name, const QVariant& fallback)>;
    using Write = std::function<void(const QString& name, const QVariant& value)>;

    // A stored left or top below 0 is not restored, so the window keeps the platform's
    // placement on that axis; width and height default to the window's own. Where the window
    // system places windows itself (Wayland) no place is restored or remembered.
    static void Restore(QWidget& window, const Read& read);
    static void RememberPosition(const QWidget& window, const Write& write);
    static void RememberSize(const QWidget& window, const Write& write);
};

} // namespace TessavinBundle
