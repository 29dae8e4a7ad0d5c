// scripts/new-app as a developer uses it: a project generated with its own signing key, built
// against the installed library, and its own test run (the page's call answered by the window).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include "install/build_support.h"
#include "support/temp_environment.h"

using namespace TessavinBundle::Testing;

namespace {

const QString NewApp = QStringLiteral(SOURCE_DIR "/scripts/new-app");

RunResult Generate(const QStringList& arguments,
                   const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    return RunProgram(QStringLiteral("bash"), QStringList{NewApp} + arguments, 60000, QString(), environment);
}

int permissionsOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// The public half of a secret key made by keygen (libsodium's layout: seed, then public key).
QByteArray publicHalfOf(const QString& keyFile) {
    return QByteArray::fromBase64(ReadAll(keyFile).trimmed()).mid(32).toBase64();
}

// Every file below folder that holds text.
QStringList filesHolding(const QString& folder, const QByteArray& text) {
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (ReadAll(file).contains(text))
            found << file;
    }
    return found;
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
        // Links of the web's own schemes belong to the browser; a scheme is a URL's spelling.
        {"a scheme of the web",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--scheme"), QStringLiteral("https")}},
        {"a scheme no URL can have",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--scheme=my app;x")}},
        {"a file type that is no MIME type",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--file-types"), QStringLiteral("md")}},
        // The secret key would travel with the sources.
        {"key folder inside the project",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--sign-tool"), QStringLiteral(SIGN_TOOL),
          QStringLiteral("--key-dir"), fresh + QStringLiteral("/keys")}},
        {"signing tool missing",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--sign-tool"),
          env.Path(QStringLiteral("none/tool"))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = Generate(c.arguments);
        EXPECT_NE(result.exitCode, 0) << result.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(fresh));
    }
    EXPECT_EQ(QDir(QFileInfo(occupied).path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 1);
}

// The desktop entry names the links and files the application handles, the window takes those
// links, and a desktop's own checker accepts the entry; without them it claims nothing.
TEST(NewApp, SchemesAndFileTypesGoIntoTheDesktopEntryAndTheWindow) {
    TempEnvironment env;
    const QString keys = env.Path(QStringLiteral("keys"));
    const struct {
        const char* what;
        QStringList options;
        QByteArray mimeLine;
        QByteArray schemes;
    } cases[] = {
        {"with both",
         {QStringLiteral("--scheme"), QStringLiteral("myapp"), QStringLiteral("--scheme=MyApp-Notes"),
          QStringLiteral("--file-types"), QStringLiteral("text/markdown,application/x-myapp")},
         "MimeType=x-scheme-handler/myapp;x-scheme-handler/myapp-notes;text/markdown;application/x-myapp;\n",
         "Project().URLSchemes = {QStringLiteral(\"myapp\"), QStringLiteral(\"myapp-notes\")};"},
        {"without", {}, "", "Project().URLSchemes = {};"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString project = env.Path(QStringLiteral("projects/") + QLatin1String(c.what));
        const RunResult generated =
            Generate(QStringList{project, QStringLiteral("--name"), QStringLiteral("My App"),
                                 QStringLiteral("--bundle-id"), QStringLiteral("org.example.myapp"),
                                 QStringLiteral("--sign-tool"), QStringLiteral(SIGN_TOOL),
                                 QStringLiteral("--key-dir"), keys} +
                     c.options);
        ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
        const QString entry = project + QStringLiteral("/packaging/org.example.myapp.desktop");
        const QByteArray text = ReadAll(entry);
        EXPECT_TRUE(text.contains("\nExec=my-app %U\n")) << text.toStdString();
        if (c.mimeLine.isEmpty())
            EXPECT_FALSE(text.contains("MimeType")) << text.toStdString();
        else
            EXPECT_TRUE(text.contains("\n" + c.mimeLine)) << text.toStdString();
        EXPECT_TRUE(ReadAll(project + QStringLiteral("/src/main_window.cpp")).contains(c.schemes));
        const RunResult checked = RunProgram(QStringLiteral("desktop-file-validate"), {entry}, 30000);
        EXPECT_EQ(checked.exitCode, 0) << checked.output.toStdString();
        EXPECT_TRUE(checked.output.trimmed().isEmpty()) << checked.output.toStdString();
    }
}

TEST(NewApp, AGeneratedProjectBuildsAgainstTheInstalledLibraryAndItsPageGetsTheWindowsAnswer) {
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    // As a maker who builds against that prefix: new-app finds the installed signing tool there.
    QProcessEnvironment maker = QProcessEnvironment::systemEnvironment();
    maker.insert(QStringLiteral("CMAKE_PREFIX_PATH"), prefix);

    const QString project = env.Path(QStringLiteral("My Projects/my-app"));
    const RunResult generated = Generate({project, QStringLiteral("--name"), QStringLiteral("My App"),
                                          QStringLiteral("--bundle-id"), QStringLiteral("org.example.myapp")},
                                         maker);
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
    // Its own identity throughout, and the kits copied in.
    const QByteArray window = ReadAll(project + QStringLiteral("/src/main_window.h"));
    EXPECT_TRUE(window.contains("\"org.example.myapp\""));
    EXPECT_TRUE(
        ReadAll(project + QStringLiteral("/child/application.json")).contains("\"org.example.myapp\""));
    EXPECT_TRUE(QFileInfo(project + QStringLiteral("/child/my-app-child")).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/tessavinbundle_kit.py")));
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/www/tessavinbundle-client.js")));
    for (const char* placeholder : {"__APP_", "__BUNDLE_ID__", "__UPDATE_PUBLIC_KEY__", "__KEY_FILE__"})
        EXPECT_EQ(filesHolding(project, placeholder), QStringList()) << placeholder;

    // Signed from the first release: the secret key in the user's configuration, owner-only and
    // nowhere in the project; its public half in the window; no update address until the maker
    // sets one.
    const QString keyFile =
        env.Root() + QStringLiteral("/home/.config/tessavinbundle/keys/org.example.myapp.key");
    ASSERT_TRUE(QFileInfo::exists(keyFile)) << generated.output.toStdString();
    EXPECT_EQ(permissionsOf(keyFile), 0600);
    const QByteArray secret = ReadAll(keyFile).trimmed();
    EXPECT_EQ(QByteArray::fromBase64(secret).size(), 64);
    EXPECT_TRUE(filesHolding(project, secret).isEmpty());
    EXPECT_TRUE(window.contains("UpdatePublicKey = \"" + publicHalfOf(keyFile) + "\";"))
        << window.toStdString();
    EXPECT_TRUE(window.contains("UpdateAddress = \"\";")) << window.toStdString();

    // A second project of the same application keeps the key that hosts in the field trust.
    const QString again = env.Path(QStringLiteral("again"));
    const RunResult regenerated =
        Generate({again, QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                  QStringLiteral("org.example.myapp")},
                 maker);
    ASSERT_EQ(regenerated.exitCode, 0) << regenerated.output.toStdString();
    EXPECT_EQ(ReadAll(keyFile).trimmed(), secret);
    EXPECT_TRUE(ReadAll(again + QStringLiteral("/src/main_window.h"))
                    .contains("UpdatePublicKey = \"" + publicHalfOf(keyFile) + "\";"));

    const QString build = project + QStringLiteral("/build");
    const RunResult built = ConfigureAndBuild(project, build, prefix);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();

    // Its own version and build number, answered without a window system to reach.
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    noDisplay.remove(QStringLiteral("DISPLAY"));
    noDisplay.remove(QStringLiteral("WAYLAND_DISPLAY"));
    noDisplay.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    const RunResult version = RunProgram(build + QStringLiteral("/my-app"), {QStringLiteral("--version")},
                                         30000, QString(), noDisplay);
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, QStringLiteral("My App 0.1.0 (build 1)\n"));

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
