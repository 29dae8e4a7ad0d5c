// The library installed into a fresh prefix and used by a project of its own, as an
// application developer would: find_package, build, run.

#include <gtest/gtest.h>

#include <functional>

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

TEST(InstalledLibrary, TheAppSettingsHelperWritesEveryTextSafelyAndRefusesMalformedValues) {
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString build = env.Path(QStringLiteral("app-settings-build"));
    const QString key = QStringLiteral("Cw4geCYj7fLo5pgF6hoiBENgDTAgy7MV+bo3a+h0JWU=");
    struct Values {
        QString url, key, question = QStringLiteral("Close?"), title, folder;
        QString ask = QStringLiteral("ON"), unsignedHttp = QStringLiteral("OFF"),
                downloads = QStringLiteral("OFF");
        // Empty: the function's default.
        QString zoom, find;
    };
    const auto configure = [&](const Values& v) {
        QDir(build).removeRecursively();
        return RunProgram(
            QStringLiteral(CMAKE_EXECUTABLE),
            {QStringLiteral("-S"), QStringLiteral(APP_SETTINGS_PROBE_DIR), QStringLiteral("-B"), build,
             QStringLiteral("-G"), QStringLiteral("Ninja"), QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix,
             QStringLiteral("-DPROBE_URL=") + v.url, QStringLiteral("-DPROBE_KEY=") + v.key,
             QStringLiteral("-DPROBE_QUESTION=") + v.question, QStringLiteral("-DPROBE_TITLE=") + v.title,
             QStringLiteral("-DPROBE_FOLDER=") + v.folder, QStringLiteral("-DPROBE_ASK=") + v.ask,
             QStringLiteral("-DPROBE_UNSIGNED=") + v.unsignedHttp,
             QStringLiteral("-DPROBE_DOWNLOADS=") + v.downloads, QStringLiteral("-DPROBE_ZOOM=") + v.zoom,
             QStringLiteral("-DPROBE_FIND=") + v.find},
            120000);
    };
    const struct {
        const char* what;
        std::function<void(Values&)> change;
        const char* named;
    } refused[] = {
        {"an address that is no web address", [](Values& v) { v.url = QStringLiteral("file:///etc/passwd"); },
         "UPDATE_URL"},
        {"an address with a quote", [](Values& v) { v.url = QStringLiteral("https://x.example/\"v.json"); },
         "UPDATE_URL"},
        {"a key of the wrong length", [](Values& v) { v.key = QStringLiteral("abc="); }, "UPDATE_PUBLIC_KEY"},
        {"a key that is no Base64", [&](Values& v) { v.key = QStringLiteral("!") + key.mid(1); },
         "UPDATE_PUBLIC_KEY"},
        {"a control character in a text", [](Values& v) { v.question = QStringLiteral("Close\x01?"); },
         "CLOSE_QUESTION"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        Values values;
        c.change(values);
        const RunResult configured = configure(values);
        EXPECT_NE(configured.exitCode, 0);
        EXPECT_TRUE(configured.output.simplified().contains(QLatin1String(c.named)))
            << configured.output.toStdString();
    }

    // Quotes, backslashes, line ends, tabs and what would expand in C++ or CMake come out as given.
    Values v;
    v.url = QStringLiteral("https://updates.example.org/app/version.json?channel=1&x=%20");
    v.key = key;
    // "??=" was a trigraph once: it stays two question marks and an equals sign.
    v.question = QStringLiteral("Say \"no\" \\ or ${HOME} @x@ ?") + QStringLiteral("?=\n\tfor \u00e9?");
    v.folder = QStringLiteral("child");
    v.ask = QStringLiteral("OFF");
    v.unsignedHttp = QStringLiteral("ON");
    v.downloads = QStringLiteral("ON");
    v.zoom = QStringLiteral("OFF");
    const RunResult configured = configure(v);
    ASSERT_EQ(configured.exitCode, 0) << configured.output.toStdString();
    const RunResult built =
        RunProgram(QStringLiteral(CMAKE_EXECUTABLE), {QStringLiteral("--build"), build}, 300000);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    const RunResult ran = RunProgram(build + QStringLiteral("/app-settings-probe"), {}, 30000);
    EXPECT_EQ(ran.exitCode, 0);
    EXPECT_EQ(ran.output, QStringLiteral("url=") + v.url + QStringLiteral("\nkey=") + key +
                              QStringLiteral("\nunsigned=1\nask=0\nquestion=") + v.question +
                              QStringLiteral("\ntitle=\nclose=OK\nkeep=Cancel\nfolder=" APP_SETTINGS_PROBE_DIR
                                             "/child\ndownloads=1\nzoom=0\nfind=1\n"));
}

} // namespace
