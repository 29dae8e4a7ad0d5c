#include "platform/assistive_technology.h"

#include <QAccessible>

namespace TessavinBundle::Platform {

// macOS has no bus to read: the system asks the application's windows for their accessibility
// as soon as VoiceOver or another client wants them, and Qt turns its accessibility on then. The
// web engine follows Qt's activation by itself on macOS; this only reports it.
struct AssistiveTechnology::Watcher : QAccessible::ActivationObserver {
    explicit Watcher(AssistiveTechnology& owner) : mOwner(owner) {
        QAccessible::installActivationObserver(this);
    }
    ~Watcher() override { QAccessible::removeActivationObserver(this); }
    void accessibilityActiveChanged(bool active) override { mOwner.update(active); }
    AssistiveTechnology& mOwner;
};

AssistiveTechnology::AssistiveTechnology(QObject* parent)
    : QObject(parent), mWatcher(std::make_unique<Watcher>(*this)) {
    update(QAccessible::isActive());
    reportFirstState();
}

AssistiveTechnology::~AssistiveTechnology() = default;

} // namespace TessavinBundle::Platform
