// The demo's .deb, unpacked into a fresh folder as dpkg would lay it out, and started from
// there through its link in usr/bin.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QStandardPaths>
#include <QThread>
#include <csignal>

#include "install/build_support.h"
#include "support/child_processes.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (done())
            return true;
        QThread::msleep(100);
    }
    return done();
}

// Packs the demo from the main build into folder and returns the package's path.
QString BuildPackage(const QString& folder, QString& output) {
    const RunResult packed =
        RunProgram(QStringLiteral(CPACK_EXECUTABLE),
                   {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                    QStringLiteral(MAIN_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), folder},
                   300000, QStringLiteral(MAIN_BUILD_DIR));
    output = packed.output;
    const QStringList debs = QDir(folder).entryList({QStringLiteral("*.deb")}, QDir::Files);
    if (packed.exitCode != 0 || debs.size() != 1)
        return {};
    return QDir(folder).filePath(debs.first());
}

TEST(DemoPackage, UnpackedItHoldsTheDesktopFilesAndTheDemoStartsThroughItsLink) {
    TempEnvironment env;
    QString output;
    const QString deb = BuildPackage(env.Path(QStringLiteral("dist")), output);
    ASSERT_FALSE(deb.isEmpty()) << output.toStdString();

    const QString root = env.Path(QStringLiteral("root"));
    const RunResult unpacked = RunProgram(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, root}, 60000);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();

    const QString id = QStringLiteral("com.tessavinbundle.demo");
    const QString share = root + QStringLiteral("/usr/share/");
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("applications/") + id + QStringLiteral(".desktop")));
    EXPECT_TRUE(
        QFileInfo::exists(share + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml")));
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("icons/hicolor/scalable/apps/") + id +
                                  QStringLiteral(".svg")));
    for (int size : {16, 32, 48, 64, 128, 256, 512}) {
        const QString icon =
            share + QStringLiteral("icons/hicolor/%1x%1/apps/").arg(size) + id + QStringLiteral(".png");
        EXPECT_EQ(QImage(icon).size(), QSize(size, size)) << icon.toStdString();
    }
    // The desktop menu and software centres read these two; their own checkers must accept them.
    const QList<QStringList> checks = {
        {QStringLiteral("desktop-file-validate"),
         share + QStringLiteral("applications/") + id + QStringLiteral(".desktop")},
        {QStringLiteral("appstreamcli"), QStringLiteral("validate"), QStringLiteral("--no-net"),
         share + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml")}};
    for (const QStringList& check : checks) {
        const RunResult checked = RunProgram(check.first(), check.mid(1), 60000);
        EXPECT_EQ(checked.exitCode, 0) << check.join(' ').toStdString() << "\n"
                                       << checked.output.toStdString();
    }

    const QString folder = root + QStringLiteral("/usr/lib/tessavinbundle-demo");
    EXPECT_TRUE(
        QFileInfo(folder + QStringLiteral("/resources/compiled/linux/tessavinbundleweb")).isExecutable());
    // Nothing of the library's development files goes into the demo's package.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/usr/include")));
    const QFileInfo link(root + QStringLiteral("/usr/bin/tessavinbundle-demo"));
    ASSERT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), folder + QStringLiteral("/tessavinbundle-demo"));

    // Started through the link, it finds its resources beside the real executable, installs its
    // child into the user's data folder and shows the child's page.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("qt.webenginecontext.debug=false;tessavinbundle.timing.info=true"));
    QProcess demo;
    demo.setProcessEnvironment(environment);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(link.filePath(), {});
    ASSERT_TRUE(demo.waitForStarted(10000));
    QByteArray log;
    const bool shown = waitUntil(
        [&] {
            demo.waitForReadyRead(50);
            log += demo.readAll();
            return log.contains("first document complete: http://127.0.0.1:");
        },
        90000);
    const QString child =
        env.DataHome() + QLatin1Char('/') + id + QStringLiteral("/application/tessavinbundleweb");
    EXPECT_TRUE(shown) << log.toStdString();
    EXPECT_EQ(ProcessesRunning(child).size(), 1);

    ::kill(pid_t(demo.processId()), SIGTERM);
    ASSERT_TRUE(demo.waitForFinished(30000));
    log += demo.readAll();
    EXPECT_EQ(demo.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(demo.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

} // namespace
