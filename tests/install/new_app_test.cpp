// scripts/new-app as a developer uses it: a project generated with its own signing key and
// licence, built against the installed library, its own test run (the page's call answered by
// the window), a development run reloading an edited page, and its packages as lintian sees them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include "install/build_support.h"
#include "install/running_app.h"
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

// Every option the script's argument loop takes, read from the loop's case arms ("--name)",
// "--name=*)", "--licence|--license)"), so that a new option is checked without naming it here.
QStringList optionsParsedBy(const QString& script) {
    const QString text = QString::fromUtf8(ReadAll(script));
    const qsizetype loop = text.indexOf(QStringLiteral("while [ $# -gt 0 ]"));
    const QString arms = text.mid(loop, text.indexOf(QStringLiteral("\ndone"), loop) - loop);
    static const QRegularExpression arm(QStringLiteral(R"(^\s*(-[-\w]+(?:=\*)?(?:\|-[-\w]+(?:=\*)?)*)\))"),
                                        QRegularExpression::MultilineOption);
    QStringList options;
    for (auto match = arm.globalMatch(arms); match.hasNext();)
        for (QString option : match.next().captured(1).split(QLatin1Char('|'))) {
            option.remove(QStringLiteral("=*"));
            if (!options.contains(option))
                options << option;
        }
    return options;
}

TEST(NewApp, HelpListsEveryOptionTheScriptTakesAndAMistakeIsNamed) {
    const QStringList options = optionsParsedBy(NewApp);
    ASSERT_TRUE(options.contains(QStringLiteral("--name")) && options.contains(QStringLiteral("--help")))
        << options.join(QLatin1Char(' ')).toStdString();
    const RunResult help = Generate({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0) << help.output.toStdString();
    for (const QString& option : options) {
        // As a word: "--update" inside "--update-url" does not count.
        const QRegularExpression named(QStringLiteral("(^|[\\s(,])") + QRegularExpression::escape(option) +
                                           QStringLiteral("($|[\\s=,;)])"),
                                       QRegularExpression::MultilineOption);
        EXPECT_TRUE(named.match(help.output).hasMatch()) << option.toStdString() << " is not in:\n"
                                                         << help.output.toStdString();
    }
    EXPECT_TRUE(help.output.contains(QStringLiteral("Example:\n  bash scripts/new-app ")))
        << help.output.toStdString();

    TempEnvironment env;
    const QString fresh = env.Path(QStringLiteral("fresh"));
    const QStringList required = {fresh, QStringLiteral("--name"), QStringLiteral("App"),
                                  QStringLiteral("--bundle-id"), QStringLiteral("org.example.a")};
    const struct {
        const char* what;
        QStringList arguments;
        QString message;
    } cases[] = {
        {"an option it does not know", required + QStringList{QStringLiteral("--frobnicate=3")},
         QStringLiteral("new-app: unknown option --frobnicate=3\n")},
        {"a short one", required + QStringList{QStringLiteral("-x")},
         QStringLiteral("new-app: unknown option -x\n")},
        {"a value missing at the end", required + QStringList{QStringLiteral("--scheme")},
         QStringLiteral("new-app: --scheme needs a value\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult result = Generate(c.arguments);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_TRUE(result.output.startsWith(c.message)) << result.output.toStdString();
        EXPECT_TRUE(result.output.contains(QStringLiteral("--help"))) << result.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(fresh));
    }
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
        // Both go into CMakeLists.txt as quoted text.
        {"an update address that would end the quotes",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--update-url"),
          QStringLiteral("https://x.example/\") ${HOME}/v.json")}},
        {"an update address that is no web address",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--update-url=file:///etc/passwd")}},
        {"a licence name with a quote",
         {fresh, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
          QStringLiteral("org.example.a"), QStringLiteral("--licence"), QStringLiteral("MIT\" x")}},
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

// The project's test, in either language, says when the application ended before its page
// loaded, with what it printed, rather than waiting for a page that cannot come.
TEST(NewApp, TheProjectsTestSaysWhenTheApplicationEndedAndShowsItsOutput) {
    TempEnvironment env;
    const QString application =
        env.WriteFile(QStringLiteral("bin/my-app"),
                      "#!/bin/sh\necho 'my-app: could not connect to the display' >&2\nexit 3\n");
    ASSERT_TRUE(QFile::setPermissions(application, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const struct {
        const char* child;
        QString interpreter;
        QString test;
    } cases[] = {
        {"python", QStringLiteral("python3"), QStringLiteral("tests/round_trip_test.py")},
        {"node", QStringLiteral("node"), QStringLiteral("tests/round_trip_test.mjs")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        const QString project = env.Path(QStringLiteral("projects/") + QLatin1String(c.child));
        const RunResult generated = Generate(
            {project, QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
             QStringLiteral("org.example.myapp"), QStringLiteral("--child"), QLatin1String(c.child)});
        ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
        const RunResult tested =
            RunProgram(c.interpreter, {project + QLatin1Char('/') + c.test, application}, 120000);
        EXPECT_NE(tested.exitCode, 0) << tested.output.toStdString();
        EXPECT_TRUE(tested.output.contains(
            QStringLiteral("the application ended (exit code 3) before its page loaded")))
            << tested.output.toStdString();
        EXPECT_TRUE(tested.output.contains(QStringLiteral("my-app: could not connect to the display")))
            << tested.output.toStdString();
    }
}

// Running processes with an argument ending in "/" + name and their working folder in folder
// (the child runs as "python3 <path>" with its folder as the working folder).
int childrenRunningIn(const QString& name, const QString& folder) {
    int found = 0;
    const QString real = QFileInfo(folder).canonicalFilePath();
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : entries) {
        bool named = false;
        for (const QByteArray& argument : ReadAll(QStringLiteral("/proc/%1/cmdline").arg(pid)).split('\0'))
            named = named || argument.endsWith("/" + QFile::encodeName(name));
        if (named && QFile::symLinkTarget(QStringLiteral("/proc/%1/cwd").arg(pid)) == real)
            ++found;
    }
    return found;
}

// `my-app --dev`: the child from the project's child/ folder, the data in "<id>-dev", nothing
// installed; an edit of www/ shows at once; the page's unsaved mark asks nothing on SIGTERM.
void expectDevelopmentRunReloads(const TempEnvironment& env, const QString& project, const QString& build) {
    RunningApp app(build + QStringLiteral("/my-app"), {QStringLiteral("--dev")},
                   QProcessEnvironment::systemEnvironment());
    ASSERT_TRUE(app.WaitFor("page reports {\"greeting\": \"Hello, My App page, from the window\"}", 120000))
        << app.Output().toStdString();
    EXPECT_EQ(childrenRunningIn(QStringLiteral("my-app-child"), project + QStringLiteral("/child")), 1);
    const QString data = env.DataHome() + QStringLiteral("/org.example.myapp-dev");
    EXPECT_TRUE(QFileInfo::exists(data + QStringLiteral("/data.db")));
    EXPECT_TRUE(QFileInfo(data + QStringLiteral("/application")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/org.example.myapp/application")));

    // The page, edited as an editor saves it: it greets under another name and marks unsaved
    // changes, as a notes editor would while the user types.
    const QString page = project + QStringLiteral("/child/www/app.js");
    QByteArray script = ReadAll(page);
    ASSERT_EQ(script.count("{ name: \"My App page\" }"), 1);
    ASSERT_EQ(script.count("await report({ greeting: data.greeting });"), 1);
    script.replace("{ name: \"My App page\" }", "{ name: \"My App page, edited\" }");
    script.replace("await report({ greeting: data.greeting });",
                   "await call(\"internal_windowChanged\", { value: true });\n"
                   "    await report({ greeting: data.greeting, unsaved: true });");
    const QString saved = page + QStringLiteral(".new");
    {
        QFile file(saved);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(script), script.size());
    }
    ASSERT_TRUE(QFile::remove(page) && QFile::rename(saved, page));
    EXPECT_TRUE(app.WaitFor(
        "\"greeting\": \"Hello, My App page, edited, from the window\", \"unsaved\": true", 60000))
        << app.Output().toStdString();
    // Ended by the session with unsaved changes: nobody is asked, the child goes with it.
    EXPECT_EQ(app.Stop(), 0) << app.Output().toStdString();
    const QDeadlineTimer childGone(10000);
    while (childrenRunningIn(QStringLiteral("my-app-child"), project + QStringLiteral("/child")) > 0 &&
           !childGone.hasExpired())
        QThread::msleep(50);
    EXPECT_EQ(childrenRunningIn(QStringLiteral("my-app-child"), project + QStringLiteral("/child")), 0);
}

// The project's own test in its build folder: ctest's exit code and output.
RunResult runProjectTest(const QString& build) {
    return RunProgram(QStringLiteral(CTEST_EXECUTABLE),
                      {QStringLiteral("--test-dir"), build, QStringLiteral("--output-on-failure")}, 300000);
}

// The maker's own page in place of the template's: the project's test still passes while the
// round trip's script stays, and once it is gone fails as soon as the page has loaded, naming
// what to keep (not at its time limit, with a message about the template's text).
void expectTheTestFollowsAChangedPage(const QString& project, const QString& build) {
    const QString www = project + QStringLiteral("/child/www");
    const QByteArray hook = "  <script type=\"module\" src=\"round-trip.js\"></script>\n";
    ASSERT_EQ(ReadAll(www + QStringLiteral("/index.html")).count(hook), 1);
    const auto writePage = [&](const QByteArray& head) {
        QFile page(www + QStringLiteral("/index.html"));
        ASSERT_TRUE(page.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QByteArray text = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Mine</title>\n" +
                                head + "</head>\n<body><p>A page of my own.</p></body></html>\n";
        ASSERT_EQ(page.write(text), text.size());
    };
    ASSERT_TRUE(QFile::remove(www + QStringLiteral("/app.js")));
    writePage(hook);
    RunResult built =
        RunProgram(QStringLiteral(CMAKE_EXECUTABLE), {QStringLiteral("--build"), build}, 300000);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    const RunResult kept = runProjectTest(build);
    EXPECT_EQ(kept.exitCode, 0) << kept.output.toStdString();

    writePage("");
    built = RunProgram(QStringLiteral(CMAKE_EXECUTABLE), {QStringLiteral("--build"), build}, 300000);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    const RunResult dropped = runProjectTest(build);
    EXPECT_NE(dropped.exitCode, 0) << dropped.output.toStdString();
    EXPECT_TRUE(dropped.output.contains(QStringLiteral(
        "loaded, but its round trip did not report within 20 s: keep child/www/round-trip.js and its "
        "<script> line in child/www/index.html")))
        << dropped.output.toStdString();
}

// cpack makes the .deb (and the .rpm where rpmbuild is installed); lintian finds nothing the
// project could have done itself.
void expectLintianCleanPackages(const QString& project, const QString& build) {
    const RunResult packed = RunProgram(QStringLiteral(CPACK_EXECUTABLE), {}, 300000, build);
    ASSERT_EQ(packed.exitCode, 0) << packed.output.toStdString();
    const QString dist = project + QStringLiteral("/dist");
    const QStringList debs = QDir(dist).entryList({QStringLiteral("*.deb")}, QDir::Files);
    ASSERT_EQ(debs, QStringList{QStringLiteral("my-app_0.1.0-1_amd64.deb")}) << packed.output.toStdString();
    // rpmbuild cannot work below a path with a blank; the .deb is made all the same.
    const bool rpm = !QStandardPaths::findExecutable(QStringLiteral("rpmbuild")).isEmpty() &&
                     !project.contains(QLatin1Char(' '));
    EXPECT_EQ(QDir(dist).entryList({QStringLiteral("*.rpm")}, QDir::Files),
              rpm ? QStringList{QStringLiteral("my-app-0.1.0-1.x86_64.rpm")} : QStringList());
    const QString deb = dist + QLatin1Char('/') + debs.first();

    const QString root = dist + QStringLiteral("/root");
    ASSERT_EQ(RunProgram(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, root}, 60000).exitCode, 0);
    // The shipped child starts on the interpreter the package depends on.
    EXPECT_TRUE(ReadAll(root + QStringLiteral("/usr/lib/my-app/resources/compiled/linux/my-app-child"))
                    .startsWith("#!/usr/bin/python3\n"));
    EXPECT_TRUE(
        ReadAll(project + QStringLiteral("/child/my-app-child")).startsWith("#!/usr/bin/env python3\n"));
    const QByteArray copyright = ReadAll(root + QStringLiteral("/usr/share/doc/my-app/copyright"));
    EXPECT_TRUE(copyright.contains("License: MIT\n")) << copyright.toStdString();
    EXPECT_TRUE(copyright.contains("Permission is hereby granted")) << copyright.toStdString();
    const QByteArray fields =
        RunProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb}, 60000).output.toUtf8();
    EXPECT_TRUE(fields.contains("\nSection: utils\n")) << fields.toStdString();
    EXPECT_TRUE(fields.contains("\nDescription: Local web application in a desktop window\n"))
        << fields.toStdString();

    // What remains is for the maker alone: the bug that asks for the package's first upload to
    // Debian. Everything else lintian knows is answered.
    const RunResult linted =
        RunProgram(QStringLiteral("lintian"), {QStringLiteral("--no-tag-display-limit"), deb}, 300000);
    QStringList findings;
    for (const QString& line : linted.output.split(QLatin1Char('\n')))
        if ((line.startsWith(QStringLiteral("E: ")) || line.startsWith(QStringLiteral("W: "))) &&
            !line.contains(QStringLiteral("initial-upload-closes-no-bugs")))
            findings << line;
    EXPECT_EQ(findings, QStringList()) << linted.output.toStdString();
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
    const RunResult generated =
        Generate({project, QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                  QStringLiteral("org.example.myapp"), QStringLiteral("--updates"),
                  QStringLiteral("--licence"), QStringLiteral("MIT")},
                 maker);
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
    // Its own identity throughout, and the kits copied in.
    const QByteArray window = ReadAll(project + QStringLiteral("/src/main_window.h"));
    const QByteArray cmake = ReadAll(project + QStringLiteral("/CMakeLists.txt"));
    EXPECT_TRUE(window.contains("\"org.example.myapp\""));
    EXPECT_TRUE(
        ReadAll(project + QStringLiteral("/child/application.json")).contains("\"org.example.myapp\""));
    EXPECT_TRUE(QFileInfo(project + QStringLiteral("/child/my-app-child")).isExecutable());
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/tessavinbundle_kit.py")));
    EXPECT_TRUE(QFileInfo::exists(project + QStringLiteral("/child/www/tessavinbundle-client.js")));
    for (const char* placeholder : {"__APP_", "__BUNDLE_ID__", "__UPDATE_PUBLIC_KEY__", "__KEY_FILE__",
                                    "__UPDATE_URL__", "__LICENCE__", "__YEAR__"})
        EXPECT_EQ(filesHolding(project, placeholder), QStringList()) << placeholder;
    EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/tests/round_trip_test.mjs")));

    // Signed from the first release: the secret key in the user's configuration, owner-only and
    // nowhere in the project; its public half in CMakeLists.txt; no update address until the
    // maker sets one there. The licence stated, its text in LICENSE.
    const QString keyFile =
        env.Root() + QStringLiteral("/home/.config/tessavinbundle/keys/org.example.myapp.key");
    ASSERT_TRUE(QFileInfo::exists(keyFile)) << generated.output.toStdString();
    EXPECT_EQ(permissionsOf(keyFile), 0600);
    const QByteArray secret = ReadAll(keyFile).trimmed();
    EXPECT_EQ(QByteArray::fromBase64(secret).size(), 64);
    EXPECT_TRUE(filesHolding(project, secret).isEmpty());
    EXPECT_TRUE(cmake.contains("set(APP_UPDATE_PUBLIC_KEY \"" + publicHalfOf(keyFile) + "\")"))
        << cmake.toStdString();
    EXPECT_TRUE(cmake.contains("set(APP_UPDATE_URL \"\")")) << cmake.toStdString();
    EXPECT_TRUE(cmake.contains("set(APP_LICENCE \"MIT\")")) << cmake.toStdString();
    EXPECT_TRUE(ReadAll(project + QStringLiteral("/LICENSE")).startsWith("MIT License\n"));

    // A second project of the same application keeps the key that hosts in the field trust.
    const QString again = env.Path(QStringLiteral("again"));
    const RunResult regenerated =
        Generate({again, QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                  QStringLiteral("org.example.myapp"), QStringLiteral("--update-url"),
                  QStringLiteral("https://updates.example.org/my-app/version.json")},
                 maker);
    ASSERT_EQ(regenerated.exitCode, 0) << regenerated.output.toStdString();
    EXPECT_EQ(ReadAll(keyFile).trimmed(), secret);
    const QByteArray againCMake = ReadAll(again + QStringLiteral("/CMakeLists.txt"));
    EXPECT_TRUE(againCMake.contains("set(APP_UPDATE_PUBLIC_KEY \"" + publicHalfOf(keyFile) + "\")"));
    EXPECT_TRUE(
        againCMake.contains("set(APP_UPDATE_URL \"https://updates.example.org/my-app/version.json\")"));
    // Without --updates: no key is made or named, and no licence until the maker states one.
    const QString plain = env.Path(QStringLiteral("plain"));
    const RunResult plainly = Generate({plain, QStringLiteral("--name"), QStringLiteral("Plain App"),
                                        QStringLiteral("--bundle-id"), QStringLiteral("org.example.plain")},
                                       maker);
    ASSERT_EQ(plainly.exitCode, 0) << plainly.output.toStdString();
    const QByteArray plainCMake = ReadAll(plain + QStringLiteral("/CMakeLists.txt"));
    EXPECT_TRUE(plainCMake.contains("set(APP_UPDATE_PUBLIC_KEY \"\")"));
    EXPECT_TRUE(plainCMake.contains("set(APP_LICENCE \"\")"));
    EXPECT_FALSE(QFileInfo::exists(
        env.Root() + QStringLiteral("/home/.config/tessavinbundle/keys/org.example.plain.key")));
    EXPECT_FALSE(QFileInfo::exists(plain + QStringLiteral("/LICENSE")));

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

    expectDevelopmentRunReloads(env, project, build);
    expectLintianCleanPackages(project, build);
    expectTheTestFollowsAChangedPage(project, build);
}

// --child node: the same project with its child on the Node kit, whose own test passes alike; the
// packages depend on Node. Any other child is refused before anything is made.
TEST(NewApp, WithANodeChildTheProjectsOwnTestPasses) {
    TempEnvironment env;
    const QString refused = env.Path(QStringLiteral("refused"));
    const RunResult unknown =
        Generate({refused, QStringLiteral("--name"), QStringLiteral("App"), QStringLiteral("--bundle-id"),
                  QStringLiteral("org.example.a"), QStringLiteral("--child"), QStringLiteral("ruby")});
    EXPECT_NE(unknown.exitCode, 0) << unknown.output.toStdString();
    EXPECT_FALSE(QFileInfo::exists(refused));

    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString project = env.Path(QStringLiteral("node-app"));
    const RunResult generated = Generate(
        {project, QStringLiteral("--name"), QStringLiteral("Node App"), QStringLiteral("--bundle-id"),
         QStringLiteral("org.example.nodeapp"), QStringLiteral("--child=node")});
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();

    // The Node script with the kit as a package beside it, and nothing of the Python child.
    const QString child = project + QStringLiteral("/child");
    EXPECT_TRUE(QFileInfo(child + QStringLiteral("/node-app-child")).isExecutable());
    EXPECT_TRUE(ReadAll(child + QStringLiteral("/node-app-child")).startsWith("#!/usr/bin/env node\n"));
    for (const char* file : {"package.json", "index.js", "index.d.ts"})
        EXPECT_TRUE(QFileInfo::exists(child + QStringLiteral("/node_modules/tessavinbundle-kit/") +
                                      QLatin1String(file)))
            << file;
    EXPECT_FALSE(QFileInfo::exists(child + QStringLiteral("/tessavinbundle_kit.py")));
    EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/child-node")));
    EXPECT_TRUE(ReadAll(child + QStringLiteral("/application.json")).contains("\"org.example.nodeapp\""));
    for (const char* placeholder : {"__APP_", "__BUNDLE_ID__"})
        EXPECT_EQ(filesHolding(project, placeholder), QStringList()) << placeholder;
    const QByteArray rules = ReadAll(project + QStringLiteral("/CMakeLists.txt"));
    EXPECT_TRUE(rules.contains("DEPENDS \"nodejs, ")) << rules.toStdString();
    EXPECT_TRUE(rules.contains("REQUIRES \"nodejs, ")) << rules.toStdString();
    EXPECT_FALSE(rules.contains("python3,")) << rules.toStdString();

    const QString build = project + QStringLiteral("/build");
    const RunResult built = ConfigureAndBuild(project, build, prefix);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
    // The shipped script starts on the packaged interpreter.
    EXPECT_TRUE(ReadAll(build + QStringLiteral("/resources/compiled/linux/node-app-child"))
                    .startsWith("#!/usr/bin/node\n"));

    // Its test is in the child's language, on Node's own runner.
    EXPECT_FALSE(QFileInfo::exists(project + QStringLiteral("/tests/round_trip_test.py")));
    EXPECT_TRUE(rules.contains("${NODE_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/round_trip_test.mjs"))
        << rules.toStdString();
    const RunResult tested = runProjectTest(build);
    EXPECT_EQ(tested.exitCode, 0) << tested.output.toStdString();
    EXPECT_TRUE(tested.output.contains(QStringLiteral("100% tests passed, 0 tests failed out of 1")))
        << tested.output.toStdString();
    expectTheTestFollowsAChangedPage(project, build);
}

} // namespace
