// Starting and stopping child processes on this system.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

#include "platform/child_process.h"
#include "support/child_processes.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        child = InstallFakeChild(env.Path(QStringLiteral("a folder with 'quotes' and blanks")),
                                 QStringLiteral("web child"));
        log = env.Path(QStringLiteral("logs/starts.log"));
        qputenv("TESSAVINBUNDLE_FAKE_CHILD_LOG", log.toUtf8());
        qputenv("TESSAVINBUNDLE_FAKE_CHILD", "silent");
    }
    void TearDown() override {
        Platform::StopChildren(child);
        WaitUntilNoneRunning(child);
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD");
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD_LOG");
    }
    TempEnvironment env;
    QString child;
    QString log;
};

TEST_F(ChildProcessTest, StartsInItsOwnFolderWithTheArgumentsAndStopsByItsFile) {
    const auto started =
        Platform::StartChild(child, {QStringLiteral("--port=1234"), QStringLiteral("--secureport=1235")});
    ASSERT_GT(started.ProcessId, 0);
    EXPECT_TRUE(started.Error.isEmpty());
    EXPECT_EQ(ProcessesRunning(child), QList<qint64>{started.ProcessId});
    for (int i = 0; i < 100 && ReadAll(log).isEmpty(); ++i)
        QThread::msleep(20);
    const QStringList fields = QString::fromUtf8(ReadAll(log)).trimmed().split(QLatin1Char('\t'));
    EXPECT_EQ(fields, (QStringList{QString::number(started.ProcessId), QFileInfo(child).absolutePath(),
                                   QStringLiteral("--port=1234"), QStringLiteral("--secureport=1235")}));
    EXPECT_FALSE(Platform::ChildHasEnded(started));

    Platform::StopChildren(child);
    EXPECT_TRUE(WaitUntilNoneRunning(child));
    // The ended child is reaped, not left as a zombie, and known to have ended.
    for (int i = 0; i < 100 && !Platform::ChildHasEnded(started); ++i)
        QThread::msleep(20);
    EXPECT_TRUE(Platform::ChildHasEnded(started));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(started.ProcessId)));
}

TEST_F(ChildProcessTest, StoppingReachesEveryInstanceOfTheFileAndNothingElse) {
    const QString other = InstallFakeChild(env.Path(QStringLiteral("other")), QStringLiteral("web child"));
    const auto first = Platform::StartChild(child, {});
    const auto second = Platform::StartChild(child, {});
    const auto bystander = Platform::StartChild(other, {});
    ASSERT_EQ(ProcessesRunning(child).size(), 2);
    Platform::StopChildren(child);
    EXPECT_TRUE(WaitUntilNoneRunning(child));
    EXPECT_EQ(ProcessesRunning(other), QList<qint64>{bystander.ProcessId});
    Platform::StopChildren(other);
    EXPECT_TRUE(WaitUntilNoneRunning(other));
}

TEST_F(ChildProcessTest, AFileThatCannotRunIsReportedAtOnce) {
    QFile script(env.Path(QStringLiteral("bad/not-a-program")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("plain text");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const auto started = Platform::StartChild(script.fileName(), {});
    EXPECT_EQ(started.ProcessId, 0);
    EXPECT_FALSE(started.Error.isEmpty());
}

TEST_F(ChildProcessTest, AHostKilledOutrightTakesItsChildWithIt) {
    QProcess host;
    host.start(QStringLiteral(ORPHAN_HOST_EXECUTABLE), {child});
    ASSERT_TRUE(host.waitForReadyRead(10000));
    const qint64 childPid = host.readLine().trimmed().toLongLong();
    ASSERT_GT(childPid, 0);
    // The thread that started the child has ended by now, and the child still runs.
    QThread::msleep(300);
    EXPECT_EQ(ProcessesRunning(child), QList<qint64>{childPid});

    ::kill(pid_t(host.processId()), SIGKILL);
    host.waitForFinished(5000);
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

} // namespace
