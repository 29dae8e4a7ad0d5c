// The demo's .deb and .rpm, each unpacked into a fresh folder as dpkg or rpm would lay it out,
// and started from there through its link in usr/bin.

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

// Packs the demo from the main build into folder with a CPack generator ("DEB", "RPM") and
// returns the package's path.
QString BuildPackage(const QString& folder, const QString& generator, QString& output) {
    const RunResult packed =
        RunProgram(QStringLiteral(CPACK_EXECUTABLE),
                   {QStringLiteral("-G"), generator, QStringLiteral("--config"),
                    QStringLiteral(MAIN_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), folder},
                   300000, QStringLiteral(MAIN_BUILD_DIR));
    output = packed.output;
    const QStringList packages =
        QDir(folder).entryList({QStringLiteral("*.") + generator.toLower()}, QDir::Files);
    if (packed.exitCode != 0 || packages.size() != 1)
        return {};
    return QDir(folder).filePath(packages.first());
}

void expectUnpackedDemoWorks(const TempEnvironment& env, const QString& root);

TEST(DemoPackage, UnpackedItHoldsTheDesktopFilesAndTheDemoStartsThroughItsLink) {
    TempEnvironment env;
    QString output;
    const QString deb = BuildPackage(env.Path(QStringLiteral("dist")), QStringLiteral("DEB"), output);
    ASSERT_FALSE(deb.isEmpty()) << output.toStdString();

    const QString root = env.Path(QStringLiteral("root"));
    const RunResult unpacked = RunProgram(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, root}, 60000);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();
    const RunResult fields = RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb}, 60000);
    EXPECT_TRUE(fields.output.contains(QStringLiteral("\nSection: web\n"))) << fields.output.toStdString();
    // A summary that does not start with the package's name.
    EXPECT_TRUE(fields.output.contains(QStringLiteral("\nDescription: Demo of a desktop host")))
        << fields.output.toStdString();
    expectUnpackedDemoWorks(env, root);
}

// The same files in an .rpm, unpacked with rpm2cpio and cpio as the package manager would lay
// them out.
TEST(DemoPackage, TheRpmHoldsTheSameFilesAndTheDemoStartsFromIt) {
    if (QStandardPaths::findExecutable(QStringLiteral("rpmbuild")).isEmpty())
        GTEST_SKIP() << "rpmbuild is not installed (apt-get install rpm)";
    TempEnvironment env;
    QString output;
    const QString rpm = BuildPackage(env.Path(QStringLiteral("dist")), QStringLiteral("RPM"), output);
    ASSERT_FALSE(rpm.isEmpty()) << output.toStdString();
    const QString root = env.Path(QStringLiteral("root"));
    QDir().mkpath(root);
    const RunResult unpacked =
        RunProgram(QStringLiteral("sh"),
                   {QStringLiteral("-c"), QStringLiteral("rpm2cpio \"$1\" | cpio -idm --quiet"),
                    QStringLiteral("sh"), rpm},
                   60000, root);
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();
    const RunResult listed = RunProgram(QStringLiteral("rpm"), {QStringLiteral("-qlp"), rpm}, 60000);
    // Only the package's own files and folders: never a folder of the system such as /usr/bin.
    EXPECT_FALSE(listed.output.split(QLatin1Char('\n')).contains(QStringLiteral("/usr/bin")))
        << listed.output.toStdString();
    EXPECT_FALSE(listed.output.split(QLatin1Char('\n')).contains(QStringLiteral("/usr/share/applications")))
        << listed.output.toStdString();
    expectUnpackedDemoWorks(env, root);
}

void expectUnpackedDemoWorks(const TempEnvironment& env, const QString& root) {
    const QString id = QStringLiteral("com.tessavinbundle.demo");
    const QString share = root + QStringLiteral("/usr/share/");
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("applications/") + id + QStringLiteral(".desktop")));
    EXPECT_TRUE(
        QFileInfo::exists(share + QStringLiteral("metainfo/") + id + QStringLiteral(".metainfo.xml")));
    EXPECT_TRUE(QFileInfo::exists(share + QStringLiteral("icons/hicolor/scalable/apps/") + id +
                                  QStringLiteral(".svg")));
    for (const char* file : {"doc/tessavinbundle-demo/copyright", "doc/tessavinbundle-demo/changelog.gz",
                             "man/man1/tessavinbundle-demo.1.gz"})
        EXPECT_TRUE(QFileInfo::exists(share + QLatin1String(file))) << file;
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
