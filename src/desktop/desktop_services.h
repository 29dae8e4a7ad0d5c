#pragma once
// The desktop services of one window's page: its notifications, printing, clipboard and dropped
// files, and whether the application starts at login. A child object of the window; the page's
// rows (desktop_methods.h) are handed it by whoever puts the page's services together.

#include <optional>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include "platform/desktop_entry.h"

class QWebEngineView;
class QWidget;

namespace TessavinBundle {

class PageClipboard;
class PageNotifications;
class PagePrinting;

class DesktopServices : public QObject {
    Q_OBJECT
public:
    explicit DesktopServices(QWidget& window);
    ~DesktopServices() override;

    // This application as it starts at login: its own executable, under the identifier id, with
    // those options of this start that the application allows (see LoginArguments).
    static Platform::LoginItem ThisApplication(const QString& id, const QStringList& allowedOptions);
    // The arguments of commandLine (its program first) that a start at login repeats: only the
    // application's own options named in allowed, each either a switch ("--tray", matched whole) or
    // an option with its value ("--appearance=", matched as "--appearance=dark"). Nothing after
    // "--" (items to open) or "--webEngineArgs" (the engine's switches) is looked at, and nothing
    // else is ever kept: a debugging port or a sandbox switch would otherwise open at every login.
    static QStringList LoginArguments(const QStringList& commandLine, const QStringList& allowed);
    // What starts at login; unset until the application's identifier is known.
    void SetLoginItem(Platform::LoginItem item) { mLoginItem = std::move(item); }
    const std::optional<Platform::LoginItem>& LoginItem() const { return mLoginItem; }

    // The web view that shows the pages of site: its notifications, print dialog, clipboard and
    // drops from now on. The services go with the view.
    void Attach(QWebEngineView& view, const QUrl& site);
    // The page's printing while a view is attached, else null.
    PagePrinting* Printing() const;
    PageNotifications* Notifications() const;
    PageClipboard* Clipboard() const;

    // The window is going: no print under way reports anything more.
    void Close();

signals:
    // Local files were dropped on the page (after the page received the drop).
    void FilesDropped(const QStringList& paths);

private:
    QWidget& mWindow;
    std::optional<Platform::LoginItem> mLoginItem;
    QPointer<PagePrinting> mPrinting;
    QPointer<PageNotifications> mNotifications;
    QPointer<PageClipboard> mClipboard;
};

} // namespace TessavinBundle
