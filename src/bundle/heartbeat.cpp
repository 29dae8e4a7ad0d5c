/*
 * HeartbeatProbe sends one HEAD request at a time, each on a new network manager, with a deadline
 * that aborts it, and reports alive only for a 200 answer without error. Heartbeat runs a
 * repeating timer once Start has given an address, while enabled and not stopped, and has the
 * probe beat on each tick. Each result is overruled to failed when the child has ended, then
 * reported as BeatFinished. A failure starts the failure clock and asks the handler. If the
 * handler declines and Stop was not called meanwhile, QuitRequested is emitted.
 */
#include "bundle/heartbeat.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QTimer>

#include "bridge/child_trust.h"

namespace TessavinBundle {

namespace {
// A beat that has not completed within this time has failed.
constexpr int BeatTimeoutMs = 1000;
} // namespace

HeartbeatProbe::HeartbeatProbe(QObject* parent) : QObject(parent) {}

HeartbeatProbe::~HeartbeatProbe() {
    Cancel();
}

bool HeartbeatProbe::Beat(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned) {
    if (InFlight())
        return false;
    // A new manager per beat: no connection is kept alive from one beat to the next, so each
    // beat really reaches the child.
    mNetwork = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent.toUtf8());
    // A redirect is not followed, so its 3xx status counts as a failed beat.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    mReply = mNetwork->head(request);
    ChildTrust(pinned).Apply(*mReply);
    // Parented to the reply, the deadline goes with it; its abort ends the reply with an error, so
    // the beat fails.
    auto* deadline = new QTimer(mReply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, mReply, &QNetworkReply::abort);
    deadline->start(BeatTimeoutMs);
    connect(mReply, &QNetworkReply::finished, this, &HeartbeatProbe::onFinished);
    return true;
}

void HeartbeatProbe::Cancel() {
    if (mReply) {
        // Disconnected first, so the finished signal that abort raises never reaches onFinished.
        mReply->disconnect(this);
        mReply->abort();
        mReply->deleteLater();
        mReply = nullptr;
    }
    if (mNetwork) {
        mNetwork->deleteLater();
        mNetwork = nullptr;
    }
}

void HeartbeatProbe::onFinished() {
    QNetworkReply* reply = mReply;
    if (!reply)
        return;
    const bool alive = reply->error() == QNetworkReply::NoError &&
                       reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    // Deleted later, as this runs inside the reply's own finished signal.
    reply->deleteLater();
    mReply = nullptr;
    mNetwork->deleteLater();
    mNetwork = nullptr;
    emit Finished(alive);
}

Heartbeat::Heartbeat(FailureHandler onFailed, QObject* parent)
    : QObject(parent), mOnFailed(std::move(onFailed)) {
    mTimer.setInterval(DefaultInterval);
    connect(&mTimer, &QTimer::timeout, this, &Heartbeat::onTimer);
    connect(&mProbe, &HeartbeatProbe::Finished, this, &Heartbeat::onFinished);
}

void Heartbeat::Start(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned,
                      ChildRuns childRuns) {
    mUrl = url;
    mUserAgent = userAgent;
    mPinned = pinned;
    mChildRuns = std::move(childRuns);
    mStarted = true;
    // SetEnabled before Start only records the choice; the timer starts here.
    if (mEnabled && !mStopped)
        mTimer.start();
}

void Heartbeat::SetEnabled(bool enabled) {
    mEnabled = enabled;
    if (!mStarted || mStopped)
        return;
    if (enabled)
        mTimer.start();
    else
        mTimer.stop();
}

void Heartbeat::SetInterval(std::chrono::milliseconds interval) {
    mTimer.setInterval(interval);
}

void Heartbeat::Stop() {
    mStopped = true;
    mTimer.stop();
    mProbe.Cancel();
}

void Heartbeat::onTimer() {
    // One beat at a time, and none while the window is still deciding about the last failure.
    if (mStopped || mHandlerRunning || mUrl.isEmpty())
        return;
    // A tick while a beat is still on its way is skipped, as Beat then returns false.
    mProbe.Beat(mUrl, mUserAgent, mPinned);
}

void Heartbeat::onFinished(bool alive) {
    if (mStopped)
        return;
    if (alive && mChildRuns && !mChildRuns())
        alive = false;
    emit BeatFinished(alive);
    if (alive)
        return;
    if (mFirstFailure == 0)
        mFirstFailure = QDateTime::currentSecsSinceEpoch();
    // Example: a first failure at 1000.7 s stores 1000 and reports 0; a failure at 1012.4 s
    // reports 12.
    const auto seconds = qint64(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - double(mFirstFailure));

    bool keepRunning = false;
    {
        mHandlerRunning = true;
        // Cleared even when the handler throws.
        const auto handled = qScopeGuard([this] { mHandlerRunning = false; });
        keepRunning = mOnFailed ? mOnFailed(seconds) : false;
    }
    // A Stop made while the handler ran, such as a closing window, asks for no quit.
    if (keepRunning || mStopped)
        return;
    emit QuitRequested();
}

} // namespace TessavinBundle
