#include "bridge/window_verbs.h"

#include <QVariant>
#include <QWidget>

#include <array>
#include <functional>

#include "platform/window_system.h"

namespace TessavinBundle {

namespace {
// A window system that never reports a window's minimised state (Wayland) cannot be asked to undo
// it either: a window that a verb minimised there is marked, and shown anew to bring it back.
constexpr char MinimisedByVerb[] = "tessavinbundleMinimisedByVerb";

void minimise(QWidget& window) {
    window.showMinimized();
    if (!Platform::MinimisedStateIsReported())
        window.setProperty(MinimisedByVerb, true);
}

void bringBack(QWidget& window) {
    if (!window.property(MinimisedByVerb).toBool())
        return;
    window.setProperty(MinimisedByVerb, QVariant());
    if (window.isVisible())
        window.hide();
    window.show();
}
} // namespace

bool ApplyWindowVerb(QWidget& window, const QString& verb) {
    struct Verb {
        const char* Name;
        std::function<void(QWidget&)> Apply;
    };
    static const std::array<Verb, 6> verbs{{
        {"close", [](QWidget& w) { w.close(); }},
        {"minimize", minimise},
        {"maximize",
         [](QWidget& w) {
             bringBack(w);
             w.showMaximized();
         }},
        {"restore",
         [](QWidget& w) {
             bringBack(w);
             w.showNormal();
         }},
        {"hide", [](QWidget& w) { w.hide(); }},
        {"show",
         [](QWidget& w) {
             bringBack(w);
             w.show();
         }},
    }};
    for (const Verb& candidate : verbs) {
        if (verb.compare(QLatin1String(candidate.Name), Qt::CaseInsensitive) == 0) {
            candidate.Apply(window);
            return true;
        }
    }
    return false;
}

} // namespace TessavinBundle
