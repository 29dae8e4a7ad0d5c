#pragma once
// A bundle window that records the events it receives, for tests under a real event loop.

#include <functional>
#include <vector>

#include <QStringList>
#include <QTest>
#include <QTimer>

#include "bundle/view.h"
#include "support/child_processes.h"
#include "support/temp_environment.h"
#include "support/test_application.h"

namespace TessavinBundle::Testing {

class RecordingView : public View {
public:
    using Configure = std::function<void(RecordingView&)>;

    explicit RecordingView(const QString& resources, Configure configure = {})
        : View(resources), mConfigure(std::move(configure)) {
        resize(900, 875);
    }

    std::vector<qint64> States;
    std::vector<double> Values;
    int CancelRequests = 0;
    bool VetoClose = false;
    int ClosingCount = 0;
    int ResizedCount = 0;
    int ResizingCount = 0;
    int ReadyCount = 0;
    QWebEngineView* Positioned = nullptr;
    // Seconds of every HeartbeatFailed raised.
    std::vector<qint64> HeartbeatFailures;
    // Answers HeartbeatFailed; unset, the window behaves as one that does not handle it.
    std::function<bool(RecordingView&, qint64)> OnHeartbeatFailed;
    // Page events, in the order raised.
    QStringList LinksPressed;
    QStringList Hashtags;
    std::vector<std::pair<QString, Json>> MessagesReceived;
    // Runs inside LoadStatusChanged, after the state was recorded.
    std::function<void(RecordingView&)> OnStatus;
    // Answers CancelClosingWindow; unset, the window behaves as one that does not handle it.
    std::function<bool(QWidget& window, bool modified, bool appQuitting)> OnCancelClosingWindow;

    using View::BaseURL;
    using View::DataPath;
    using View::IsRemote;
    using View::Viewer;

protected:
    void Opening() override {
        Project().BundleID = QStringLiteral("com.example.viewtest");
        Project().ExecutableName = QStringLiteral("fakechild");
        if (mConfigure)
            mConfigure(*this);
    }
    void LoadStatusChanged() override {
        States.push_back(LoadingState());
        Values.push_back(LoadingStateValue());
        if (OnStatus)
            OnStatus(*this);
    }
    bool CancelClosing(bool) override {
        ++CancelRequests;
        return VetoClose;
    }
    bool CancelClosingWindow(QWidget& window, bool modified, bool appQuitting) override {
        return OnCancelClosingWindow ? OnCancelClosingWindow(window, modified, appQuitting)
                                     : View::CancelClosingWindow(window, modified, appQuitting);
    }
    void Closing() override { ++ClosingCount; }
    void Resized() override { ++ResizedCount; }
    void Resizing() override { ++ResizingCount; }
    void PositionViewer(QWebEngineView* viewer) override { Positioned = viewer; }
    void Ready() override { ++ReadyCount; }
    void LinkPressed(const QString& url) override { LinksPressed << url; }
    void HashtagChanged(const QString& hashtag) override { Hashtags << hashtag; }
    void MessageReceived(const QString& name, const Json& parameters) override {
        MessagesReceived.emplace_back(name, parameters);
    }
    bool HeartbeatFailed(qint64 seconds) override {
        HeartbeatFailures.push_back(seconds);
        return OnHeartbeatFailed ? OnHeartbeatFailed(*this, seconds) : View::HeartbeatFailed(seconds);
    }

private:
    Configure mConfigure;
};

// Spins the event loop until done() holds or timeoutMs passes.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 20000) {
    return QTest::qWaitFor(done, timeoutMs);
}

// Spins the event loop until the window's heartbeat has finished count more beats.
inline bool WaitForBeats(View& view, int count, int timeoutMs = 20000) {
    int finished = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&view.HeartbeatMonitor(), &Heartbeat::BeatFinished, [&](bool) { ++finished; });
    const bool done = QTest::qWaitFor([&] { return finished >= count; }, timeoutMs);
    QObject::disconnect(counting);
    return done;
}

// Runs the application's event loop until something ends it; a guard ends it with 99.
inline int RunEventLoop(int guardMs = 30000) {
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(guardMs);
    return QCoreApplication::exec();
}

} // namespace TessavinBundle::Testing
