#pragma once
// One heartbeat at a time: an asynchronous "HEAD" for the child's root, so that a child that
// stops answering never freezes the window.

#include <chrono>
#include <functional>

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
#include <QNetworkReply>

namespace TessavinBundle {

class HeartbeatProbe : public QObject {
    Q_OBJECT
public:
    explicit HeartbeatProbe(QObject* parent = nullptr);
    ~HeartbeatProbe() override;

    // Starts a beat on a fresh connection unless one is still on its way; false when skipped.
    // Certificates are checked as the network stack does by default; the child at a loopback
    // address showing exactly the pinned certificate is trusted as well (see ChildTrust).
    bool Beat(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned = QSslCertificate());
    bool InFlight() const { return mReply != nullptr; }
    // Drops a beat on its way without reporting it.
    void Cancel();

signals:
    // The beat ended: alive when it completed with status 200.
    void Finished(bool alive);

private:
    void onFinished();

    QNetworkAccessManager* mNetwork = nullptr;
    QPointer<QNetworkReply> mReply;
};

// The heartbeat of one window: a beat every interval while enabled, the clock of the first
// failure, and the guard that keeps beats back while the window is still deciding about one.
class Heartbeat : public QObject {
    Q_OBJECT
public:
    // Asked after a failed beat with the whole seconds since the first failure; true keeps the
    // application running.
    using FailureHandler = std::function<bool(qint64 secondsSinceFirstFailure)>;

    static constexpr std::chrono::milliseconds DefaultInterval{10000};

    Heartbeat(FailureHandler onFailed, QObject* parent = nullptr);

    // Asked as each beat ends: false when the child the host started has ended. Its port may
    // then answer for another program, so the beat fails whatever it was answered.
    using ChildRuns = std::function<bool()>;

    // Beats go to url from now on; the timer runs while enabled.
    void Start(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned,
               ChildRuns childRuns = {});
    void SetEnabled(bool enabled);
    void SetInterval(std::chrono::milliseconds interval);
    std::chrono::milliseconds Interval() const { return mTimer.intervalAsDuration(); }
    // No beat starts, and no failure is reported, from now on.
    void Stop();
    bool IsRunning() const { return mTimer.isActive(); }

signals:
    // The failure handler declined to keep running: the application is to quit.
    void QuitRequested();
    // A beat ended; alive when the child answered it.
    void BeatFinished(bool alive);

private:
    void onTimer();
    void onFinished(bool alive);

    FailureHandler mOnFailed;
    HeartbeatProbe mProbe;
    QTimer mTimer;
    QUrl mUrl;
    QString mUserAgent;
    QSslCertificate mPinned;
    ChildRuns mChildRuns;
    bool mEnabled = true;
    bool mStarted = false;
    bool mStopped = false;
    // Seconds since the epoch of the first failure; 0 while none has happened.
    qint64 mFirstFailure = 0;
    // The failure handler is running (it may show a dialog): no beat starts meanwhile.
    bool mHandlerRunning = false;
};

} // namespace TessavinBundle
