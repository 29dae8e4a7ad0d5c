// Starting and stopping child processes on this system.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>

#include <fcntl.h>
#include <unistd.h>

#include "platform/child_process.h"
#include "platform/listener_owner.h"
#include "platform/listening_socket.h"
#include "support/child_processes.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char processState(qint64 pid) {
    const QByteArray stat = ReadAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close < 0 || close + 2 >= stat.size() ? 0 : stat.at(close + 2);
}

// Stops the process as a debugger or Ctrl-Z would, and waits until it is stopped.
bool stopProcess(qint64 pid) {
    ::kill(pid_t(pid), SIGSTOP);
    for (int i = 0; i < 250; ++i) {
        if (processState(pid) == 'T')
            return true;
        QThread::msleep(20);
    }
    return false;
}

// Waits until the process is seen sleeping (its state 'S'); false when it ends or never does.
bool isAsleep(qint64 pid) {
    for (int i = 0; i < 250; ++i) {
        const char state = processState(pid);
        if (state == 'S')
            return true;
        if (state == 0 || state == 'Z' || state == 'X')
            return false;
        QThread::msleep(20);
    }
    return false;
}

// Waits until the process ignores SIGTERM (its SigIgn mask in /proc/<pid>/status).
bool ignoresTerm(qint64 pid) {
    const unsigned long long termBit = 1ull << (SIGTERM - 1);
    for (int i = 0; i < 250; ++i) {
        for (const QByteArray& line : ReadAll(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
            if (line.startsWith("SigIgn:") && (line.mid(7).trimmed().toULongLong(nullptr, 16) & termBit))
                return true;
        QThread::msleep(20);
    }
    return false;
}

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
        // A child left behind by a failed test would hold the test's output open.
        for (const qint64 pid : ProcessesRunning(child))
            ::kill(pid_t(pid), SIGKILL);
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

// A launch secret reaches the child through the pipe alone: the variable carries only the
// descriptor's number, and one the host inherited never reaches a child.
TEST_F(ChildProcessTest, ALaunchSecretGoesThroughAPipeOnly) {
    qputenv("TESSAVINBUNDLE_LAUNCH_SECRET_FD", "5");
    const QByteArray secret = QByteArray("0123456789abcdef").repeated(4);
    struct Case {
        const char* what;
        QByteArray secret;
    };
    for (const Case& c : {Case{"with a secret", secret}, Case{"without", {}}}) {
        QFile::remove(log);
        const auto started = Platform::StartChild(child, {QStringLiteral("--port=1")}, c.secret);
        ASSERT_GT(started.ProcessId, 0) << c.what;
        EXPECT_EQ(started.SecretHandedOver, !c.secret.isEmpty()) << c.what;
        for (int i = 0; i < 250 && !ReadAll(log).endsWith('\n'); ++i)
            QThread::msleep(20);
        const QByteArray line = ReadAll(log).trimmed();
        if (c.secret.isEmpty())
            EXPECT_FALSE(line.contains("secret=")) << c.what << ": " << line.constData();
        else
            EXPECT_TRUE(line.endsWith("\tsecret=" + secret)) << c.what << ": " << line.constData();

        const QByteArray environ = ReadAll(QStringLiteral("/proc/%1/environ").arg(started.ProcessId));
        EXPECT_FALSE(environ.isEmpty()) << c.what;
        EXPECT_FALSE(environ.contains(secret)) << c.what;
        EXPECT_FALSE(ReadAll(QStringLiteral("/proc/%1/cmdline").arg(started.ProcessId)).contains(secret))
            << c.what;
        EXPECT_FALSE(environ.contains("TESSAVINBUNDLE_LAUNCH_SECRET_FD=5")) << c.what;
        EXPECT_EQ(environ.contains("TESSAVINBUNDLE_LAUNCH_SECRET_FD="), !c.secret.isEmpty()) << c.what;

        Platform::StopChildren(child);
        EXPECT_TRUE(WaitUntilNoneRunning(child)) << c.what;
    }
    qunsetenv("TESSAVINBUNDLE_LAUNCH_SECRET_FD");
}

// Listening sockets go to the child as the socket-activation convention has them, the secret's
// pipe after them, and nothing else of the host's: not a descriptor left open across exec by
// mistake, nor LISTEN_* variables the host itself inherited.
TEST_F(ChildProcessTest, HandedSocketsArriveFromDescriptorThreeOnAndNothingElseOfTheHostsDoes) {
    const QString handedLog = env.Path(QStringLiteral("logs/handed.log"));
    qputenv("TESSAVINBUNDLE_FAKE_CHILD_HANDED_LOG", handedLog.toUtf8());
    qputenv("LISTEN_FDS", "2");
    qputenv("LISTEN_PID", "1");
    qputenv("LISTEN_FDNAMES", "not:ours");
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0); // without close-on-exec
    Platform::ListeningSocket plain;
    for (quint16 port = 20000; !plain.IsOpen() && port < 20100; ++port)
        plain = Platform::ListeningSocket::Open(port);
    ASSERT_TRUE(plain.IsOpen());
    EXPECT_EQ(::fcntl(plain.Descriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const QByteArray secret = QByteArray("0123456789abcdef").repeated(4);

    struct Case {
        const char* what;
        std::vector<Platform::HandedSocket> sockets;
        QByteArray expected;
    };
    const Case cases[] = {
        {"a socket and a secret",
         {{plain.Descriptor(), "plain"}},
         "fds=3 listen=1 pid=1 names=plain port=" + QByteArray::number(plain.Port())},
        {"nothing handed over", {}, "fds= listen= pid=0 names= port=0"},
    };
    for (const Case& c : cases) {
        QFile::remove(handedLog);
        QFile::remove(log);
        const auto started = Platform::StartChild(child, {QStringLiteral("--port=1")}, secret, c.sockets);
        ASSERT_GT(started.ProcessId, 0) << c.what;
        EXPECT_EQ(started.SocketsHandedOver, !c.sockets.empty()) << c.what;
        for (int i = 0; i < 250 && !ReadAll(handedLog).endsWith('\n'); ++i)
            QThread::msleep(20);
        EXPECT_EQ(ReadAll(handedLog).trimmed().toStdString(), c.expected.toStdString()) << c.what;
        // The secret still arrives, from the descriptor after the sockets.
        EXPECT_TRUE(ReadAll(log).trimmed().endsWith("\tsecret=" + secret)) << c.what;
        Platform::StopChildren(child);
        EXPECT_TRUE(WaitUntilNoneRunning(child)) << c.what;
    }
    ::close(leaky[0]);
    ::close(leaky[1]);
    for (const char* name :
         {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "TESSAVINBUNDLE_FAKE_CHILD_HANDED_LOG"})
        qunsetenv(name);
}

// Who listens on a port: this process, another one, or nobody.
TEST_F(ChildProcessTest, TheListenerOnAPortIsProvenToBeTheChildsOrAStrangers) {
    Platform::ListeningSocket mine;
    for (quint16 port = 21000; !mine.IsOpen() && port < 21100; ++port)
        mine = Platform::ListeningSocket::Open(port);
    ASSERT_TRUE(mine.IsOpen());
    const auto other = Platform::StartChild(child, {});
    ASSERT_GT(other.ProcessId, 0);
    const Platform::ChildStart self{::getpid(), {}, false, false};

    const auto proof = Platform::ProveListener(self, child, mine.Port());
    EXPECT_EQ(proof.Listener, Platform::PortListener::Child);
    EXPECT_GT(proof.Socket, 0u);
    EXPECT_EQ(Platform::ProveListener(other, child, mine.Port()).Listener, Platform::PortListener::Stranger);
    const quint16 port = mine.Port();
    mine.Close();
    EXPECT_EQ(Platform::ProveListener(self, child, port).Listener, Platform::PortListener::Nobody);
    EXPECT_EQ(Platform::ProveListener(Platform::ChildStart{}, child, port).Listener,
              Platform::PortListener::Unknown);
    Platform::StopChildren(child);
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

// The host's closing steps: a stopped child is continued and ends by SIGTERM; one that
// ignores SIGTERM is killed once the grace has passed, before stopping returns.
TEST_F(ChildProcessTest, StoppingEndsAStoppedChildAndOneThatIgnoresTheTerminationSignal) {
    const auto stopped = Platform::StartChild(child, {});
    ASSERT_GT(stopped.ProcessId, 0);
    ASSERT_TRUE(stopProcess(stopped.ProcessId));
    Platform::StopChild(stopped);
    Platform::StopChildren(child);
    EXPECT_TRUE(WaitUntilNoneRunning(child));

    const QString stubborn = QStringLiteral(ORPHAN_HOST_EXECUTABLE);
    const auto ignoring = Platform::StartChild(stubborn, {QStringLiteral("--ignore-term")});
    ASSERT_GT(ignoring.ProcessId, 0);
    ASSERT_TRUE(ignoresTerm(ignoring.ProcessId));
    ASSERT_TRUE(stopProcess(ignoring.ProcessId));
    Platform::StopChild(ignoring);
    Platform::StopChildren(stubborn);
    // Killed, not merely signalled: gone as soon as the kernel has torn it down.
    const bool gone = WaitUntilNoneRunning(stubborn, 2000);
    EXPECT_TRUE(gone);
    if (!gone)
        ::kill(pid_t(ignoring.ProcessId), SIGKILL); // it would hold the test's output open
    for (int i = 0; i < 100 && !Platform::ChildHasEnded(ignoring); ++i)
        QThread::msleep(20);
    EXPECT_TRUE(Platform::ChildHasEnded(ignoring));
}

TEST_F(ChildProcessTest, AHostKilledOutrightTakesItsChildWithItEvenAStoppedOne) {
    for (const bool stopChild : {false, true}) {
        SCOPED_TRACE(stopChild ? "stopped child" : "running child");
        QProcess host;
        host.start(QStringLiteral(ORPHAN_HOST_EXECUTABLE), {child});
        ASSERT_TRUE(host.waitForReadyRead(10000));
        const qint64 childPid = host.readLine().trimmed().toLongLong();
        ASSERT_GT(childPid, 0);
        // The thread that started the child has ended by now, and the child still runs: seen
        // asleep in its wait, which a child sent a kill signal never is again.
        EXPECT_TRUE(isAsleep(childPid));
        EXPECT_EQ(ProcessesRunning(child), QList<qint64>{childPid});
        if (stopChild) {
            ASSERT_TRUE(stopProcess(childPid));
        }

        ::kill(pid_t(host.processId()), SIGKILL);
        host.waitForFinished(5000);
        EXPECT_TRUE(WaitUntilNoneRunning(child));
    }
}

} // namespace
