// What an application maker gets without writing C++: the question before closing with unsaved
// changes (never while the application quits), development runs (the child from the project's
// own folder, data kept apart, the page reloaded when its files change).

#include <gtest/gtest.h>

#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QWebEngineView>

#include "bundle/dev_mode.h"
#include "bundle/page_reloader.h"
#include "bundle/view_test_support.h"
#include "core/errors.h"
#include "install/build_support.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "widgets/message_dialog.h"
#include "widgets/unsaved_changes.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

// As editors save: the new text is written beside the file and renamed over it, which ends a
// watch on the old file.
void replaceFile(const QString& path, const QByteArray& content) {
    const QString temporary = path + QStringLiteral(".swp~");
    writeFile(temporary, content);
    ASSERT_EQ(::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()), 0);
}

TEST(UnsavedChangesQuestion, AsksOnlyWhenTheUserClosesAModifiedWindow) {
    std::vector<MessageDialog> asked;
    int answer = MessageDialog::CancelPressed;
    MessageDialog::PresenterOverride presenter([&](const MessageDialog& dialog) {
        asked.push_back(dialog);
        return answer;
    });
    const struct {
        const char* what;
        bool modified;
        bool quitting;
        int answer;
        bool keepOpen;
        bool asks;
    } cases[] = {
        {"nothing unsaved", false, false, MessageDialog::CancelPressed, false, false},
        {"unsaved, the user keeps the window", true, false, MessageDialog::CancelPressed, true, true},
        {"unsaved, the user lets it close", true, false, MessageDialog::ActionPressed, false, true},
        // A termination signal, the page's quit, an error: nobody may be there to answer.
        {"unsaved while the application quits", true, true, MessageDialog::CancelPressed, false, false},
    };
    UnsavedChangesQuestion question;
    question.Message = QStringLiteral("Notes not saved. Close anyway?");
    question.Title = QStringLiteral("Notes");
    question.CloseCaption = QStringLiteral("Close");
    question.KeepCaption = QStringLiteral("Keep editing");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asked.clear();
        answer = c.answer;
        EXPECT_EQ(question.KeepOpen(c.modified, c.quitting), c.keepOpen);
        ASSERT_EQ(asked.size(), c.asks ? 1u : 0u);
        if (!c.asks)
            continue;
        EXPECT_EQ(asked[0].Message, question.Message);
        EXPECT_EQ(asked[0].Title, question.Title);
        EXPECT_EQ(asked[0].ActionButton.Caption, QStringLiteral("Close"));
        EXPECT_TRUE(asked[0].CancelButton.Visible);
        EXPECT_EQ(asked[0].CancelButton.Caption, QStringLiteral("Keep editing"));
    }
    // The demo's question is the default.
    EXPECT_EQ(UnsavedChangesQuestion().Message,
              QStringLiteral("You have unsaved changes. Do you wish to close the application?"));
}

TEST(DevelopmentMode, TheCommandLineNamesTheChildFolder) {
    const QString here = QDir::currentPath();
    const struct {
        const char* what;
        QStringList arguments;
        QString folder;
    } cases[] = {
        {"an ordinary start", {QStringLiteral("app"), QStringLiteral("notes.txt")}, QString()},
        {"--dev: the project's folder",
         {QStringLiteral("app"), QStringLiteral("--dev")},
         QStringLiteral("/src/app/child")},
        {"--dev=FOLDER, relative",
         {QStringLiteral("app"), QStringLiteral("--dev=other/child/")},
         here + QStringLiteral("/other/child")},
        {"--dev=FOLDER, absolute",
         {QStringLiteral("app"), QStringLiteral("--dev=/x/../y")},
         QStringLiteral("/y")},
        // After "--" everything is an item to open.
        {"a file named --dev",
         {QStringLiteral("app"), QStringLiteral("--"), QStringLiteral("--dev")},
         QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DevelopmentMode::ChildFolderFrom(c.arguments, QStringLiteral("/src/app/child")), c.folder);
    }
    EXPECT_THROW(
        DevelopmentMode::ChildFolderFrom({QStringLiteral("app"), QStringLiteral("--dev")}, QString()),
        BundleError);
    EXPECT_THROW(DevelopmentMode::ChildFolderFrom({QStringLiteral("app"), QStringLiteral("--dev=")},
                                                  QStringLiteral("/c")),
                 BundleError);
    EXPECT_EQ(DevelopmentMode::DataName(QStringLiteral("org.example.notes")),
              QStringLiteral("org.example.notes-dev"));
}

TEST(DevelopmentMode, RefusesAFolderWithoutTheChildAndNeverReplacesARealInstall) {
    TempEnvironment env;
    Project project;
    project.BundleID = QStringLiteral("org.example.notes");
    project.ExecutableName = QStringLiteral("notes-child");
    project.UpdateURL = QStringLiteral("https://updates.example.org/version.json");
    const QString data = env.DataHome();
    const QString child = env.Path(QStringLiteral("project/child"));
    QDir().mkpath(child);
    EXPECT_THROW(DevelopmentMode::Prepare(project, child, data), BundleError);

    writeFile(child + QStringLiteral("/notes-child"), "#!/bin/sh\n");
    QFile::setPermissions(child + QStringLiteral("/notes-child"), QFile::ReadOwner | QFile::ExeOwner);
    const Project development = DevelopmentMode::Prepare(project, child, data);
    EXPECT_EQ(development.BundleID, QStringLiteral("org.example.notes-dev"));
    EXPECT_TRUE(development.UpdateURL.isEmpty());
    EXPECT_EQ(development.ExecutableName, project.ExecutableName);
    const QFileInfo link(data + QStringLiteral("/org.example.notes-dev/application"));
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), QFileInfo(child).canonicalFilePath());
    // The installed application's folder is never touched.
    EXPECT_FALSE(QFileInfo::exists(data + QStringLiteral("/org.example.notes")));

    // Another checkout's link is repointed; a real folder (someone's data) is refused as it is.
    const QString other = env.Path(QStringLiteral("other/child"));
    writeFile(other + QStringLiteral("/notes-child"), "#!/bin/sh\n");
    QFile::setPermissions(other + QStringLiteral("/notes-child"), QFile::ReadOwner | QFile::ExeOwner);
    DevelopmentMode::Prepare(project, other, data);
    EXPECT_EQ(QFileInfo(link.filePath()).symLinkTarget(), QFileInfo(other).canonicalFilePath());
    QFile::remove(link.filePath());
    writeFile(link.filePath() + QStringLiteral("/keep.txt"), "mine");
    EXPECT_THROW(DevelopmentMode::Prepare(project, child, data), BundleError);
    EXPECT_EQ(ReadAll(link.filePath() + QStringLiteral("/keep.txt")), QByteArray("mine"));
}

class PageReloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        www = env.Path(QStringLiteral("child/www"));
        writeFile(www + QStringLiteral("/index.html"), "<p>one</p>");
        writeFile(www + QStringLiteral("/js/app.js"), "let a = 1;");
    }
    // Waits for the next Changed; true when it came.
    static bool nextChange(QSignalSpy& changes) {
        const qsizetype before = changes.size();
        return WaitFor([&] { return changes.size() > before; }, 10000);
    }

    TempEnvironment env;
    QString www;
};

TEST_F(PageReloaderTest, EditsInPlaceByRenameAndNewFilesEachCountOnce) {
    PageReloader reloader(www, std::chrono::milliseconds(100));
    QSignalSpy changes(&reloader, &PageReloader::Changed);
    // A file beside www/ (the child's own, a Python cache) is no change of the page: the edit after
    // it is the only one counted.
    writeFile(env.Path(QStringLiteral("child/notes.db")), "data");
    writeFile(www + QStringLiteral("/index.html"), "<p>two</p>");
    ASSERT_TRUE(nextChange(changes));
    EXPECT_EQ(changes.size(), 1);

    replaceFile(www + QStringLiteral("/js/app.js"), "let a = 2;");
    ASSERT_TRUE(nextChange(changes));
    // The renamed file is watched again: a second save of it is seen too.
    replaceFile(www + QStringLiteral("/js/app.js"), "let a = 3;");
    ASSERT_TRUE(nextChange(changes));

    writeFile(www + QStringLiteral("/css/new.css"), "p {}");
    ASSERT_TRUE(nextChange(changes));
    EXPECT_EQ(changes.size(), 4);
}

TEST_F(PageReloaderTest, AFolderRemovedAndMadeAgainIsWatchedAgain) {
    PageReloader reloader(www, std::chrono::milliseconds(100));
    QSignalSpy changes(&reloader, &PageReloader::Changed);
    // As a build does: the whole folder goes and comes back with new files.
    ASSERT_TRUE(QDir(www).removeRecursively());
    ASSERT_TRUE(nextChange(changes));
    writeFile(www + QStringLiteral("/index.html"), "<p>rebuilt</p>");
    ASSERT_TRUE(nextChange(changes));
    writeFile(www + QStringLiteral("/index.html"), "<p>edited after the rebuild</p>");
    ASSERT_TRUE(nextChange(changes));
}

// A window in a development run: the child from the project's folder, its data in "<id>-dev",
// nothing installed, the page reloaded when www/ changes, the child stopped with the window.
TEST(DevelopmentRun, TheChildRunsFromTheProjectAndAnEditOfWwwReloadsThePage) {
    TempEnvironment env;
    const QString resources = env.Path(QStringLiteral("app/resources"));
    // The shipped child exists, but a development run must not install it.
    InstallFakeChild(resources);
    const QString project = env.Path(QStringLiteral("project/child"));
    const QString child = project + QStringLiteral("/fakechild");
    QDir().mkpath(project);
    ASSERT_TRUE(QFile::copy(FakeChildExecutable(), child));
    QFile::setPermissions(child, QFile::permissions(FakeChildExecutable()));
    writeFile(project + QStringLiteral("/application.json"), "{\"version\": 1}");
    writeFile(project + QStringLiteral("/www/index.html"), "<p>one</p>");
    const QString log = env.Path(QStringLiteral("starts.log"));
    qputenv("TESSAVINBUNDLE_FAKE_CHILD_LOG", QFile::encodeName(log));

    RecordingView view(resources, [](RecordingView& v) {
        v.Project().UpdateURL = QStringLiteral("http://127.0.0.1:9/version.json");
    });
    view.SetDevelopmentFolder(project);
    ASSERT_TRUE(
        WaitFor([&] { return view.LoadingState() == View::Complete && view.ReadyCount >= 1; }, 60000));
    qunsetenv("TESSAVINBUNDLE_FAKE_CHILD_LOG");

    EXPECT_EQ(view.DataPath(), env.DataHome() + QStringLiteral("/com.example.viewtest-dev"));
    EXPECT_TRUE(QFileInfo::exists(view.DataPath() + QStringLiteral("/data.db")));
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/com.example.viewtest")));
    EXPECT_TRUE(QFileInfo(view.DataPath() + QStringLiteral("/application")).isSymLink());
    EXPECT_EQ(ProcessesRunning(child).size(), 1);
    // Started in the project's folder.
    EXPECT_TRUE(
        ReadAll(log).contains("\t" + QFile::encodeName(QFileInfo(project).canonicalFilePath()) + "\t--port="))
        << ReadAll(log).toStdString();

    QSignalSpy loads(view.Viewer(), &QWebEngineView::loadFinished);
    replaceFile(project + QStringLiteral("/www/index.html"), "<p>two</p>");
    EXPECT_TRUE(WaitFor([&] { return !loads.isEmpty(); }, 20000));

    view.close();
    EXPECT_TRUE(WaitUntilNoneRunning(child));
}

} // namespace

namespace {

// The demo's --dev=FOLDER: its child from that folder, its data in "<id>-dev", the page reloaded
// on an edit; SIGTERM ends it with 0.
TEST(DevelopmentRun, TheDemoRunsItsChildFromTheNamedFolder) {
    TempEnvironment env;
    const QString built = QFileInfo(QStringLiteral(DEMO_EXECUTABLE)).path() +
                          QStringLiteral("/resources/compiled/") + Platform::PlatformKey();
    const QString folder = env.Path(QStringLiteral("demo-child"));
    ASSERT_EQ(RunProgram(QStringLiteral("cp"), {QStringLiteral("-a"), built, folder}, 30000).exitCode, 0);

    QProcess demo;
    demo.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"),
                       QStringLiteral("qt.webenginecontext.debug=false;tessavinbundle.timing.info=true"));
    demo.setProcessEnvironment(environment);
    demo.start(QStringLiteral(DEMO_EXECUTABLE), {QStringLiteral("--dev=") + folder});
    QByteArray log;
    const auto waitFor = [&](const QByteArray& text) {
        return WaitFor(
                   [&] {
                       log += demo.readAll();
                       return log.contains(text) || demo.state() == QProcess::NotRunning;
                   },
                   90000) &&
               log.contains(text);
    };
    ASSERT_TRUE(waitFor("Development run: the child runs from " + QFile::encodeName(folder)))
        << log.toStdString();
    ASSERT_TRUE(waitFor("first document complete: ")) << log.toStdString();
    EXPECT_EQ(ProcessesRunning(folder + QStringLiteral("/tessavinbundleweb")).size(), 1);
    // Once the page is there, an edit of it reloads it.
    replaceFile(folder + QStringLiteral("/www/style.css"),
                ReadAll(folder + QStringLiteral("/www/style.css")) + "\n");
    EXPECT_TRUE(waitFor("the page's files changed; reloading")) << log.toStdString();

    ::kill(pid_t(demo.processId()), SIGTERM);
    ASSERT_TRUE(demo.waitForFinished(30000));
    EXPECT_EQ(demo.exitCode(), 0) << log.toStdString();
    EXPECT_TRUE(QFileInfo::exists(env.DataHome() + QStringLiteral("/com.tessavinbundle.demo-dev/data.db")));
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/com.tessavinbundle.demo")));
    EXPECT_TRUE(WaitUntilNoneRunning(folder + QStringLiteral("/tessavinbundleweb")));
}

} // namespace
