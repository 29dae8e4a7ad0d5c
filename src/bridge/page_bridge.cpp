#include "bridge/page_bridge.h"

#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "bridge/site_origin.h"
#include "bundle/log.h"

namespace TessavinBundle {

namespace {
const QString ObjectName = QStringLiteral("tessavinbundle");
const QString ScriptName = QStringLiteral("tessavinbundle-bridge");

QString resourceText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("The bridge resource %s is missing from the build", qPrintable(path));
    return QString::fromUtf8(file.readAll());
}
} // namespace

QString PageBridge::PageScript(const QUrl& site) {
    // Qt WebChannel's own client, wrapped into the bridge's function so that it adds no global.
    static const QString client = resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    static const QString bridge = resourceText(QStringLiteral(":/tessavinbundle/bridge/page_bridge.js"));
    // The origin goes in as a JSON string literal, so nothing in it can end the literal.
    const QString origin = QString::fromUtf8(
        QJsonDocument(QJsonArray{SiteOrigin(site)}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
    QString script = bridge;
    script.replace(QStringLiteral("/*QWEBCHANNEL*/"), client);
    script.replace(QStringLiteral("/*ORIGIN*/"), origin);
    return script;
}

PageBridge::PageBridge(QWebEnginePage* page, const QUrl& site, Handler handler)
    : QObject(page), mPage(page), mSite(site), mHandler(std::move(handler)) {
    mChannel = new QWebChannel(this);
    mEndpoint = new PageBridgeEndpoint(this);
    mChannel->registerObject(ObjectName, mEndpoint);

    QWebEngineScript script;
    script.setName(ScriptName);
    script.setSourceCode(PageScript(site));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    connect(page, &QWebEnginePage::urlChanged, this, &PageBridge::onUrlChanged);
    onUrlChanged(page->url());
}

PageBridge::~PageBridge() {
    if (mPage && mInstalled)
        mPage->setWebChannel(nullptr);
}

void PageBridge::onUrlChanged(const QUrl& url) {
    // Before the first load the page has no address; it is about to load the site.
    const bool inside = url.isEmpty() || IsInsideSite(url, mSite);
    if (inside == mInstalled || !mPage)
        return;
    mPage->setWebChannel(inside ? mChannel : nullptr);
    mInstalled = inside;
}

void PageBridge::receive(const QString& method, const QJsonArray& arguments) {
    if (!mPage)
        return;
    if (!IsInsideSite(mPage->url(), mSite)) {
        qCWarning(logBridge).noquote() << "Dropped a page request from outside the site:"
                                       << mPage->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                                                QUrl::RemoveFragment);
        return;
    }
    // A request that comes in while another is being handled (its dialog turns the event loop)
    // waits its turn, so the page's requests are handled one at a time, in order.
    mWaiting.emplace_back(method, arguments);
    if (mBusy)
        return;
    mBusy = true;
    const auto done = qScopeGuard([this] { mBusy = false; });
    while (!mWaiting.empty()) {
        auto [nextMethod, nextArguments] = std::move(mWaiting.front());
        mWaiting.pop_front();
        mHandler(nextMethod, nextArguments);
    }
}

QString PageBridgeEndpoint::request(const QString& method, const QJsonArray& arguments) {
    mBridge->receive(method, arguments);
    return QString();
}

} // namespace TessavinBundle
