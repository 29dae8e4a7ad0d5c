/*
 * Holds the desktop helpers of one window and is a QObject child of that window. Attach creates
 * the printing, notification, clipboard and file-drop helpers for a web view. Until Attach runs,
 * the accessors return null. ThisApplication describes the running program as a login item whose
 * command line keeps only allowed options. The destructor calls Close, so printing is closed
 * before this object goes away.
 */
#include "desktop/desktop_services.h"

#include <algorithm>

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

Platform::LoginItem DesktopServices::ThisApplication(const QString& id, const QStringList& allowedOptions) {
    Platform::LoginItem item;
    item.Id = id;
    item.Name = QGuiApplication::applicationDisplayName();
    item.Program = QCoreApplication::applicationFilePath();
    item.Arguments = LoginArguments(QCoreApplication::arguments(), allowedOptions);
    return item;
}

// Index 0, the program itself, is skipped, and reading stops at "--" or "--webEngineArgs". An
// allowed option ending in "=" needs a value after it: with "--profile=", "--profile=work" is kept
// but "--profile=" alone is dropped. Other options must match exactly, and an empty option matches
// nothing.
QStringList DesktopServices::LoginArguments(const QStringList& commandLine, const QStringList& allowed) {
    const auto isAllowed = [&allowed](const QString& argument) {
        return std::any_of(allowed.begin(), allowed.end(), [&argument](const QString& option) {
            if (option.endsWith(QLatin1Char('=')))
                return argument.size() > option.size() && argument.startsWith(option);
            return !option.isEmpty() && argument == option;
        });
    };
    QStringList kept;
    for (qsizetype i = 1; i < commandLine.size(); ++i) {
        const QString& argument = commandLine.at(i);
        if (argument == QLatin1String("--") || argument == QLatin1String("--webEngineArgs"))
            break;
        if (isAllowed(argument))
            kept << argument;
    }
    return kept;
}

// Files dropped on the view are forwarded as this object's FilesDropped.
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

// The null check covers a window that never reached Attach, which includes the call from the
// destructor.
void DesktopServices::Close() {
    if (mPrinting)
        mPrinting->Close();
}

} // namespace TessavinBundle
