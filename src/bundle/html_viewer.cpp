#include "bundle/html_viewer.h"

#include <algorithm>
#include <functional>

#include <QCoreApplication>
#include <QRegularExpression>

#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "bridge/child_trust.h"
#include "bridge/site_origin.h"
#include "bundle/child_install.h"
#include "core/errors.h"
#include "core/log.h"
#include "platform/system_info.h"
#include "widgets/edge_anchor.h"

namespace TessavinBundle {

namespace {
// The viewer's page asks before it navigates its main frame anywhere.
class ViewerPage : public QWebEnginePage {
public:
    using Filter = std::function<bool(const QUrl&)>;
    ViewerPage(QWebEngineProfile* profile, Filter cancelLoad, QObject* parent)
        : QWebEnginePage(profile, parent), mCancelLoad(std::move(cancelLoad)) {}

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        // Frames load wherever they point: a page may embed a map or a payment form of another
        // site, and the page itself stays where it is. No frame ever gets the bridge (only the
        // main frame of the child's origin does), and a frame that sends the whole page
        // elsewhere navigates the main frame, which is judged below.
        if (!isMainFrame)
            return true;
        return !mCancelLoad(url);
    }

private:
    Filter mCancelLoad;
};
} // namespace

HtmlViewer::HtmlViewer(QWidget* window, Site site, const QString& userAgent)
    : QObject(window), mSite(std::move(site)), mTrust(mSite.Pinned, int(mSite.PinnedPort)) {
    RequireEngineCanStart();
    auto* view = new QWebEngineView(window);
    auto* page = new ViewerPage(
        QWebEngineProfile::defaultProfile(), [this](const QUrl& url) { return cancelLoad(url); }, view);
    view->setPage(page);
    page->profile()->setHttpUserAgent(userAgent);
    connect(view, &QWebEngineView::loadFinished, this,
            [this, view](bool) { emit DocumentComplete(view->url().toString(QUrl::FullyEncoded)); });
    connect(view, &QWebEngineView::titleChanged, this, &HtmlViewer::TitleChanged);
    // The web engine does not ask before a change of the part after "#" within a document, so
    // such changes are seen here, when the address has changed.
    connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl& url) {
        if (IsInsideSite(url, mSite.URL))
            noteHashtag(QUrl(url.toString(QUrl::FullyEncoded)));
    });
    connect(page, &QWebEnginePage::newWindowRequested, this, &HtmlViewer::onNewWindow);
    // The child proves itself with a self-signed certificate, which the readiness wait saw on
    // the loopback address. The viewer trusts exactly that certificate at exactly that address;
    // every other site and certificate is checked as usual.
    connect(page, &QWebEnginePage::certificateError, this, [this](const QWebEngineCertificateError& error) {
        auto decision = error;
        const bool theChild = !error.certificateChain().isEmpty() &&
                              mTrust.Accepts(error.url(), error.certificateChain().first());
        if (theChild)
            decision.acceptCertificate();
        else
            decision.rejectCertificate();
    });
    mView = view;

    view->setGeometry(0, 0, window->width(), window->height());
    EdgeAnchor::Attach(view, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge);
    view->show();
}

HtmlViewer::~HtmlViewer() = default;

QWebEnginePage* HtmlViewer::Page() const {
    return mView ? mView->page() : nullptr;
}

void HtmlViewer::Load() {
    if (mView && !mSite.URL.isEmpty())
        mView->load(mSite.URL);
}

void HtmlViewer::Dispose() {
    if (!mView)
        return;
    mView->disconnect(this);
    if (auto* page = mView->page())
        page->disconnect(this);
    mView->hide();
    mView->deleteLater();
    mView = nullptr;
}

bool HtmlViewer::cancelLoad(const QUrl& address) {
    // Judged as the address reads in full, the way it is reported.
    const QString text = address.toString(QUrl::FullyEncoded);
    const QUrl url(text);
    if (!IsInsideSite(url, mSite.URL)) {
        emit LinkPressed(text);
        return true;
    }
    noteHashtag(url);
    return false;
}

void HtmlViewer::noteHashtag(const QUrl& url) {
    if (const std::optional<QString> hashtag = HashtagOf(url))
        emit HashtagSeen(*hashtag);
}

// A link with target "_blank" or window.open: inside the site it opens in a new window, when one
// is made for it; outside it goes to LinkPressed. The page that asked stays as it is.
void HtmlViewer::onNewWindow(QWebEngineNewWindowRequest& request) {
    const QString text = request.requestedUrl().toString(QUrl::FullyEncoded);
    if (text.isEmpty())
        return;
    if (!IsInsideSite(QUrl(text), mSite.URL)) {
        emit LinkPressed(text);
        return;
    }
    HtmlViewer* opened = mNewWindow ? mNewWindow(request) : nullptr;
    if (opened && opened->Page())
        request.openIn(opened->Page());
}

namespace {
// The engine's own switch parser takes "--name" and "-name", with or without "=value".
bool isNoSandboxSwitch(const QString& argument) {
    static const QRegularExpression noSandbox(QStringLiteral("^--?no-sandbox(=.*)?$"));
    return noSandbox.match(argument).hasMatch();
}
} // namespace

QByteArray EngineFlagsFromCommandLine(const QStringList& arguments) {
    const qsizetype marker = arguments.indexOf(QStringLiteral("--webEngineArgs"));
    if (marker < 0)
        return {};
    static const QRegularExpression space(QStringLiteral("\\s"));
    QStringList switches;
    for (const QString& argument : arguments.mid(marker + 1)) {
        if (argument.contains(space))
            qCWarning(logBundle).noquote()
                << "An engine switch with a space in it cannot be passed on:" << argument;
        else if (!argument.isEmpty())
            switches.append(argument);
    }
    return switches.join(QLatin1Char(' ')).toLocal8Bit();
}

QByteArray EngineFlagsForSession(const QByteArray& flags, bool wayland) {
    if (!wayland)
        return flags;
    static const QByteArray feature = QByteArrayLiteral("WebRTCPipeWireCapturer");
    static const QRegularExpression given(QStringLiteral("(^|\\s)--?enable-features=(\\S*)"));
    const QString text = QString::fromLocal8Bit(flags);
    QRegularExpressionMatch last;
    for (auto match = given.globalMatch(text); match.hasNext();)
        last = match.next();
    if (!last.hasMatch())
        return (flags.isEmpty() ? flags : flags + ' ') + "--enable-features=" + feature;
    const QStringList features = last.captured(2).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (features.contains(QString::fromLatin1(feature)))
        return flags;
    QString updated = text;
    updated.insert(last.capturedEnd(2),
                   (features.isEmpty() ? QString() : QStringLiteral(",")) + QString::fromLatin1(feature));
    return updated.toLocal8Bit();
}

bool WaylandSession() {
    return qEnvironmentVariable("XDG_SESSION_TYPE").startsWith(QLatin1String("wayland")) &&
           !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty();
}

EngineStartFacts CurrentEngineStartFacts() {
    EngineStartFacts facts;
    facts.SandboxRefusesUser = Platform::WebEngineSandboxRefusesUser();
    facts.DisableSandboxSet = qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX");
    if (qEnvironmentVariableIsSet("QTWEBENGINE_CHROMIUM_FLAGS"))
        facts.ChromiumFlags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS");
    facts.Arguments = QCoreApplication::arguments();
    return facts;
}

std::optional<QString> EngineStartProblem(const EngineStartFacts& facts) {
    if (!facts.SandboxRefusesUser || facts.DisableSandboxSet)
        return std::nullopt;
    QStringList switches;
    if (facts.ChromiumFlags) {
        switches = facts.ChromiumFlags->split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    } else {
        const qsizetype marker = facts.Arguments.indexOf(QStringLiteral("--webEngineArgs"));
        if (marker >= 0)
            switches = facts.Arguments.mid(marker + 1);
    }
    if (std::any_of(switches.cbegin(), switches.cend(), isNoSandboxSwitch))
        return std::nullopt;
    return QStringLiteral(
        "The web view cannot start: this application runs as root, and the web engine's sandbox "
        "does not run as root. Start the application as an ordinary user. In a container, where "
        "running as root is usual, set the environment variable QTWEBENGINE_DISABLE_SANDBOX=1 "
        "before starting it.");
}

void RequireEngineCanStart() {
    if (const auto problem = EngineStartProblem(CurrentEngineStartFacts()))
        throw BundleError(*problem);
}

EngineWarmUp::EngineWarmUp()
    : mPage(
          (RequireEngineCanStart(), std::make_unique<QWebEnginePage>(QWebEngineProfile::defaultProfile()))) {
    mPage->load(QUrl(QStringLiteral("about:blank")));
}

EngineWarmUp::~EngineWarmUp() = default;

} // namespace TessavinBundle
