// The child application as the bundle window runs it: installing the shipped copy, starting
// it with its ports, waiting for it, watching it and stopping it. Uses the stand-in child.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>

#include <csignal>

#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

class ChildLaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = env.Path(QStringLiteral("host dir/resources"));
        log = env.Path(QStringLiteral("logs/starts.log"));
        qputenv("TESSAVINBUNDLE_FAKE_CHILD_LOG", log.toUtf8());
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD");
        TestApplication::Instance()->ShownErrors.clear();
    }
    void TearDown() override {
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD");
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD_LOG");
    }
    QString applicationFolder() const {
        return env.DataHome() + QStringLiteral("/com.example.viewtest/application");
    }
    QString installedChild() const { return applicationFolder() + QStringLiteral("/fakechild"); }
    // Each start of the stand-in child: pid, working folder, arguments.
    QList<QStringList> starts() const {
        QList<QStringList> lines;
        for (const auto& line : QString::fromUtf8(ReadAll(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            lines << line.split(QLatin1Char('\t'));
        return lines;
    }
    static bool loaded(const RecordingView& view) { return view.LoadingState() == View::Complete; }

    TempEnvironment env;
    QString resources;
    QString log;
};

TEST_F(ChildLaunchTest, FirstStartInstallsTheShippedChildStartsItInItsFolderAndShowsItsPage) {
    const QString shipped = InstallFakeChild(resources);
    RecordingView view(resources);
    ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > 0; }));

    EXPECT_EQ(view.States, (std::vector<qint64>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(QFileInfo(installedChild()).isExecutable());
    EXPECT_EQ(ReadAll(applicationFolder() + QStringLiteral("/application.json")),
              QByteArray("{\"version\": 1}"));
    EXPECT_TRUE(QDir(env.DataHome() + QStringLiteral("/com.example.viewtest"))
                    .entryList({QStringLiteral("*.partial-*")}, QDir::AllEntries)
                    .isEmpty());

    // Plain mode: one argument, the plain port; the base URL uses it.
    const auto started = starts();
    ASSERT_EQ(started.size(), 1);
    ASSERT_EQ(started[0].size(), 3);
    EXPECT_EQ(started[0][1], QFileInfo(applicationFolder()).canonicalFilePath());
    const auto port = QRegularExpression(QStringLiteral("^--port=(\\d+)$")).match(started[0][2]);
    ASSERT_TRUE(port.hasMatch()) << started[0][2].toStdString();
    EXPECT_GE(port.captured(1).toInt(), 1024);
    EXPECT_LE(port.captured(1).toInt(), 65000);
    EXPECT_EQ(view.BaseURL(), QStringLiteral("http://127.0.0.1:") + port.captured(1));

    // The window shows with the first completed document and takes the page's title.
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(WaitFor([&] { return view.windowTitle() == QStringLiteral("Fake Child"); }));
    EXPECT_EQ(ProcessesRunning(installedChild()).size(), 1);
    EXPECT_TRUE(ProcessesRunning(shipped).isEmpty());

    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(installedChild()));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(ChildLaunchTest, SecureModePassesBothPortsAndUsesTheSecureOne) {
    InstallFakeChild(resources);
    // The stand-in speaks plain HTTP only, so the secure wait cannot succeed; what matters here
    // is the command line and the address the host waits for. It gives up once the child ends.
    qputenv("TESSAVINBUNDLE_FAKE_CHILD", "exit");
    RecordingView view(resources, [](RecordingView& v) { v.Project().Secure = true; });
    EXPECT_EQ(RunEventLoop(), 0);
    const auto started = starts();
    ASSERT_EQ(started.size(), 1);
    ASSERT_EQ(started[0].size(), 4);
    EXPECT_TRUE(started[0][2].startsWith(QStringLiteral("--port=")));
    EXPECT_TRUE(started[0][3].startsWith(QStringLiteral("--secureport=")));
    EXPECT_NE(started[0][2].mid(7), started[0][3].mid(13));
    EXPECT_EQ(view.BaseURL(), QStringLiteral("https://127.0.0.1:") + started[0][3].mid(13));
    EXPECT_EQ(TestApplication::Instance()->ShownErrors,
              QStringList{QStringLiteral("Child application failed to respond.")});
}

TEST_F(ChildLaunchTest, AnInstalledExecutableIsNeverReplacedByTheShippedOne) {
    InstallFakeChild(resources);
    {
        RecordingView first(resources);
        ASSERT_TRUE(WaitFor([&] { return loaded(first); }));
    }
    ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
    // The user's copy is marked; newer shipped files must not overwrite it.
    QFile marker(applicationFolder() + QStringLiteral("/application.json"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly | QIODevice::Truncate));
    marker.write("{\"version\": 7}");
    marker.close();
    const QByteArray installedBytes = ReadAll(installedChild());
    QFile::remove(resources + QStringLiteral("/compiled/linux/fakechild"));
    QFile shippedNewer(resources + QStringLiteral("/compiled/linux/fakechild"));
    ASSERT_TRUE(shippedNewer.open(QIODevice::WriteOnly));
    shippedNewer.write("#!/bin/sh\nexit 9\n");
    shippedNewer.close();

    RecordingView second(resources);
    ASSERT_TRUE(WaitFor([&] { return loaded(second); }));
    EXPECT_EQ(ReadAll(installedChild()), installedBytes);
    EXPECT_EQ(ReadAll(applicationFolder() + QStringLiteral("/application.json")),
              QByteArray("{\"version\": 7}"));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// Each fault ends the start with its message, and no child process outlives the host.
struct FaultCase {
    const char* Name;
    const char* Mode; // behaviour of the stand-in, or null for no child at all
    const char* Message;
};

class ChildFaultTest : public ChildLaunchTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ChildFaultTest, EndsWithItsMessageAndLeavesNoChildRunning) {
    const FaultCase& fault = GetParam();
    if (fault.Mode) {
        InstallFakeChild(resources);
        qputenv("TESSAVINBUNDLE_FAKE_CHILD", fault.Mode);
    } else {
        QDir().mkpath(resources);
    }
    // The child gets a shorter time to answer than the real 30 seconds; the wait is the real one.
    RecordingView view(resources, [](RecordingView& v) { v.LoadTimings().Readiness.Limit = 2s; });
    EXPECT_EQ(RunEventLoop(60000), 0);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList{QString::fromLatin1(fault.Message)});
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(view.States.back(), View::LaunchingApplication);
    if (fault.Mode)
        EXPECT_TRUE(WaitUntilNoneRunning(installedChild()));
    else
        EXPECT_FALSE(QFileInfo::exists(installedChild()));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChildFaultTest,
    ::testing::Values(FaultCase{"Missing", nullptr, "Failed to locate child application."},
                      FaultCase{"EndsAfterStart", "exit", "Child application failed to respond."},
                      FaultCase{"AnswersNotFound", "404", "Child application failed to respond."},
                      FaultCase{"NeverAnswers", "silent", "Child application failed to respond."}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ChildLaunchTest, ClosingDuringTheWaitStopsTheChildAtOnce) {
    InstallFakeChild(resources);
    qputenv("TESSAVINBUNDLE_FAKE_CHILD", "silent");
    RecordingView view(resources);
    ASSERT_TRUE(WaitFor([&] { return starts().size() == 1; }));
    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(installedChild(), 3000));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(ChildLaunchTest, HeartbeatReportsAStoppedChildWithRisingSecondsUntilTheWindowGivesUp) {
    InstallFakeChild(resources);
    // A shorter period keeps the test quick; the beats themselves are the real ones.
    RecordingView view(resources, [](RecordingView& v) { v.LoadTimings().HeartbeatInterval = 400ms; });
    ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > 0; }));
    ASSERT_TRUE(WaitForBeats(view, 2));
    EXPECT_TRUE(view.HeartbeatFailures.empty());

    const auto pids = ProcessesRunning(installedChild());
    ASSERT_EQ(pids.size(), 1);
    ::kill(pid_t(pids.first()), SIGKILL);
    view.OnHeartbeatFailed = [](RecordingView& v, qint64) { return v.HeartbeatFailures.size() < 6; };

    EXPECT_EQ(RunEventLoop(), 0); // the sixth failure answers false: the application quits
    ASSERT_EQ(view.HeartbeatFailures.size(), 6u);
    EXPECT_EQ(view.HeartbeatFailures.front(), 0);
    EXPECT_GE(view.HeartbeatFailures.back(), 1);
    for (size_t i = 1; i < view.HeartbeatFailures.size(); ++i)
        EXPECT_GE(view.HeartbeatFailures[i], view.HeartbeatFailures[i - 1]);
    EXPECT_EQ(view.ClosingCount, 1);
}

TEST_F(ChildLaunchTest, NoBeatStartsWhileTheFailureHandlerIsStillDeciding) {
    InstallFakeChild(resources);
    RecordingView view(resources, [](RecordingView& v) { v.LoadTimings().HeartbeatInterval = 100ms; });
    ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > 0; }));
    // The child dies right after a beat has ended, before the timer on this thread can start the
    // next one: no beat is in flight to end well after the kill.
    QSignalSpy lastGood(&view.HeartbeatMonitor(), &Heartbeat::BeatFinished);
    ASSERT_TRUE(lastGood.wait(5000));
    ::kill(pid_t(ProcessesRunning(installedChild()).first()), SIGKILL);
    QSignalSpy beats(&view.HeartbeatMonitor(), &Heartbeat::BeatFinished);
    // Like a dialog, the handler keeps the event loop turning for a while before it answers:
    // until another beat ends (which must not happen), or for fifteen beat periods. A beat to
    // the dead child fails at once, so one started meanwhile ends inside that time.
    int beatsWhileDeciding = -1;
    view.OnHeartbeatFailed = [&](RecordingView& v, qint64) {
        QSignalSpy another(&v.HeartbeatMonitor(), &Heartbeat::BeatFinished);
        another.wait(1500);
        beatsWhileDeciding = int(another.count());
        v.SetHeartbeatEnabled(false);
        return true;
    };
    ASSERT_TRUE(WaitFor([&] { return !view.HeartbeatFailures.empty(); }));
    ASSERT_TRUE(WaitFor([&] { return !view.HeartbeatMonitor().IsRunning(); }));
    EXPECT_EQ(beatsWhileDeciding, 0);
    EXPECT_EQ(beats.count(), 1);
    EXPECT_EQ(view.HeartbeatFailures.size(), 1u);
}

} // namespace
