// The bundle window with the real demo child, as built and shipped beside the test binary.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QWebEnginePage>

#include <csignal>

#include "../bundle/view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// The bundle identifier names the folder under the data home that holds the installed child, as
// installedChild builds it.
const QString BundleIdentifier = QStringLiteral("com.tessavinbundle.demo");
const QString ChildName = QStringLiteral("tessavinbundleweb");
// This is the title the demo child's page sets. showsThePage takes a matching window title as
// proof that the child's own page loaded.
const QString ChildTitle = QStringLiteral("TessavinBundle Demo");

class DemoChildTest : public ::testing::Test {
protected:
    // Shown errors are kept on the shared application instance, so each test clears them first and
    // can then check that it showed none itself.
    void SetUp() override { TestApplication::Instance()->ShownErrors.clear(); }

    // The resources folder sits beside the test binary. The debugging test copies the compiled
    // child out of its compiled/linux folder.
    static QString resources() {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
    }
    // The expected install path is data home, then bundle id, then "application", then the child
    // name. The odd-folder test rebuilds this path from its own folder.
    QString installedChild() const {
        return env.DataHome() + QLatin1Char('/') + BundleIdentifier + QStringLiteral("/application/") +
               ChildName;
    }
    // The returned callback first sets the demo's bundle id and executable name, then lets a test
    // change the project further, for example to turn on Secure or ChildIsDebugging.
    static RecordingView::Configure demo(std::function<void(Project&)> more = {}) {
        return [more](RecordingView& v) {
            v.Project().BundleID = BundleIdentifier;
            v.Project().ExecutableName = ChildName;
            if (more)
                more(v.Project());
        };
    }
    // Waits for the child's page in the window: shown, titled, ready.
    static bool showsThePage(RecordingView& view) {
        return WaitFor([&] { return view.ReadyCount > 0 && view.windowTitle() == ChildTitle; }, 30000);
    }

    // Each test gets a fresh temporary environment, and installedChild reads its data home from
    // it.
    TempEnvironment env;
};

TEST_F(DemoChildTest, PlainModeInstallsStartsShowsAndStopsTheChild) {
    RecordingView view(resources(), demo());
    ASSERT_TRUE(showsThePage(view));
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(view.BaseURL().startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_TRUE(QFileInfo(installedChild()).isExecutable());
    EXPECT_TRUE(
        QFileInfo::exists(QFileInfo(installedChild()).absolutePath() + QStringLiteral("/application.json")));
    // Exactly one process must run from the installed path, so a second start would give 2.
    EXPECT_EQ(ProcessesRunning(installedChild()).size(), 1);

    // Closing the window must end the child the view started, and no errors may be shown.
    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(installedChild()));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(DemoChildTest, SecureModeAcceptsTheChildsSelfSignedCertificate) {
    RecordingView view(resources(), demo([](Project& p) { p.Secure = true; }));
    // A short interval lets three beats arrive quickly.
    view.LoadTimings().HeartbeatInterval = 300ms;
    ASSERT_TRUE(showsThePage(view));
    // Both the base URL and the viewer's loaded URL must be HTTPS, which shows the page loaded
    // over the child's self-signed certificate.
    EXPECT_TRUE(view.BaseURL().startsWith(QStringLiteral("https://127.0.0.1:")));
    EXPECT_EQ(view.Viewer()->url().scheme(), QStringLiteral("https"));
    // The heartbeat trusts the certificate the child showed at start-up.
    ASSERT_TRUE(WaitForBeats(view, 3));
    EXPECT_TRUE(view.HeartbeatFailures.empty());
    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(installedChild()));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(DemoChildTest, ADataFolderWithBlanksAndQuotesWorks) {
    // The folder name holds blanks, an apostrophe and double quotes. The child must still be
    // installed and started from under it.
    const QString odd = env.Path(QStringLiteral("Application Support/it's \"here\""));
    qputenv("XDG_DATA_HOME", odd.toUtf8());
    RecordingView view(resources(), demo());
    ASSERT_TRUE(showsThePage(view));
    const QString child =
        odd + QLatin1Char('/') + BundleIdentifier + QStringLiteral("/application/") + ChildName;
    EXPECT_EQ(ProcessesRunning(child).size(), 1);
    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

TEST_F(DemoChildTest, DebuggingModeStartsNothingAndStopsNothing) {
    // The probe binds port 8080 only to check that it is free, then releases it for the
    // hand-started child.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 8080))
        GTEST_SKIP() << "port 8080 is in use on this machine";
    probe.close();
    // The developer runs the child by hand on the fixed port.
    const QString manual = env.Path(QStringLiteral("manual")) + QLatin1Char('/') + ChildName;
    // Any earlier copy is removed so that cp -a creates the folder under that name instead of
    // copying into an existing one.
    QDir(QFileInfo(manual).absolutePath()).removeRecursively();
    QProcess::execute(QStringLiteral("cp"),
                      {QStringLiteral("-a"), resources() + QStringLiteral("/compiled/linux"),
                       QFileInfo(manual).absolutePath()});
    QProcess developer;
    developer.start(manual, {QStringLiteral("--port=8080")});
    ASSERT_TRUE(developer.waitForStarted());

    {
        RecordingView view(resources(), demo([](Project& p) { p.ChildIsDebugging = true; }));
        ASSERT_TRUE(showsThePage(view));
        // In debugging mode the view uses the fixed port, and nothing runs from the installed
        // path.
        EXPECT_EQ(view.BaseURL(), QStringLiteral("http://127.0.0.1:8080"));
        EXPECT_TRUE(ProcessesRunning(installedChild()).isEmpty());
        view.close();
    }
    // The window's closing steps have run: a stop they sent would have reached the child before
    // this request, and a child asked to end no longer answers.
    QNetworkAccessManager network;
    // A HEAD request made after the close must get 200, which shows the child still serves.
    QNetworkReply* reply = network.head(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:8080/"))));
    ASSERT_TRUE(WaitFor([&] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200)
        << "the host stopped a child it did not start";
    delete reply;
    // waitForFinished(0) returns at once, so false here, together with the Running state, means
    // the process outlived the view's close.
    EXPECT_FALSE(developer.waitForFinished(0));
    EXPECT_EQ(developer.state(), QProcess::Running) << "the host stopped a child it did not start";
    // terminate sends SIGTERM, and exit code 0 shows the child ended normally on it.
    developer.terminate();
    EXPECT_TRUE(developer.waitForFinished(5000));
    EXPECT_EQ(developer.exitCode(), 0);
}

TEST_F(DemoChildTest, AChildKilledMidRunIsReportedByTheHeartbeatWithRisingSeconds) {
    RecordingView view(resources(), demo());
    // Shorter beats keep the test quick; each one is the real request.
    view.LoadTimings().HeartbeatInterval = 700ms;
    ASSERT_TRUE(showsThePage(view));
    ASSERT_TRUE(WaitForBeats(view, 2));
    EXPECT_TRUE(view.HeartbeatFailures.empty()) << "the running child answers every beat";

    const auto running = ProcessesRunning(installedChild());
    ASSERT_EQ(running.size(), 1);
    ::kill(pid_t(running.first()), SIGKILL);
    // The callback keeps beating while fewer than five failures are recorded. After it stops, the
    // event loop is expected to return 0.
    view.OnHeartbeatFailed = [](RecordingView& v, qint64) { return v.HeartbeatFailures.size() < 5; };
    EXPECT_EQ(RunEventLoop(), 0);
    ASSERT_EQ(view.HeartbeatFailures.size(), 5u);
    // Failures carry rising seconds: the first is 0, and four 700 ms beats later the fifth is
    // about 2.8, so at least 2.
    EXPECT_EQ(view.HeartbeatFailures.front(), 0);
    EXPECT_GE(view.HeartbeatFailures.back(), 2);
    EXPECT_TRUE(std::is_sorted(view.HeartbeatFailures.begin(), view.HeartbeatFailures.end()));
}

} // namespace
