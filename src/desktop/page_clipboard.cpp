#include "desktop/page_clipboard.h"

#include <QWebEngineLoadingInfo>
#include <QWebEngineNavigationRequest>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "bridge/site_origin.h"
#include "core/json.h"

namespace TessavinBundle {

namespace {
const QString GuardName = QStringLiteral("tessavinbundle-clipboard-guard");

// A second line inside the frames where it runs. The engine's switches are off while a frame of
// another origin is in the page; a frame of the site that the site sandboxes (an opaque origin)
// is not seen as another, and in the moment between a foreign frame's request and the engine
// taking the switches off, its document would find them on. Frames of another origin get what
// the web gives without the switches: no "paste" from a script, "copy" and "cut" only while the
// user is acting (a click). The asynchronous navigator.clipboard is refused to such frames by the
// engine itself (the permissions policy keeps it to the page's own origin).
QString guardScript(const QUrl& site) {
    return QStringLiteral(R"((() => {
  const site = %1;
  let origin = "null";
  try { origin = window.origin; } catch (e) { /* an opaque origin */ }
  if (origin === site)
    return;
  const execCommand = Document.prototype.execCommand;
  const guarded = function execCommand_(command, ...rest) {
    const name = String(command).toLowerCase();
    if (name === "paste")
      return false;
    if ((name === "copy" || name === "cut") && !(navigator.userActivation && navigator.userActivation.isActive))
      return false;
    return execCommand.call(this, command, ...rest);
  };
  Object.defineProperty(Document.prototype, "execCommand", { value: guarded, writable: false, configurable: false });
  // A command run through another realm's execCommand still fires its paste event here first.
  addEventListener("paste", (event) => {
    if (navigator.userActivation && navigator.userActivation.isActive)
      return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
})();)")
        .arg(QString::fromStdString(Json(SiteOrigin(site).toStdString()).dump()));
}
} // namespace

PageClipboard::PageClipboard(QWebEnginePage& page, const QUrl& site)
    : QObject(&page), mPage(page), mSite(site) {
    QWebEngineScript guard;
    guard.setName(GuardName);
    guard.setSourceCode(guardScript(site));
    guard.setInjectionPoint(QWebEngineScript::DocumentCreation);
    guard.setWorldId(QWebEngineScript::MainWorld);
    guard.setRunsOnSubFrames(true);
    page.scripts().insert(guard);
    // On from the start: the first document's scripts may use it as they load.
    apply();
    // Emitted for every navigation the page lets happen, a frame's as well as the main frame's, as
    // it begins (a redirect begins anew): before the frame's server has been asked.
    connect(&page, &QWebEnginePage::navigationRequested, this, &PageClipboard::onNavigation);
    connect(&page, &QWebEnginePage::loadingChanged, this, &PageClipboard::onLoading);
    connect(&page, &QWebEnginePage::urlChanged, this, &PageClipboard::onUrlChanged);
}

bool PageClipboard::Allowed() const {
    const QWebEngineSettings* settings = mPage.settings();
    return settings->testAttribute(QWebEngineSettings::JavascriptCanAccessClipboard) &&
           settings->testAttribute(QWebEngineSettings::JavascriptCanPaste);
}

bool PageClipboard::IsOwnFrame(const QUrl& url, const QUrl& site) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("about"))
        return true;
    // "blob:http://127.0.0.1:8080/<id>" belongs to the origin written inside it.
    if (scheme == QLatin1String("blob"))
        return IsInsideSite(QUrl(url.path(QUrl::FullyEncoded)), site);
    return IsInsideSite(url, site);
}

void PageClipboard::onNavigation(QWebEngineNavigationRequest& request) {
    if (request.isMainFrame()) {
        mMainLoading = true;
        mForeignSinceMain = false;
        return;
    }
    if (IsOwnFrame(request.url(), mSite))
        return;
    mForeignFrame = mForeignSinceMain = true;
    apply();
}

void PageClipboard::onLoading(const QWebEngineLoadingInfo& loading) {
    if (loading.status() == QWebEngineLoadingInfo::LoadStartedStatus)
        return;
    // A new document replaced the one before and every frame in it; it can hold only frames asked
    // for since its navigation began. A load that failed or stopped may have left the document
    // before in place, with its frames: what was seen stays.
    if (loading.status() == QWebEngineLoadingInfo::LoadSucceededStatus && mMainLoading)
        mForeignFrame = mForeignSinceMain;
    mMainLoading = false;
    apply();
}

void PageClipboard::onUrlChanged(const QUrl& url) {
    // An empty address is the page before its first document: it counts as the site's.
    mMainOwn = url.isEmpty() || IsInsideSite(url, mSite);
    apply();
}

void PageClipboard::apply() {
    const bool on = mMainOwn && !mForeignFrame;
    QWebEngineSettings* settings = mPage.settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, on);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, on);
}

} // namespace TessavinBundle
