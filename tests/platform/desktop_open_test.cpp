// Programs the host starts inherit its standard streams and nothing else. A stand-in for
// xdg-open, first on PATH, lists the descriptors it was started with; the test process holds
// extra inheritable ones (a socket, a pipe, a memfd) while the host's entry points start it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/desktop_open.h"
#include "platform/signals.h"
#include "support/temp_environment.h"
#include "update/update_steps.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr auto ListVariable = "TESSAVINBUNDLE_FD_LIST";

// The descriptors this process has open (not the listing's own, closed by then).
std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd"))
                                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (::fcntl(name.toInt(), F_GETFD) >= 0)
            fds.insert(name.toInt());
    return fds;
}

class DesktopOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPath = qgetenv("PATH");
        const QString opener = env.Path(QStringLiteral("bin/xdg-open"));
        ASSERT_TRUE(QFile::link(QStringLiteral(FD_LISTER_EXECUTABLE), opener));
        const QString bin = QFileInfo(opener).path();
        qputenv("PATH", bin.toLocal8Bit() + ':' + savedPath);
        list = env.Path(QStringLiteral("started.txt"));
        qputenv(ListVariable, QFile::encodeName(list));

        // What a host holds without close-on-exec, were it not for the way it starts programs.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketPair), 0);
        ASSERT_EQ(::pipe(pipeEnds), 0);
        memory = ::memfd_create("tessavinbundle-test", 0);
        ASSERT_GE(memory, 0);
        for (const int fd : {socketPair[0], socketPair[1], pipeEnds[0], pipeEnds[1], memory})
            ASSERT_EQ(::fcntl(fd, F_GETFD), 0) << fd;
    }
    void TearDown() override {
        for (const int fd : {socketPair[0], socketPair[1], pipeEnds[0], pipeEnds[1], memory})
            if (fd >= 0)
                ::close(fd);
        qputenv("PATH", savedPath);
        qunsetenv(ListVariable);
    }

    // The stand-in's report once it has written it: descriptors, session, arguments.
    QStringList started() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(list); }, 20000));
        return QString::fromLocal8Bit(ReadAll(list)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    TempEnvironment env;
    QByteArray savedPath;
    QString list;
    int socketPair[2] = {-1, -1};
    int pipeEnds[2] = {-1, -1};
    int memory = -1;
};

TEST_F(DesktopOpenTest, OpenersInheritOnlyTheStandardStreams) {
    const QString update = env.WriteFile(QStringLiteral("data/update-7.deb"), "package");
    const QString link = QStringLiteral("https://example.com/page?a=1&b=2");
    QObject context;
    const struct {
        const char* name;
        QString argument;
        // True when the opener runs in a session of its own, apart from the host's terminal.
        bool detached;
        std::function<void()> start;
    } cases[] = {
        {"a host update handed to the desktop's installer", update, false,
         [&] {
             std::optional<bool> opened;
             OpenHostUpdate(update, &context, [&](bool done) { opened = done; });
             ASSERT_TRUE(QTest::qWaitFor([&] { return opened.has_value(); }, 20000));
             EXPECT_TRUE(*opened);
         }},
        {"a link opened in the browser", link, true, [&] { EXPECT_TRUE(Platform::OpenWithDesktop(link)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(list);
        c.start();
        const QStringList report = started();
        ASSERT_EQ(report.size(), 3) << report.join('|').toStdString();
        EXPECT_EQ(report[0].toStdString(), "0 1 2");
        if (c.detached) {
            EXPECT_EQ(report[1].toStdString(), "leader");
        }
        EXPECT_EQ(report[2], c.argument) << report[2].toStdString();
    }
}

TEST_F(DesktopOpenTest, AMissingOrUnstartableOpenerIsReportedNotThrown) {
    // A PATH without the opener, then a program that cannot be executed.
    qputenv("PATH", env.Path(QStringLiteral("empty-bin")).toLocal8Bit());
    EXPECT_FALSE(Platform::OpenWithDesktop(QStringLiteral("https://example.com/")));
    EXPECT_FALSE(Platform::StartDetached(env.Path(QStringLiteral("a-folder")), {}).isEmpty());
    EXPECT_FALSE(QFile::exists(list));
}

// The host's own descriptors made outside Qt are close-on-exec, so that even a program started
// some other way (a library's own start) does not inherit them.
TEST(HostDescriptors, TheTerminationSignalsSocketsAreCloseOnExec) {
    const std::set<int> before = openDescriptors();
    QObject context;
    Platform::OnTerminationRequest(&context, [] {});
    int made = 0;
    for (const int fd : openDescriptors()) {
        if (before.count(fd) != 0)
            continue;
        ++made;
        EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
    }
    EXPECT_GE(made, 2);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
