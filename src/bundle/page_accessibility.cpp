/*
 * Notes whether Qt's accessibility was switched on at any point in this run. When the desktop's
 * assistive technology changes, it logs what that change means for the running application.
 */
#include "bundle/page_accessibility.h"

#include "core/log.h"

namespace TessavinBundle {

PageAccessibility::PageAccessibility(QObject* parent) : QObject(parent) {
    // Read now as well, since the observer reports only the changes that come later.
    mReachedDesktop = QAccessible::isActive();
    QAccessible::installActivationObserver(this);
    connect(&mDesktop, &Platform::AssistiveTechnology::Changed, this, &PageAccessibility::follow);
}

PageAccessibility::~PageAccessibility() {
    QAccessible::removeActivationObserver(this);
}

void PageAccessibility::accessibilityActiveChanged(bool active) {
    // Never reset: once the tree has been built in this run, the desktop counts as reached.
    if (active)
        mReachedDesktop = true;
}

void PageAccessibility::follow(bool active) {
    if (!active) {
        qCInfo(logBundle) << "Assistive technology ended.";
        return;
    }
    if (mReachedDesktop)
        qCInfo(logBundle) << "Assistive technology is back: the windows and pages are still reachable.";
    else
        // Qt's bridge connects to the accessibility bus only as the application starts.
        qCInfo(logBundle) << "Assistive technology started after the application: its windows and pages "
                             "reach it from the next start.";
}

} // namespace TessavinBundle
