/*
 * Routes the engine's Web Notifications for one page to the desktop and back. A static list holds
 * every live instance, and the profile's presenter function walks it to hand each notification to
 * the instance whose site holds the notification's origin. Each shown notification is owned in
 * mShown under the handle the desktop returned. It stays there until the page closes it, the
 * desktop closes it or reports a failure, or the instance goes.
 */
#include "desktop/page_notifications.h"

#include <QList>
#include <QWebEngineNotification>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWidget>

#include "bridge/site_origin.h"
#include "core/log.h"

namespace TessavinBundle {

namespace {
// Every page whose notifications are shown. A profile has one presenter for all its pages: it
// hands a notification to the page of its site.
QList<PageNotifications*>& pagesShowing() {
    // A function-local static, so it exists before the first instance appends to it; the raw
    // pointers are removed in the destructor, so present never reaches a deleted instance.
    static QList<PageNotifications*> pages;
    return pages;
}
} // namespace

PageNotifications::PageNotifications(QWebEnginePage& page, const QUrl& site, QWidget& window)
    : QObject(&page), mPage(page), mSite(site), mWindow(&window) {
    pagesShowing().append(this);
    // Set again for every instance, always to the same static function, so the order in which
    // windows are made changes nothing.
    page.profile()->setNotificationPresenter(&PageNotifications::present);
    connect(&page, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, QWebEnginePage::Feature feature) {
                onPermissionRequested(origin, feature);
            });
    connect(&mDesktop, &Platform::DesktopNotifications::Clicked, this, &PageNotifications::onClicked);
    connect(&mDesktop, &Platform::DesktopNotifications::Closed, this, &PageNotifications::onClosed);
    connect(&mDesktop, &Platform::DesktopNotifications::Failed, this,
            [this](quint64 handle, const QString& message) {
                qCWarning(logBundle).noquote() << "A notification of the page could not be shown:" << message;
                onClosed(handle);
            });
}

PageNotifications::~PageNotifications() {
    pagesShowing().removeAll(this);
    // The page is going: nothing could answer a click on what it showed.
    for (const auto& [handle, notification] : mShown)
        mDesktop.Close(handle);
}

void PageNotifications::onPermissionRequested(const QUrl& origin, int feature) {
    // Other features (camera, location, ...) are not this object's to decide.
    if (feature != QWebEnginePage::Notifications)
        return;
    // Granted only when both hold; a frame of another origin is refused even when the desktop
    // could show notifications.
    const bool ownSite = IsInsideSite(origin, mSite);
    const bool granted = ownSite && mDesktop.Available();
    if (!granted)
        qCInfo(logBundle).noquote() << "Refused notifications to" << origin.toString()
                                    << (ownSite ? "(this system shows none)"
                                                : "(not the application's site)");
    mPage.setFeaturePermission(origin, QWebEnginePage::Notifications,
                               granted ? QWebEnginePage::PermissionGrantedByUser
                                       : QWebEnginePage::PermissionDeniedByUser);
}

void PageNotifications::present(std::unique_ptr<QWebEngineNotification> notification) {
    // The first registered instance whose site holds the origin takes it; with two windows on the
    // same site, the older one gets every notification.
    for (PageNotifications* page : pagesShowing()) {
        if (IsInsideSite(notification->origin(), page->mSite)) {
            page->show(std::move(notification));
            return;
        }
    }
    qCWarning(logBundle).noquote() << "Dropped a notification of" << notification->origin().toString()
                                   << "- no window shows that site.";
}

void PageNotifications::show(std::unique_ptr<QWebEngineNotification> notification) {
    // A notification with the tag of one still shown takes its place.
    quint64 replaces = 0;
    if (!notification->tag().isEmpty()) {
        for (const auto& [handle, shown] : mShown) {
            if (shown->matches(notification.get())) {
                replaces = handle;
                break;
            }
        }
    }
    // The old one is dropped without closing it on the desktop, since its handle goes to Show as
    // the one to replace.
    if (replaces != 0)
        forget(replaces);
    const quint64 handle =
        mDesktop.Show({notification->title(), notification->message(), notification->icon(), replaces});
    QWebEngineNotification* shown = notification.get();
    // The page closed it, or it went with its document.
    connect(shown, &QWebEngineNotification::closed, this, [this, handle] {
        mDesktop.Close(handle);
        forget(handle);
    });
    // Stored before show(), so anything show() sets off finds the entry under handle.
    mShown[handle] = std::move(notification);
    shown->show();
}

void PageNotifications::onClicked(quint64 handle) {
    const auto shown = mShown.find(handle);
    if (shown == mShown.end())
        return;
    // The window comes forward before the page's click handler runs.
    bringWindowForward();
    shown->second->click();
}

void PageNotifications::onClosed(quint64 handle) {
    const auto shown = mShown.find(handle);
    if (shown == mShown.end())
        return;
    // Disconnected first: close() emits closed, whose handler would otherwise ask the desktop to
    // close what it already closed.
    disconnect(shown->second.get(), nullptr, this, nullptr);
    shown->second->close();
    forget(handle);
}

void PageNotifications::forget(quint64 handle) {
    const auto shown = mShown.find(handle);
    if (shown == mShown.end())
        return;
    disconnect(shown->second.get(), nullptr, this, nullptr);
    // It may be the sender of the signal being handled.
    shown->second.release()->deleteLater();
    // Erased after release, so the map no longer owns the object that deleteLater will delete.
    mShown.erase(shown);
}

void PageNotifications::bringWindowForward() {
    // mWindow is a QPointer: once the window is deleted, a click only fires in the page.
    if (!mWindow)
        return;
    QWidget* window = mWindow->window();
    // Clears only the minimized bit, so a maximized window comes back maximized.
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace TessavinBundle
