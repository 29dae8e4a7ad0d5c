#pragma once
// The window-control verbs a page may send: close, minimize, maximize, restore, hide, show.

#include <QString>

class QWidget;

namespace TessavinBundle {

// Applies the verb (letter case ignored) to the window; false, doing nothing, for any other
// verb. "close" goes through the window's normal closing path, which may still veto it.
bool ApplyWindowVerb(QWidget& window, const QString& verb);

} // namespace TessavinBundle
