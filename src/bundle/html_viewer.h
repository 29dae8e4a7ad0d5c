#pragma once
// The HTML viewer of a bundle window and its rules: navigation inside the site stays, links
// out of it are reported instead of followed, a new window only ever shows the site's own pages,
// the child's own certificate is trusted at the child's address only, and hashtags are noticed.

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebEngineView>

#include "bridge/child_trust.h"

class QWebEngineNewWindowRequest;
class QWebEnginePage;
class QWidget;

namespace TessavinBundle {

class HtmlViewer : public QObject {
    Q_OBJECT
public:
    struct Site {
        // The application's base URL; empty when there is nothing to show.
        QUrl URL;
        // The child's self-signed certificate and the port it serves TLS on; null for a remote
        // application, whose certificate is checked as usual.
        QSslCertificate Pinned;
        qint64 PinnedPort = 0;
    };

    // Builds the web view as a child widget of window, filling it, with userAgent for all of
    // the page's traffic.
    HtmlViewer(QWidget* window, Site site, const QString& userAgent);
    ~HtmlViewer() override;

    QWebEngineView* WebView() const { return mView; }
    const Site& SiteShown() const { return mSite; }
    QWebEnginePage* Page() const;
    // Starts loading the site's address.
    void Load();
    // Hides the view and lets it go once the event loop turns; nothing is reported afterwards.
    void Dispose();

    // Makes the viewer of a new window for a page of the site that the page asked for
    // (window.open, target="_blank"); null opens nothing. The engine's new page is handed to that
    // viewer's page, so the two pages know each other as in a browser (window.opener, the handle
    // window.open returned). Unset, no new window is ever made.
    using NewWindow = std::function<HtmlViewer*(const QWebEngineNewWindowRequest& request)>;
    void SetNewWindow(NewWindow open) { mNewWindow = std::move(open); }

signals:
    // A main-frame navigation or a new-window request for an address outside the site (the
    // navigation was cancelled).
    void LinkPressed(const QString& url);
    // An address inside the site that carries a hashtag (possibly the one seen before).
    void HashtagSeen(const QString& hashtag);
    void DocumentComplete(const QString& url);
    void TitleChanged(const QString& title);

private:
    // True when the navigation is to be cancelled.
    bool cancelLoad(const QUrl& url);
    void noteHashtag(const QUrl& url);
    void onNewWindow(QWebEngineNewWindowRequest& request);

    Site mSite;
    // The child's certificate, trusted at its secure port on loopback only.
    ChildTrust mTrust;
    QPointer<QWebEngineView> mView;
    NewWindow mNewWindow;
};

// What decides whether the web engine can start in this process.
struct EngineStartFacts {
    // Platform::WebEngineSandboxRefusesUser(): root on Linux.
    bool SandboxRefusesUser = false;
    // QTWEBENGINE_DISABLE_SANDBOX is set, to any value (the engine reads only that it is set).
    bool DisableSandboxSet = false;
    // QTWEBENGINE_CHROMIUM_FLAGS, when set. The engine then takes its switches from it alone and
    // ignores the command line's.
    std::optional<QString> ChromiumFlags;
    // The application's command line; without the variable the engine takes the switches after
    // "--webEngineArgs".
    QStringList Arguments;
};

// The engine's switches on a command line: those after "--webEngineArgs", as one value for
// QTWEBENGINE_CHROMIUM_FLAGS (the engine splits it at spaces). The application puts them there
// when the variable is not set, since it sets the variable itself and the engine would then
// ignore the command line. A switch with a space in it cannot pass through the variable: it is
// left out, with a warning.
QByteArray EngineFlagsFromCommandLine(const QStringList& arguments);

// The engine's switches for this kind of desktop session: on Wayland the engine's PipeWire screen
// capturer is switched on (its feature WebRTCPipeWireCapturer), without which a page cannot share
// the screen there, since only the desktop's portal hands the screen out; elsewhere flags stay as
// they are. The feature joins the list of an "--enable-features" switch already given: the engine
// reads only the last such switch.
QByteArray EngineFlagsForSession(const QByteArray& flags, bool wayland);

// Whether this is a Wayland session, judged as the engine's screen capturer judges it:
// XDG_SESSION_TYPE is "wayland" and WAYLAND_DISPLAY is set (an application on XWayland too).
bool WaylandSession();

// The facts of this process: its user, its environment and its command line.
EngineStartFacts CurrentEngineStartFacts();

// Why the web engine cannot start with these facts, as a message that tells the user what to
// do; nothing when it can. Only what is known before the engine starts is judged: as root on
// Linux the sandbox must be switched off (the variable QTWEBENGINE_DISABLE_SANDBOX, or the
// switch --no-sandbox where the engine reads its switches).
std::optional<QString> EngineStartProblem(const EngineStartFacts& facts);

// Raises BundleError with EngineStartProblem's message for this process. Called before the
// first web-engine object is made: past that point the engine would end the process at once,
// with no word to the user.
void RequireEngineCanStart();

// Starts the web engine's own work (its profile and a render process) with a hidden blank
// page, so that it overlaps with the child's start instead of following it. Nothing is shown
// and nothing is reported; the page goes with this object.
class EngineWarmUp {
public:
    EngineWarmUp();
    ~EngineWarmUp();
    EngineWarmUp(const EngineWarmUp&) = delete;
    EngineWarmUp& operator=(const EngineWarmUp&) = delete;

private:
    std::unique_ptr<QWebEnginePage> mPage;
};

} // namespace TessavinBundle
