// The library installed into a fresh prefix and used by a project of its own, as an
// application developer would: find_package, build, run.

#include <gtest/gtest.h>

#include <httplib.h>

#include <QFileInfo>

#include "install/build_support.h"
#include "support/loopback_server.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

TEST(InstalledLibrary, AnApplicationBuiltAgainstItShowsAPageWithTheBridge) {
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    // The headers keep the layout the sources use, and the page script is inside the library.
    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/include/tessavinbundle/bundle/view.h")));
    EXPECT_TRUE(QFile::exists(prefix + QStringLiteral("/include/tessavinbundle/core/version.h")));
    EXPECT_FALSE(QFile::exists(prefix + QStringLiteral("/include/tessavinbundle/shell/app.h")));
    // The maker's signing tool comes with it.
    EXPECT_TRUE(QFileInfo(prefix + QStringLiteral("/bin/tessavinbundle-sign")).isExecutable());

    const QString build = env.Path(QStringLiteral("probe-build"));
    const RunResult built = ConfigureAndBuild(QStringLiteral(PROBE_SOURCE_DIR), build, prefix);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();

    LoopbackServer server;
    server.Http().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!DOCTYPE html><html><head><title>Probe page</title></head><body>probe</body></html>",
            "text/html");
    });
    ASSERT_TRUE(server.Start());
    const int port = server.Port;

    const RunResult ran = RunProgram(build + QStringLiteral("/install-probe"),
                                     {QStringLiteral("http://127.0.0.1:%1/").arg(port)}, 120000);
    server.Stop();
    EXPECT_EQ(ran.exitCode, 0) << ran.output.toStdString();
    EXPECT_TRUE(ran.output.contains(QStringLiteral("library: " LIBRARY_VERSION ", code at 59 s: 287082")))
        << ran.output.toStdString();
    EXPECT_TRUE(ran.output.contains(QStringLiteral("page: Probe page / bridge function")))
        << ran.output.toStdString();
}

// tessavinbundle_app_version() from the installed package: its values reach the target's code,
// and a version or build number that is not one stops the configure step with a clear message.
TEST(InstalledLibrary, TheAppVersionHelperGivesATargetItsVersionAndRefusesMalformedOnes) {
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString build = env.Path(QStringLiteral("app-version-build"));
    const auto configure = [&](const QString& version, const QString& number) {
        return RunProgram(
            QStringLiteral(CMAKE_EXECUTABLE),
            {QStringLiteral("-S"), QStringLiteral(APP_VERSION_PROBE_DIR), QStringLiteral("-B"), build,
             QStringLiteral("-G"), QStringLiteral("Ninja"), QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix,
             QStringLiteral("-DPROBE_VERSION=") + version, QStringLiteral("-DPROBE_BUILD=") + number},
            120000);
    };

    struct Case {
        const char* version;
        const char* build;
        const char* named; // the argument the message names
    };
    const Case refused[] = {
        {"1.2", "1", "VERSION \"1.2\""},
        {"1.2.0.4", "1", "VERSION \"1.2.0.4\""},
        {"v1.2.0", "1", "VERSION \"v1.2.0\""},
        {"01.2.0", "1", "VERSION \"01.2.0\""},
        {"", "1", "VERSION \"\""},
        {"1.2.0", "-1", "BUILD \"-1\""},
        {"1.2.0", "4x", "BUILD \"4x\""},
        {"1.2.0", "007", "BUILD \"007\""},
        {"1.2.0", "", "BUILD \"\""},
        // Beyond what every 64-bit build number holds.
        {"1.2.0", "1000000000000000000", "BUILD \"1000000000000000000\""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.version) + " / " + c.build);
        const RunResult configured = configure(QString::fromLatin1(c.version), QString::fromLatin1(c.build));
        EXPECT_NE(configured.exitCode, 0);
        // CMake wraps its messages; compare them as one line.
        const QString message = configured.output.simplified();
        EXPECT_TRUE(
            message.contains(QStringLiteral("tessavinbundle_app_version: ") + QString::fromLatin1(c.named)))
            << configured.output.toStdString();
    }

    const RunResult configured = configure(QStringLiteral("12.0.3"), QStringLiteral("999999999999999999"));
    ASSERT_EQ(configured.exitCode, 0) << configured.output.toStdString();
    const RunResult built =
        RunProgram(QStringLiteral(CMAKE_EXECUTABLE), {QStringLiteral("--build"), build}, 300000);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    const RunResult ran = RunProgram(build + QStringLiteral("/app-version-probe"), {}, 30000);
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_EQ(ran.output, QStringLiteral("12.0.3 999999999999999999 12 0 3\n"));
}

} // namespace
