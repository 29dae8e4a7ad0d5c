#include "bridge/window_verbs.h"

#include <QWidget>

#include <array>
#include <functional>

namespace TessavinBundle {

bool ApplyWindowVerb(QWidget& window, const QString& verb) {
    struct Verb {
        const char* Name;
        std::function<void(QWidget&)> Apply;
    };
    static const std::array<Verb, 6> verbs{{
        {"close", [](QWidget& w) { w.close(); }},
        {"minimize", [](QWidget& w) { w.showMinimized(); }},
        {"maximize", [](QWidget& w) { w.showMaximized(); }},
        {"restore", [](QWidget& w) { w.showNormal(); }},
        {"hide", [](QWidget& w) { w.hide(); }},
        {"show", [](QWidget& w) { w.show(); }},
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
