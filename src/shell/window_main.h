#pragma once

#include <memory>
#include <optional>

#include <QUrl>

#include "bundle/view.h"
#include "shell/tray_item_main.h"
#include "shell/window_splash.h"

class Canvas;
class Scanner;

// The demo's main window: a coloured header with the logo above the viewer, a splash window
// while loading, the questions the demo asks before closing, when the child stops answering
// and when the page links to another site, and a barcode scanner for the page.
class windowMain : public TessavinBundle::View {
    Q_OBJECT
public:
    windowMain();
    ~windowMain() override;

    // The demo's bundle identifier; the demo child knows it too.
    static constexpr auto BundleIdentifier = "com.tessavinbundle.demo";
    // The scheme of the demo's own links ("tessavinbundle-demo://..."), as its desktop entry
    // declares it.
    static constexpr auto URLScheme = "tessavinbundle-demo";
    // Where the demo's version manifest would be published.
    static constexpr auto UpdateAddress = "https://updates.tessavinbundle.example/bundle/version.json";
    // The demo's release key (its secret half is not part of the sources).
    static constexpr auto UpdatePublicKey = "+R+nMOzgWETcXm3gg3QEE+qsv8AEcUeFQXR+PJRss3c=";

    // The splash window's status text for a load state; none for a state that leaves the
    // text as it is (Complete).
    static std::optional<QString> LoadStatusText(qint64 state);

protected:
    void Opening() override;
    void LoadStatusChanged() override;
    void PositionViewer(QWebEngineView* viewer) override;
    void Ready() override;
    void Resized() override;
    void Resizing() override;
    bool CancelClosing(bool appQuitting) override;
    // A window a page opened asks the same question before it closes with unsaved changes.
    bool CancelClosingWindow(QWidget& window, bool modified, bool appQuitting) override;
    bool HeartbeatFailed(qint64 secondsSinceFirstFailure) override;
    void LinkPressed(const QString& url) override;
    void HashtagChanged(const QString& hashtag) override;
    // "barcode" (in any letter case) starts a scan; the answer follows as a "barcode" message.
    void MessageReceived(const QString& name, const TessavinBundle::Json& parameters) override;
    // Links and files a start asked to open go to the page as the message "open" with
    // {"items": [...]}.
    void OpenRequested(const QStringList& items) override;
    void Closing() override;

    // Opens url in the user's web browser; false when no browser took it. Overridable so
    // that tests never start a browser.
    virtual bool OpenInBrowser(const QUrl& url);

    // Shown from Opening until the page is ready.
    std::unique_ptr<windowSplash> splashScreen;
    // The tray item, installed only when the demo is started with "--tray".
    std::unique_ptr<trayItemMain> trayItem;
    Scanner* scanner = nullptr;
    // Puts the tray item in the desktop's tray; a desktop without a tray is logged and the
    // demo goes on without the item.
    void installTrayItem();

private:
    void centreLogo();
    void scanner_ScanCancelled();
    void scanner_ScanCompleted(const QString& text);
    void scanner_ScanFailed();

    QWidget* rectHeader = nullptr;
    Canvas* canvasLogo = nullptr;
};
