// The host update handed to the desktop's opener: a recording stand-in for xdg-open, first on
// PATH, shows what ran and decides the exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "support/temp_environment.h"
#include "update/update_steps.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

class HostOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedPath = qgetenv("PATH");
        bin = QFileInfo(env.Path(QStringLiteral("bin/xdg-open"))).absolutePath();
        record = env.Path(QStringLiteral("opened.txt"));
        file = env.WriteFile(QStringLiteral("data/application.host-update/update-5.deb"), "package");
        qputenv("PATH", bin.toLocal8Bit() + ':' + savedPath);
    }
    void TearDown() override { qputenv("PATH", savedPath); }

    // The stand-in records its process number and arguments, then runs body.
    void fakeOpener(const QString& body) {
        const QString script = bin + QStringLiteral("/xdg-open");
        QFile out(script);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QStringLiteral("#!/bin/sh\necho \"$$ $*\" >> '%1'\n%2\n").arg(record, body).toLocal8Bit());
        out.close();
        out.setPermissions(out.permissions() | QFileDevice::ExeOwner);
    }
    QStringList opened() {
        QFile in(record);
        if (!in.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Opens path and waits for the answer; checks it came from the event loop, not the call.
    std::optional<bool> open(const QString& path, const HostOpenOptions& options = {}) {
        std::optional<bool> answer;
        int answers = 0;
        OpenHostUpdate(
            path, &context,
            [&](bool opened) {
                answer = opened;
                ++answers;
            },
            options);
        EXPECT_EQ(answers, 0) << "answered from inside the call";
        EXPECT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 20000));
        EXPECT_LE(answers, 1);
        return answer;
    }
    static bool gone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

    TempEnvironment env;
    QByteArray savedPath;
    QString bin, record, file;
    QObject context;
};

TEST_F(HostOpenerTest, OpenedOnlyWhenTheOpenerExitsWithZero) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"exit 0", true}, {"exit 3", false}, {"exit 1", false}, {"kill -9 $$", false}};
    for (const auto& [body, expected] : cases) {
        QFile::remove(record);
        fakeOpener(QString::fromLatin1(body));
        UpdateLog log;
        EXPECT_EQ(open(file), expected) << body;
        const QStringList ran = opened();
        ASSERT_EQ(ran.size(), 1) << body;
        EXPECT_TRUE(ran[0].endsWith(QLatin1Char(' ') + file)) << ran[0].toStdString();
        EXPECT_EQ(log.Has(QStringLiteral("xdg-open opened ") + file), expected) << body;
    }
}

TEST_F(HostOpenerTest, AnOpenerThatHangsIsEndedAndCountsAsNotOpened) {
    fakeOpener(QStringLiteral("exec sleep 60"));
    HostOpenOptions options;
    // Long enough for a shell to start and record itself on a loaded test machine, so that
    // the kill below has a process number to be checked against.
    options.Limit = 2500ms;
    UpdateLog log;
    EXPECT_EQ(open(file, options), false);
    EXPECT_TRUE(log.Has(QStringLiteral("did not exit within 2.5 s")));
    const QStringList ran = opened();
    ASSERT_EQ(ran.size(), 1);
    const qint64 pid = ran[0].section(QLatin1Char(' '), 0, 0).toLongLong();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 10000)) << "the opener still runs";
}

TEST_F(HostOpenerTest, NothingRunsForAFileThatIsNoInstallerPackageOrIsNotThere) {
    fakeOpener(QStringLiteral("exit 0"));
    const QString zip = env.WriteFile(QStringLiteral("data/application.host-update/update-5.zip"), "PK");
    UpdateLog log;
    EXPECT_EQ(open(zip), false);
    EXPECT_TRUE(log.Has(QStringLiteral("only installer packages")));
    EXPECT_EQ(open(env.Path(QStringLiteral("data/gone.deb"))), false);
    // The project's own list decides, here too.
    HostOpenOptions appImages;
    appImages.Types = {QStringLiteral("AppImage")};
    EXPECT_EQ(open(file, appImages), false);
    EXPECT_TRUE(opened().isEmpty());

    // Without an opener on PATH nothing is opened either.
    qputenv("PATH", env.Path(QStringLiteral("empty")).toLocal8Bit());
    EXPECT_EQ(open(file), false);
    EXPECT_TRUE(log.Has(QStringLiteral("there is no xdg-open on PATH")));
}

TEST_F(HostOpenerTest, AContextGoneBeforeTheOpenerExitsHearsNothing) {
    const QString release = env.Path(QStringLiteral("release"));
    fakeOpener(QStringLiteral("while [ ! -e '%1' ]; do sleep 0.05; done\nexit 0").arg(release));
    auto window = std::make_unique<QObject>();
    bool answered = false;
    OpenHostUpdate(file, window.get(), [&](bool) { answered = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !opened().isEmpty(); }, 20000));
    window.reset();
    // The opener is left to finish its work; it is not killed for the window's sake.
    const qint64 pid = opened()[0].section(QLatin1Char(' '), 0, 0).toLongLong();
    EXPECT_FALSE(gone(pid));
    env.WriteFile(QStringLiteral("release"), "");
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone(pid); }, 20000));
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(answered);
}

} // namespace
