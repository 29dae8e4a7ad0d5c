// Another local user races the host for the child's port: it watches the process table for the
// child's command line and binds the port it names before the child can, then answers the
// readiness probe with a page of its own. The host must never take that page for the child's.
#include <httplib.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <csignal>

#include <sys/stat.h>

#include "bundle/child_launcher.h"
#include "bundle/project.h"
#include "core/errors.h"
#include "support/child_processes.h"
#include "support/second_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// The squatter looks for processes whose file name holds this.
const QString ChildName = QStringLiteral("squattedchild");

class PortSquatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!other.WhyNot().isEmpty())
            GTEST_SKIP() << other.WhyNot().toStdString();
        resources = env.Path(QStringLiteral("resources"));
        InstallFakeChild(resources, ChildName);
        ChildLauncher installer(resources, QString());
        installer.CopyIfNeeded(applicationFolder(), ChildName, [] { return false; });
        project.ExecutableName = ChildName;
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD");

        // The other user must be able to read the script: a folder of its own, open to all.
        ASSERT_TRUE(scripts.isValid());
        ::chmod(scripts.path().toLocal8Bit().constData(), 0755);
        const QString script = scripts.filePath(QStringLiteral("port_squatter.py"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(SQUATTER_SCRIPT), script));
        ::chmod(script.toLocal8Bit().constData(), 0644);
        squatter.setProcessChannelMode(QProcess::SeparateChannels);
        // The child binds once the squatter has dealt with its port: the squatter wins every race
        // it can win, whatever the machine's load.
        notice = scripts.filePath(QStringLiteral("squatter-notice"));
        ASSERT_EQ(::mkfifo(notice.toLocal8Bit().constData(), 0666), 0);
        ::chmod(notice.toLocal8Bit().constData(), 0666);
        other.Start(squatter, QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-u"), script, ChildName, QStringLiteral("300"), notice});
        ASSERT_TRUE(squatter.waitForStarted(10000));
    }
    void TearDown() override {
        qunsetenv("TESSAVINBUNDLE_FAKE_CHILD_BIND_AFTER");
        if (squatter.state() != QProcess::NotRunning) {
            squatter.kill();
            squatter.waitForFinished(10000);
        }
    }

    QString applicationFolder() const { return env.DataHome() + QStringLiteral("/squat/application"); }

    struct Outcome {
        int ChildsPage = 0;
        int SquattersPage = 0;
        int Refused = 0;
    };

    // Starts the child runs times, each time loading the page from the address the launch gave
    // (what the window would show).
    Outcome race(int runs, ChildWishes wishes) {
        Outcome outcome;
        for (int run = 0; run < runs; ++run) {
            ChildLauncher launcher(resources, QStringLiteral("squat-test"),
                                   ReadinessTiming{1000ms, 250ms, 15000ms});
            try {
                const ChildLaunch launch = launcher.Launch(
                    applicationFolder(), project, [] { return false; }, {}, wishes);
                httplib::Client client("127.0.0.1", int(launch.Port));
                client.set_read_timeout(5);
                const auto page = client.Get("/");
                const std::string body = page ? page->body : std::string();
                if (body.find("Squatter") != std::string::npos)
                    ++outcome.SquattersPage;
                else if (body.find("Fake Child") != std::string::npos)
                    ++outcome.ChildsPage;
                else
                    ADD_FAILURE() << "run " << run << ": the page is neither's: " << body;
            } catch (const BundleError& error) {
                EXPECT_EQ(QString::fromUtf8(error.what()), ChildLauncher::StrangerMessage());
                ++outcome.Refused;
            }
            launcher.StopStarted();
        }
        return outcome;
    }

    // What the squatter said of each port: "took" or "missed".
    int squatterSaid(const char* word) {
        squatter.waitForReadyRead(200);
        mSaid += squatter.readAllStandardOutput();
        return int(mSaid.count(QByteArray(word) + ' '));
    }

    SecondUser other;
    TempEnvironment env;
    QString resources;
    Project project;
    QTemporaryDir scripts{QStringLiteral("/tmp/tb-squatter-XXXXXX")};
    QProcess squatter;
    QString notice;
    QByteArray mSaid;
};

TEST_F(PortSquatterTest, AChildThatBindsItsOwnPortNeverShowsTheSquattersPage) {
    // The child binds only once the squatter has dealt with its port, so the squatter wins every race.
    qputenv("TESSAVINBUNDLE_FAKE_CHILD_BIND_AFTER", notice.toLocal8Bit());
    const Outcome outcome = race(6, ChildWishes{});
    EXPECT_EQ(outcome.SquattersPage, 0);
    EXPECT_EQ(outcome.ChildsPage + outcome.Refused, 6);
    EXPECT_GT(squatterSaid("took"), 0) << "the squatter never took a port: the race was not run";
    std::printf(
        "self-binding child: %d runs, child's page %d, refused %d, squatter's page %d, ports taken %d\n", 6,
        outcome.ChildsPage, outcome.Refused, outcome.SquattersPage, squatterSaid("took"));
}

TEST_F(PortSquatterTest, AChildThatTakesItsSocketsFromTheHostAlwaysStartsAndTheSquatterGetsNoPort) {
    qputenv("TESSAVINBUNDLE_FAKE_CHILD_BIND_AFTER", notice.toLocal8Bit());
    project.Secure = false;
    const Outcome outcome = race(9, ChildWishes{false, true});
    EXPECT_EQ(outcome.ChildsPage, 9);
    EXPECT_EQ(outcome.SquattersPage, 0);
    EXPECT_EQ(squatterSaid("took"), 0);
    EXPECT_GT(squatterSaid("missed"), 0) << "the squatter never tried: the race was not run";
    std::printf("socket-taking child: 9 runs, child's page %d, squatter's page %d, ports taken %d\n",
                outcome.ChildsPage, outcome.SquattersPage, squatterSaid("took"));
}

// The ports of a child that took its sockets stay the host's after the child ends, until the
// window stops it: nobody can take them while the window still points at them.
TEST_F(PortSquatterTest, AnEndedChildsPortStaysTheHostsUntilTheChildIsStopped) {
    ChildLauncher launcher(resources, QStringLiteral("squat-test"));
    const ChildLaunch launch =
        launcher.Launch(applicationFolder(), project, [] { return false; }, {}, {false, true});
    ASSERT_GT(launch.Process.ProcessId, 0);
    ::kill(pid_t(launch.Process.ProcessId), SIGKILL);
    ASSERT_TRUE(WaitUntilNoneRunning(applicationFolder() + QLatin1Char('/') + ChildName));
    EXPECT_FALSE(Platform::ListeningSocket::Open(quint16(launch.Port)).IsOpen());
    // And a page load fails there at once, as on a closed port, rather than waiting for an answer.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(launch.Port));
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, 10000));
    EXPECT_FALSE(Platform::ListeningSocket::Open(quint16(launch.Port)).IsOpen());
    launcher.StopStarted();
    EXPECT_TRUE(Platform::ListeningSocket::Open(quint16(launch.Port)).IsOpen());
}

} // namespace
