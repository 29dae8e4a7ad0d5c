// The library installed into a fresh prefix and used by a project of its own, as an
// application developer would: find_package, build, run.

#include <gtest/gtest.h>

#include <httplib.h>
#include <thread>

#include "install/build_support.h"
#include "support/free_port.h"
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

    const QString build = env.Path(QStringLiteral("probe-build"));
    const RunResult built = ConfigureAndBuild(QStringLiteral(PROBE_SOURCE_DIR), build, prefix);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();

    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<!DOCTYPE html><html><head><title>Probe page</title></head><body>probe</body></html>",
            "text/html");
    });
    const int port = FreePort();
    ASSERT_TRUE(server.bind_to_port("127.0.0.1", port));
    std::thread serving([&] { server.listen_after_bind(); });

    const RunResult ran = RunProgram(build + QStringLiteral("/install-probe"),
                                     {QStringLiteral("http://127.0.0.1:%1/").arg(port)}, 120000);
    server.stop();
    serving.join();
    EXPECT_EQ(ran.exitCode, 0) << ran.output.toStdString();
    EXPECT_TRUE(ran.output.contains(QStringLiteral("library: " LIBRARY_VERSION ", code at 59 s: 287082")))
        << ran.output.toStdString();
    EXPECT_TRUE(ran.output.contains(QStringLiteral("page: Probe page / bridge function")))
        << ran.output.toStdString();
}

} // namespace
