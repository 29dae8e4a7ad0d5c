#include "bridge/page_bridge.h"

#include <cmath>
#include <utility>

#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "bridge/site_origin.h"
#include "core/log.h"

// The script is compiled into the library as an ordinary source, so an installed static
// library carries it; a static library's resources register only when asked for by name.
static void registerBridgeResource() {
    Q_INIT_RESOURCE(page_bridge);
}

namespace TessavinBundle {

namespace {
const QString ObjectName = QStringLiteral("tessavinbundle");
const QString ScriptName = QStringLiteral("tessavinbundle-bridge");

QString resourceText(const QString& path) {
    static const bool registered = (registerBridgeResource(), true);
    Q_UNUSED(registered);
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
    script.replace(QStringLiteral("/*PIECELENGTH*/"), QString::number(PieceLength));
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
    // Pieces of a page that is going away belong to no request of the next one.
    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        std::string().swap(mPieces);
        mPiecesOverflowed = false;
    });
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

bool PageBridge::fromSite() const {
    if (!mPage)
        return false;
    if (IsInsideSite(mPage->url(), mSite))
        return true;
    qCWarning(logBridge).noquote() << "Dropped a page request from outside the site:"
                                   << mPage->url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery |
                                                            QUrl::RemoveFragment);
    return false;
}

void PageBridge::receive(const QString& method, const QJsonArray& arguments,
                         std::optional<std::string> longFirst) {
    if (!fromSite())
        return;
    // A request that comes in while another is being handled (its dialog turns the event loop)
    // waits its turn, so the page's requests are handled one at a time, in order.
    mWaiting.push_back({method, arguments, std::move(longFirst)});
    if (mBusy)
        return;
    mBusy = true;
    {
        const auto done = qScopeGuard([this] { mBusy = false; });
        while (!mWaiting.empty()) {
            Waiting next = std::move(mWaiting.front());
            mWaiting.pop_front();
            mHandler(next.Method, next.Arguments, next.LongFirst ? &*next.LongFirst : nullptr);
        }
    }
    emit Idle();
}

std::optional<qsizetype> PageBridge::PieceReservation(double totalLength) {
    if (!std::isfinite(totalLength) || totalLength < 0 || totalLength > double(MaxAssembledBytes) ||
        totalLength != std::floor(totalLength))
        return std::nullopt;
    return qsizetype(totalLength);
}

void PageBridge::dropPieces(const char* why) {
    qCWarning(logBridge, "Dropped a page request whose argument %s", why);
    std::string().swap(mPieces);
    mPiecesOverflowed = true;
}

void PageBridge::appendPiece(const QString& piece, double totalLength) {
    if (!fromSite() || mPiecesOverflowed)
        return;
    // The length comes from the page: anything but a whole number in range is refused.
    const std::optional<qsizetype> room = PieceReservation(totalLength);
    if (!room) {
        dropPieces("gave no usable length");
        return;
    }
    const QByteArray bytes = piece.toUtf8();
    if (qsizetype(mPieces.size()) + bytes.size() > MaxAssembledBytes) {
        dropPieces("is larger than the bridge takes");
        return;
    }
    try {
        // The whole text in one block from the first piece on: growing it piece by piece would
        // copy it again and again and hold it twice at each step.
        if (mPieces.empty())
            mPieces.reserve(size_t(*room));
        mPieces.append(bytes.constData(), size_t(bytes.size()));
    } catch (const std::bad_alloc&) {
        // Never unwound through the web channel: the request is dropped instead.
        dropPieces("did not fit in memory");
    }
}

void PageBridge::receiveAssembled(const QString& method, const QJsonArray& arguments) {
    std::string text;
    text.swap(mPieces);
    if (std::exchange(mPiecesOverflowed, false))
        return;
    receive(method, arguments, std::move(text));
}

QString PageBridgeEndpoint::request(const QString& method, const QJsonArray& arguments) {
    mBridge->receive(method, arguments, std::nullopt);
    return QString();
}

QString PageBridgeEndpoint::appendPiece(const QString& piece, double totalLength) {
    mBridge->appendPiece(piece, totalLength);
    return QString();
}

QString PageBridgeEndpoint::requestAssembled(const QString& method, const QJsonArray& arguments) {
    mBridge->receiveAssembled(method, arguments);
    return QString();
}

} // namespace TessavinBundle
