#pragma once
// The page's Web Notifications on the desktop: the permission is granted to the child's own
// site and refused to every other origin, each notification of the site is shown through
// Platform::DesktopNotifications, a click on it brings the window to the front and fires the
// notification's "click" in the page, and one the desktop closes fires its "close".

#include <map>
#include <memory>

#include <QObject>
#include <QPointer>
#include <QUrl>

#include "platform/desktop_notifications.h"

class QWebEngineNotification;
class QWebEnginePage;
class QWidget;

namespace TessavinBundle {

class PageNotifications : public QObject {
    Q_OBJECT
public:
    // page: the viewer's page, showing the pages of site; window: what a click brings to the
    // front. Lives as long as page (its child).
    PageNotifications(QWebEnginePage& page, const QUrl& site, QWidget& window);
    ~PageNotifications() override;

    // Who the notifications come from (the application's name, icon and desktop entry).
    void SetSender(const Platform::DesktopNotifications::Sender& sender) { mDesktop.SetSender(sender); }

    // The notifications of the site now on the desktop.
    int ShownCount() const { return int(mShown.size()); }

private:
    // The profile's one presenter hands each notification to the PageNotifications of its site.
    static void present(std::unique_ptr<QWebEngineNotification> notification);
    void show(std::unique_ptr<QWebEngineNotification> notification);
    void onPermissionRequested(const QUrl& origin, int feature);
    void onClicked(quint64 handle);
    void onClosed(quint64 handle);
    void bringWindowForward();
    // Lets a notification go without telling the page anything more.
    void forget(quint64 handle);

    QWebEnginePage& mPage;
    QUrl mSite;
    QPointer<QWidget> mWindow;
    Platform::DesktopNotifications mDesktop;
    std::map<quint64, std::unique_ptr<QWebEngineNotification>> mShown;
};

} // namespace TessavinBundle
