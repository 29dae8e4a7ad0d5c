#include "desktop/desktop_services.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWebEngineView>
#include <QWidget>

#include "desktop/dropped_files.h"
#include "desktop/page_clipboard.h"
#include "desktop/page_notifications.h"
#include "desktop/page_printing.h"

namespace TessavinBundle {

DesktopServices::DesktopServices(QWidget& window) : QObject(&window), mWindow(window) {}

DesktopServices::~DesktopServices() {
    Close();
}

DesktopServices* DesktopServices::Of(QWidget& window) {
    return window.findChild<DesktopServices*>(QString(), Qt::FindDirectChildrenOnly);
}

Platform::LoginItem DesktopServices::ThisApplication(const QString& id) {
    Platform::LoginItem item;
    item.Id = id;
    item.Name = QGuiApplication::applicationDisplayName();
    item.Program = QCoreApplication::applicationFilePath();
    // Options such as --tray start it the same way again; links and files it was asked to open
    // this time are not opened again at every login. After "--" there are items only.
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--"))
            break;
        if (argument.startsWith(QLatin1Char('-')) && argument.size() > 1)
            item.Arguments << argument;
    }
    return item;
}

void DesktopServices::Attach(QWebEngineView& view, const QUrl& site) {
    QWebEnginePage& page = *view.page();
    mPrinting = new PagePrinting(view);
    mNotifications = new PageNotifications(page, site, mWindow);
    mClipboard = new PageClipboard(page, site);
    auto* drops = new DroppedFiles(view);
    connect(drops, &DroppedFiles::Dropped, this, &DesktopServices::FilesDropped);
}

PagePrinting* DesktopServices::Printing() const {
    return mPrinting;
}

PageNotifications* DesktopServices::Notifications() const {
    return mNotifications;
}

PageClipboard* DesktopServices::Clipboard() const {
    return mClipboard;
}

void DesktopServices::Close() {
    if (mPrinting)
        mPrinting->Close();
}

} // namespace TessavinBundle
