#include "bridge/page_bridge.h"

#include <cmath>
#include <utility>

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "bridge/site_origin.h"
#include "core/log.h"
#include "platform/memory.h"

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

QString PageBridge::PageScript(const QUrl& site, const QString& takePiece) {
    // Qt WebChannel's own client, wrapped into the bridge's function so that it adds no global.
    static const QString client = resourceText(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    static const QString bridge = resourceText(QStringLiteral(":/tessavinbundle/bridge/page_bridge.js"));
    // The origin goes in as a JSON string literal, so nothing in it can end the literal.
    const auto literal = [](const QString& text) {
        return QString::fromUtf8(
            QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
    };
    QString script = bridge;
    script.replace(QStringLiteral("/*QWEBCHANNEL*/"), client);
    script.replace(QStringLiteral("/*ORIGIN*/"), literal(SiteOrigin(site)));
    script.replace(QStringLiteral("/*TAKEPIECE*/"), literal(takePiece));
    script.replace(QStringLiteral("/*PIECELENGTH*/"), QString::number(PieceLength));
    return script;
}

PageBridge::PageBridge(QWebEnginePage* page, const QUrl& site, Handler handler)
    : QObject(page), mPage(page), mSite(site), mHandler(std::move(handler)),
      mTakePiece(QStringLiteral("tessavinbundlePiece") +
                 QString::number(QRandomGenerator::global()->generate64(), 16)) {
    mChannel = new QWebChannel(this);
    mEndpoint = new PageBridgeEndpoint(this);
    mChannel->registerObject(ObjectName, mEndpoint);

    QWebEngineScript script;
    script.setName(ScriptName);
    script.setSourceCode(PageScript(site, mTakePiece));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    page->scripts().insert(script);

    connect(page, &QWebEnginePage::urlChanged, this, &PageBridge::onUrlChanged);
    // A long text of a page that is going away belongs to no request of the next one. Should
    // the page stay after all, it is let go of the text, so that its next requests can follow.
    connect(page, &QWebEnginePage::loadStarted, this, [this] {
        if (mLong)
            dropLong("belonged to a page that started loading another");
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
    mWaiting.push_back({method, arguments, std::move(longFirst)});
    handleWaiting();
}

void PageBridge::handleWaiting() {
    // A request that comes in while another is being handled (its dialog turns the event loop)
    // waits its turn, and so does one that comes while a long text is being taken, so the
    // page's requests are handled one at a time, in order.
    if (mBusy || mLong || mWaiting.empty())
        return;
    mBusy = true;
    {
        const auto done = qScopeGuard([this] { mBusy = false; });
        while (!mWaiting.empty()) {
            Waiting next = std::move(mWaiting.front());
            mWaiting.pop_front();
            const auto release = qScopeGuard([this, &next] {
                if (next.ReleaseLong)
                    releaseLong();
            });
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

void PageBridge::receiveLong(const QString& method, const QJsonArray& arguments, double totalLength) {
    if (!fromSite())
        return;
    if (mLong) {
        // The page's script sends no request before the last one's text is taken.
        qCWarning(logBridge, "Dropped a page request that came while a long argument was being taken");
        return;
    }
    // The length comes from the page: anything but a whole number in range is refused.
    const std::optional<qsizetype> room = PieceReservation(totalLength);
    mLong.emplace();
    mLong->Pull = ++mPulls;
    if (!room || *room == 0) {
        dropLong("gave no usable length");
        return;
    }
    mLong->Clock.start();
    mLong->Method = method;
    mLong->Arguments = arguments;
    mLong->Length = *room;
    try {
        // The whole text in one block from the start: growing it piece by piece would copy it
        // again and again and hold it twice at each step.
        mLong->Text.reserve(size_t(*room));
        Platform::AdviseLargeBuffer(mLong->Text.data(), mLong->Text.capacity());
    } catch (const std::bad_alloc&) {
        // Never unwound through the web channel: the request is dropped instead.
        dropLong("did not fit in memory");
        return;
    }
    for (int i = 0; i < PiecesInFlight; ++i)
        askForPiece();
}

void PageBridge::askForPiece() {
    // Pieces are asked for in turn and the page hands them out in turn, each after the last.
    const qint64 coming = mLong->Received + qint64(mLong->Asked) * PieceLength;
    if (coming >= mLong->Length || !mPage)
        return;
    ++mLong->Asked;
    const QPointer<PageBridge> self(this);
    mPage->runJavaScript(QStringLiteral("window[\"%1\"](false)").arg(mTakePiece), QWebEngineScript::MainWorld,
                         [self, pull = mLong->Pull](const QVariant& piece) {
                             if (self)
                                 self->takePiece(pull, piece);
                         });
}

void PageBridge::takePiece(quint64 pull, const QVariant& piece) {
    if (!mLong || mLong->Pull != pull)
        return;
    --mLong->Asked;
    // Anything but a text (the page went elsewhere, or its script gave out early) ends it.
    if (piece.typeId() != QMetaType::QString || !fromSite()) {
        dropLong("did not come whole");
        return;
    }
    const QString text = piece.toString();
    const QByteArray bytes = text.toUtf8();
    mLong->Received += text.size();
    if (text.isEmpty()) {
        dropLong("did not come whole");
        return;
    }
    if (mLong->Received > mLong->Length) {
        dropLong("was longer than the page said");
        return;
    }
    if (qsizetype(mLong->Text.size()) + bytes.size() > MaxAssembledBytes) {
        dropLong("is larger than the bridge takes");
        return;
    }
    try {
        mLong->Text.append(bytes.constData(), size_t(bytes.size()));
    } catch (const std::bad_alloc&) {
        dropLong("did not fit in memory");
        return;
    }
    ++mLong->Pieces;
    if (mLong->Received < mLong->Length) {
        askForPiece();
        return;
    }
    qCDebug(logBridge, "Took a long argument of %lld characters in %d pieces in %lld ms",
            static_cast<long long>(mLong->Length), mLong->Pieces,
            static_cast<long long>(mLong->Clock.elapsed()));
    Long whole = std::move(*mLong);
    mLong.reset();
    // Ahead of any request that came meanwhile: the page made this one first. The page's
    // promise settles once it has been handled (a dialog it opens may stay for long).
    mWaiting.push_front({whole.Method, whole.Arguments, std::move(whole.Text), true});
    handleWaitingSoon();
}

void PageBridge::releaseLong() {
    if (mPage)
        mPage->runJavaScript(QStringLiteral("window[\"%1\"](true)").arg(mTakePiece),
                             QWebEngineScript::MainWorld);
}

void PageBridge::dropLong(const char* why) {
    qCWarning(logBridge, "Dropped a page request whose argument %s", why);
    mLong.reset();
    releaseLong();
    handleWaitingSoon();
}

void PageBridge::handleWaitingSoon() {
    // Not inside the web engine's answer to a script of ours: a request that opens a dialog
    // turns the event loop there, and the engine hands out no further answers to scripts until
    // that returns.
    QMetaObject::invokeMethod(this, &PageBridge::handleWaiting, Qt::QueuedConnection);
}

QString PageBridge::fileChannelOffer(const QString& token) const {
    if (!mFileChannelOffer || !fromSite())
        return QString();
    // The channel's secret opens the user's files: it goes only where a request would be
    // served, never to a script of the page that has no token.
    if (!mAuthenticates || !mAuthenticates(token)) {
        qCWarning(logBridge, "Refused the file channel to a page request without a valid auth token");
        return QString();
    }
    return mFileChannelOffer();
}

QString PageBridgeEndpoint::fileChannel(const QString& token) {
    return mBridge->fileChannelOffer(token);
}

QString PageBridgeEndpoint::request(const QString& method, const QJsonArray& arguments) {
    mBridge->receive(method, arguments, std::nullopt);
    return QString();
}

QString PageBridgeEndpoint::requestLong(const QString& method, const QJsonArray& arguments,
                                        double totalLength) {
    mBridge->receiveLong(method, arguments, totalLength);
    return QString();
}

} // namespace TessavinBundle
