// scripts/new-app as a developer uses it: a project generated, built against the installed
// library, and its own test run (the page's call answered by the window).

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "install/build_support.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

const QString NewApp = QStringLiteral(SOURCE_DIR "/scripts/new-app");

RunResult Generate(const QStringList& arguments) {
    return RunProgram(QStringLiteral("bash"), QStringList{NewApp} + arguments, 60000);
}

TEST(NewApp, RefusesNamesAndIdentifiersThatWouldNotBeSafeInTheProject) {
    TempEnvironment env;
    const QString occupied = env.WriteFile(QStringLiteral("occupied/file"), "x");
    struct Case {
        const char* what;
        QStringList arguments;
    };
    const QString fresh = env.Path(QStringLiteral("fresh"));
    const Case cases[] = {
        {"quote in the name",
         {fresh, QStringLiteral("--name"), QStringLiteral("My \"App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a")}},
        {"markup in the name",
         {fresh, QStringLiteral("--name"), QStringLiteral("<b>App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a")}},
        {"no letter to name it by",
         {fresh, QStringLiteral("--name"), QStringLiteral("123"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a")}},
        {"identifier without dots",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("myapp")}},
        {"identifier with a path",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example/../x")}},
        {"folder not empty",
         {QFileInfo(occupied).path(), QStringLiteral("--name"), QStringLiteral("App"),
          QStringLiteral("--bundle-id"), QStringLiteral("org.example.a")}},
        {"no bundle identifier", {fresh, QStringLiteral("--name"), QStringLiteral("App")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = Generate(c.arguments);
        EXPECT_NE(result.exitCode, 0) << result.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(fresh));
    }
    EXPECT_EQ(QDir(QFileInfo(occupied).path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1);
}

TEST(NewApp, AGeneratedProjectBuildsAgainstTheInstalledLibraryAndItsPageGetsTheWindowsAnswer) {
    TempEnvironment env;
    const QString project = env.Path(QStringLiteral("My Projects/my-app"));
    const RunResult generated =
        Generate({project, QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                  QStringLiteral("org.example.myapp")});
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
    // Its own identity throughout, and the kits copied in.
    EXPECT_TRUE(ReadAll(project + QStringLiteral("/src/main_window.h")).contains("\"org.example.myapp\""));
    EXPECT_TRUE(
        ReadAll(project + QStringLiteral("/child/application.json")).contains("\"org.example.myapp\""));
    EXPECT_TRUE(QFileInfo(project + QStringLiteral("/child/my-app-child")).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/tessavinbundle_kit.py")));
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/www/tessavinbundle-client.js")));
    EXPECT_FALSE(ReadAll(project + QStringLiteral("/CMakeLists.txt")).contains("__APP_"));

    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString build = project + QStringLiteral("/build");
    const RunResult built = ConfigureAndBuild(project, build, prefix);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();

    // The project's own test: starts the application, waits for the round trip, ends it.
    const RunResult tested =
        RunProgram(QStringLiteral(CTEST_EXECUTABLE),
                   {QStringLiteral("--test-dir"), build, QStringLiteral("--output-on-failure")}, 300000);
    EXPECT_EQ(tested.exitCode, 0) << tested.output.toStdString();
    // One test ran (ctest also ends with 0 when it finds none).
    EXPECT_TRUE(tested.output.contains(QStringLiteral("100% tests passed, 0 tests failed out of 1")))
        << tested.output.toStdString();
}

} // namespace
