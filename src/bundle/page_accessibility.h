#pragma once
// The pages' accessibility tree, on while assistive technology is active on the desktop. The web
// engine builds the tree only while Qt's accessibility is on (on Linux once the engine's
// environment allows it, see Platform::ReserveEngineEnvironment). Qt 6.4 reads the desktop's state
// once, as its accessibility bridge connects; this follows the later changes: off when the
// assistive technology goes (the tree's cost goes with it), on again when it comes back.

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

private:
    void follow(bool active);
    void accessibilityActiveChanged(bool active) override;

    Platform::AssistiveTechnology mDesktop;
    // Qt's bridge has reached the desktop's accessibility bus: only then does turning Qt's
    // accessibility on again reach a screen reader.
    bool mReachedDesktop = false;
};

} // namespace TessavinBundle
