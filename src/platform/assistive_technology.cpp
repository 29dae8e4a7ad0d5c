#include "platform/assistive_technology.h"

#include "core/log.h"

namespace TessavinBundle::Platform {

// What every OS's watcher shares: the state it reads first, logged once, and each change after.

void AssistiveTechnology::reportFirstState() const {
    qCInfo(logBundle) << "Assistive technology:" << (mActive ? "active" : "not active");
}

void AssistiveTechnology::update(bool active) {
    if (active == mActive)
        return;
    mActive = active;
    emit Changed(active);
}

} // namespace TessavinBundle::Platform
