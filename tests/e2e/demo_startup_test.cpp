// The real demo executable, started as a user would start it, in a temporary home.

#include <gtest/gtest.h>

#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <csignal>
#include <unistd.h>

#include "support/child_processes.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

const QString DataFolder = QStringLiteral("com.tessavinbundle.demo");

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (done())
            return true;
        QThread::msleep(50);
    }
    return done();
}

class DemoProcess {
public:
    // With logFile, the demo's error output (its log) goes there instead of to the test's, with
    // the start-up timings in it: "first document complete" tells that its page has loaded.
    explicit DemoProcess(const QString& executable, const QString& logFile = QString(),
                         const QProcessEnvironment& base = QProcessEnvironment::systemEnvironment(),
                         const QStringList& arguments = {}) {
        mProcess.setProgram(executable);
        mProcess.setArguments(arguments);
        mProcess.setProcessEnvironment(base);
        if (!logFile.isEmpty()) {
            QProcessEnvironment environment = base;
            const QString rules = environment.value(QStringLiteral("QT_LOGGING_RULES"));
            environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                               (rules.isEmpty() ? QString() : rules + QLatin1Char(';')) +
                                   QStringLiteral("tessavinbundle.timing.info=true"));
            mProcess.setProcessEnvironment(environment);
        }
        mProcess.setProcessChannelMode(logFile.isEmpty() ? QProcess::ForwardedChannels
                                                         : QProcess::ForwardedOutputChannel);
        if (!logFile.isEmpty())
            mProcess.setStandardErrorFile(logFile);
        mProcess.start();
    }
    ~DemoProcess() {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
    }
    bool Started() { return mProcess.waitForStarted(10000); }
    void Terminate() { Signal(SIGTERM); }
    void Signal(int number) { ::kill(pid_t(mProcess.processId()), number); }
    // The exit code, or -1 when it did not end in time or crashed.
    int WaitForExit(int timeoutMs) {
        if (!mProcess.waitForFinished(timeoutMs) || mProcess.exitStatus() != QProcess::NormalExit)
            return -1;
        return mProcess.exitCode();
    }
    bool Running() const { return mProcess.state() == QProcess::Running; }

private:
    QProcess mProcess;
};

TEST(DemoStartup, CreatesItsSettingsDatabaseAndEndsCleanlyWhenAskedTo) {
    TempEnvironment env;
    const QString database = env.DataHome() + QLatin1Char('/') + DataFolder + QStringLiteral("/data.db");

    const QString log = env.Path(QStringLiteral("demo.log"));
    DemoProcess demo(QStringLiteral(DEMO_EXECUTABLE), log);
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(database); }, 60000));
    // The load sequence has finished and the page is shown before it is asked to end.
    ASSERT_TRUE(waitUntil([&] { return ReadAll(log).contains("first document complete"); }, 60000))
        << ReadAll(log).toStdString();
    ASSERT_TRUE(demo.Running());
    demo.Terminate();
    EXPECT_EQ(demo.WaitForExit(30000), 0);

    SQLite::Database db(database.toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA user_version;").getInt64(), 1);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode;").getString(), "wal");
    EXPECT_TRUE(db.tableExists("config"));
}

TEST(DemoStartup, WithoutItsResourcesShowsTheErrorAndCreatesNoDataFolder) {
    TempEnvironment env;
    // A copy of the executable with no resources folder beside it.
    const QString copy = env.Path(QStringLiteral("bare/tessavinbundle-demo"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(DEMO_EXECUTABLE), copy));

    const QString log = env.Path(QStringLiteral("demo.log"));
    DemoProcess demo(copy, log);
    ASSERT_TRUE(demo.Started());
    // The error is logged as the box opens; the box waits for the user, the process stays up
    // with it and starts no loading.
    ASSERT_TRUE(waitUntil([&] { return ReadAll(log).contains("Unhandled error:"); }, 60000))
        << ReadAll(log).toStdString();
    ASSERT_TRUE(demo.Running());
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QLatin1Char('/') + DataFolder));
    demo.Terminate();
    EXPECT_EQ(demo.WaitForExit(30000), 0);
}

// The tests' environment without the variable that switches the engine's sandbox off, and with
// the engine's flags variable set to flags (or not set at all).
QProcessEnvironment withTheSandboxOn(const std::optional<QString>& flags) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    if (flags)
        environment.insert(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"), *flags);
    else
        environment.remove(QStringLiteral("QTWEBENGINE_CHROMIUM_FLAGS"));
    return environment;
}

// As root the web engine's sandbox must be switched off, or the engine would end the demo
// without a word: the demo shows why in its error box instead, starts no child, and ends with 0.
TEST(DemoStartup, AsRootWithTheSandboxOnShowsWhatToDoAndStartsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root meets the sandbox's refusal";
    TempEnvironment env;
    const QString log = env.Path(QStringLiteral("demo.log"));
    DemoProcess demo(QStringLiteral(DEMO_EXECUTABLE), log, withTheSandboxOn(QStringLiteral("--disable-gpu")));
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(waitUntil([&] { return ReadAll(log).contains("Unhandled error:"); }, 60000))
        << ReadAll(log).toStdString();
    const QByteArray text = ReadAll(log);
    EXPECT_TRUE(text.contains("this application runs as root")) << text.toStdString();
    EXPECT_TRUE(text.contains("QTWEBENGINE_DISABLE_SANDBOX=1")) << text.toStdString();
    EXPECT_FALSE(text.contains("Running as root without --no-sandbox")) << text.toStdString();
    // The box waits for the user; the engine never ended the process.
    ASSERT_TRUE(demo.Running());
    EXPECT_FALSE(
        QFileInfo::exists(env.DataHome() + QLatin1Char('/') + DataFolder + QStringLiteral("/application")));
    demo.Terminate();
    EXPECT_EQ(demo.WaitForExit(30000), 0);
}

// The engine's switches after --webEngineArgs reach it, although the demo sets the engine's flags
// variable itself (which makes the engine ignore its command line): as root, --no-sandbox there is
// enough for the page to show.
TEST(DemoStartup, AsRootTheSwitchesAfterWebEngineArgsReachTheEngine) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root meets the sandbox's refusal";
    TempEnvironment env;
    const QString log = env.Path(QStringLiteral("demo.log"));
    DemoProcess demo(
        QStringLiteral(DEMO_EXECUTABLE), log, withTheSandboxOn(std::nullopt),
        {QStringLiteral("--webEngineArgs"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu")});
    ASSERT_TRUE(demo.Started());
    ASSERT_TRUE(waitUntil(
        [&] {
            const QByteArray text = ReadAll(log);
            return text.contains("first document complete") || text.contains("Unhandled error:");
        },
        60000));
    EXPECT_FALSE(ReadAll(log).contains("Unhandled error:")) << ReadAll(log).toStdString();
    demo.Terminate();
    EXPECT_EQ(demo.WaitForExit(30000), 0);
}

const QString ChildName = QStringLiteral("tessavinbundleweb");

// Both ways a user ends the demo leave no child behind: asked to end, and killed outright.
TEST(DemoStartup, TheChildRunsWithTheDemoAndEndsWithItHoweverItEnds) {
    for (int number : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGKILL");
        TempEnvironment env;
        const QString child =
            env.DataHome() + QLatin1Char('/') + DataFolder + QStringLiteral("/application/") + ChildName;
        const QString log = env.Path(QStringLiteral("demo.log"));
        DemoProcess demo(QStringLiteral(DEMO_EXECUTABLE), log);
        ASSERT_TRUE(demo.Started());
        // Installed on the first start, then started from the user's copy; ended once it runs
        // as it will for the rest of the session, its page shown.
        ASSERT_TRUE(waitUntil([&] { return ProcessesRunning(child).size() == 1; }, 60000));
        ASSERT_TRUE(waitUntil([&] { return ReadAll(log).contains("first document complete"); }, 60000))
            << ReadAll(log).toStdString();
        demo.Signal(number);
        const int exitCode = demo.WaitForExit(30000);
        if (number == SIGTERM) {
            EXPECT_EQ(exitCode, 0);
        }
        EXPECT_TRUE(WaitUntilNoneRunning(child));
    }
}

// One demo per user: a second start brings the first forward and ends with 0, starting no
// second child; a lock left by a killed demo does not stop the next start.
TEST(DemoStartup, ASecondStartHandsOverToTheRunningDemoAndStartsNothing) {
    TempEnvironment env;
    const QString child =
        env.DataHome() + QLatin1Char('/') + DataFolder + QStringLiteral("/application/") + ChildName;
    const QString log = env.Path(QStringLiteral("first.log"));
    DemoProcess first(QStringLiteral(DEMO_EXECUTABLE), log);
    ASSERT_TRUE(first.Started());
    ASSERT_TRUE(waitUntil([&] { return ProcessesRunning(child).size() == 1; }, 60000));
    const QList<qint64> children = ProcessesRunning(child);

    DemoProcess second(QStringLiteral(DEMO_EXECUTABLE));
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(second.WaitForExit(30000), 0);
    EXPECT_TRUE(
        waitUntil([&] { return ReadAll(log).contains("bringing the running windows to the front"); }, 10000))
        << ReadAll(log).toStdString();
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(ProcessesRunning(child), children);

    first.Terminate();
    EXPECT_EQ(first.WaitForExit(30000), 0);
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

TEST(DemoStartup, TheLockOfAKilledDemoDoesNotStopTheNextStart) {
    TempEnvironment env;
    const QString child =
        env.DataHome() + QLatin1Char('/') + DataFolder + QStringLiteral("/application/") + ChildName;
    {
        DemoProcess killed(QStringLiteral(DEMO_EXECUTABLE));
        ASSERT_TRUE(killed.Started());
        ASSERT_TRUE(waitUntil([&] { return ProcessesRunning(child).size() == 1; }, 60000));
        killed.Signal(SIGKILL);
        killed.WaitForExit(30000);
        ASSERT_TRUE(WaitUntilNoneRunning(child));
    }
    // The killed demo left its lock and socket behind.
    const QStringList left =
        QDir(env.Root() + QStringLiteral("/runtime")).entryList(QDir::Files | QDir::System);
    ASSERT_EQ(left.filter(QStringLiteral(".lock")).size(), 1) << left.join(' ').toStdString();

    DemoProcess next(QStringLiteral(DEMO_EXECUTABLE));
    ASSERT_TRUE(next.Started());
    EXPECT_TRUE(waitUntil([&] { return ProcessesRunning(child).size() == 1; }, 60000));
    EXPECT_TRUE(next.Running());
    next.Terminate();
    EXPECT_EQ(next.WaitForExit(30000), 0);
}

} // namespace
