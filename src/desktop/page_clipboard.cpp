#include "desktop/page_clipboard.h"

#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include "bridge/site_origin.h"
#include "core/json.h"

namespace TessavinBundle {

namespace {
const QString GuardName = QStringLiteral("tessavinbundle-clipboard-guard");

// The engine's switches hold for every frame of the page, and document.execCommand("paste")
// reads the clipboard wherever they are on. In frames of other origins the guard gives
// execCommand what the web gives without the switches: no "paste" from a script, "copy" and
// "cut" only while the user is acting (a click). The asynchronous navigator.clipboard is
// refused to such frames by the engine itself (the permissions policy keeps it to the page's
// own origin).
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
    follow(site);
    connect(&page, &QWebEnginePage::urlChanged, this, &PageClipboard::follow);
}

bool PageClipboard::Allowed() const {
    const QWebEngineSettings* settings = mPage.settings();
    return settings->testAttribute(QWebEngineSettings::JavascriptCanAccessClipboard) &&
           settings->testAttribute(QWebEngineSettings::JavascriptCanPaste);
}

void PageClipboard::follow(const QUrl& url) {
    // An empty address is the page before its first document: it counts as the site's.
    const bool own = url.isEmpty() || IsInsideSite(url, mSite);
    QWebEngineSettings* settings = mPage.settings();
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, own);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, own);
}

} // namespace TessavinBundle
