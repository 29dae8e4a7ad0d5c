#pragma once

#include <memory>
#include <optional>

#include <QUrl>

#include "bundle/view.h"
#include "shell/window_splash.h"

class Canvas;

// The demo's main window: a coloured header with the logo above the viewer, a splash window
// while loading, and the questions the demo asks before closing, when the child stops
// answering and when the page links to another site.
class windowMain : public TessavinBundle::View {
    Q_OBJECT
public:
    windowMain();
    ~windowMain() override;

    // The demo's bundle identifier; the demo child knows it too.
    static constexpr auto BundleIdentifier = "com.tessavinbundle.demo";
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
    bool HeartbeatFailed(qint64 secondsSinceFirstFailure) override;
    void LinkPressed(const QString& url) override;
    void HashtagChanged(const QString& hashtag) override;

    // Opens url in the user's web browser; false when no browser took it. Overridable so
    // that tests never start a browser.
    virtual bool OpenInBrowser(const QUrl& url);

    // Shown from Opening until the page is ready.
    std::unique_ptr<windowSplash> splashScreen;

private:
    void centreLogo();

    QWidget* rectHeader = nullptr;
    Canvas* canvasLogo = nullptr;
};
