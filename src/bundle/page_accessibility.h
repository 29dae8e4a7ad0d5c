#pragma once
// The pages' accessibility tree and the desktop's assistive technology. The web engine builds the
// tree while Qt's accessibility is on (on Linux once the engine's environment allows it, see
// Platform::ReserveEngineEnvironment), and Qt 6.4 turns it on only as its accessibility bridge
// connects, once, at start. This follows the desktop's state afterwards and says in the log what
// a change means for the running application: a screen reader started later reaches it from the
// next start. The tree is not switched off while running: the engine's way back on could not be
// shown to bring a current tree back to the screen reader.

#include <QAccessible>
#include <QObject>

#include "platform/assistive_technology.h"

namespace TessavinBundle {

class PageAccessibility : public QObject, public QAccessible::ActivationObserver {
    Q_OBJECT
public:
    explicit PageAccessibility(QObject* parent = nullptr);
    ~PageAccessibility() override;

    // What the desktop says now.
    bool AssistiveTechnologyActive() const { return mDesktop.IsActive(); }
    // Qt's accessibility (and with it the pages' tree) has been turned on in this run.
    bool ReachedDesktop() const { return mReachedDesktop; }

private:
    void follow(bool active);
    void accessibilityActiveChanged(bool active) override;

    Platform::AssistiveTechnology mDesktop;
    bool mReachedDesktop = false;
};

} // namespace TessavinBundle
