// The load sequence without a window: the records it posts, where it stops, how a failing step
// ends it, and what the version manifest's forms make of it, against a loopback update server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "bundle/app_config.h"
#include "bundle/child_install.h"
#include "bundle/load_sequence.h"
#include "bundle/project.h"
#include "core/errors.h"
#include "settings/settings_store.h"
#include "support/child_processes.h"
#include "support/free_port.h"
#include "support/temp_environment.h"
#include "update/child_origin.h"
#include "update/staged_install.h"
#include "update/update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class LoadSequenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = env.Path(QStringLiteral("resources"));
        InstallFakeChild(resources);
        launcher.emplace(resources, QStringLiteral("test agent"));
        project.BundleID = QStringLiteral("com.example.loadtest");
        project.ExecutableName = QStringLiteral("fakechild");
        server.ServeFile("/child.zip", FixturePath(QStringLiteral("good.zip")));
        server.ServeBytes("/host.deb", std::string(64 * 1024, 'h'));
        server.Http->Get("/version.json", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest, "application/json");
        });
        server.Start();
    }
    void TearDown() override {
        launcher->StopStarted();
        EXPECT_TRUE(WaitUntilNoneRunning(installedChild()));
    }

    QString applicationFolder() const {
        return env.DataHome() + QStringLiteral("/com.example.loadtest/application");
    }
    QString installedChild() const { return applicationFolder() + QStringLiteral("/fakechild"); }
    std::string address(const char* path) { return server.Url(QString::fromLatin1(path)).toStdString(); }

    // Runs the sequence; stopAfter ends it once that many records were posted.
    std::optional<LoadResult> run(int stopAfter = -1) {
        settings.emplace([](const QString&) {});
        LoadSequence sequence(project, env.DataHome(), *settings, *launcher, QStringLiteral("test agent"));
        LoadSequence::Hooks hooks;
        hooks.Post = [this](qint64 state, std::optional<double> value) {
            if (!value)
                states.push_back(state);
        };
        hooks.Stop = [this, stopAfter] { return stopAfter >= 0 && int(states.size()) >= stopAfter; };
        hooks.HostUpdateReady = [this](const QString& file) {
            hostUpdates << file;
            hostUpdateBytes = ReadAll(file);
            return closeForHostUpdate;
        };
        return sequence.Run(hooks);
    }

    TempEnvironment env;
    QString resources;
    Project project;
    std::optional<SettingsStore> settings;
    std::optional<ChildLauncher> launcher;
    UpdateServer server;
    std::string manifest;
    std::vector<qint64> states;
    QStringList hostUpdates;
    QByteArray hostUpdateBytes;
    bool closeForHostUpdate = true;
};

TEST_F(LoadSequenceTest, LocalModeReportsEachStepOnceInOrderAndReturnsWhatItFound) {
    const auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(states, (std::vector<qint64>{0, 0, 1, 2, 3}));
    EXPECT_EQ(result->DataPath, env.DataHome() + QStringLiteral("/com.example.loadtest"));
    EXPECT_EQ(result->AppConfig, Json::parse(R"({"version": 1})"));
    EXPECT_TRUE(result->URL.startsWith(QStringLiteral("http://127.0.0.1:")));
    EXPECT_EQ(result->URL, result->Launch.URL);
    EXPECT_EQ(ProcessesRunning(installedChild()).size(), 1);
    EXPECT_TRUE(IsMarkedComplete(applicationFolder()));
}

TEST_F(LoadSequenceTest, RemoteModeOpensTheSettingsAndStartsNothing) {
    project.ApplicationURL = QStringLiteral("https://app.example/");
    const auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(states, (std::vector<qint64>{0}));
    EXPECT_TRUE(result->Remote);
    EXPECT_EQ(result->URL, QStringLiteral("https://app.example/"));
    EXPECT_FALSE(result->AppConfig);
    EXPECT_FALSE(QFileInfo::exists(applicationFolder()));
}

TEST_F(LoadSequenceTest, AClosingWindowEndsTheSequenceAtItsNextStep) {
    // Stopped once this many records are out: nothing after them happens.
    for (int stopAfter : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(stopAfter);
        states.clear();
        QDir(applicationFolder()).removeRecursively();
        EXPECT_FALSE(run(stopAfter));
        EXPECT_EQ(int(states.size()), std::min(stopAfter, 5));
        EXPECT_TRUE(ProcessesRunning(installedChild()).isEmpty());
        // The shipped child is installed whole or not at all.
        EXPECT_EQ(QFileInfo::exists(installedChild()), IsMarkedComplete(applicationFolder()));
        EXPECT_EQ(QFileInfo::exists(installedChild()), stopAfter >= 5);
    }
}

TEST_F(LoadSequenceTest, AFailingStepEndsTheSequenceWithItsErrorAndKeepsWhatWasFound) {
    QDir(resources + QStringLiteral("/compiled")).removeRecursively();
    settings.emplace([](const QString&) {});
    LoadSequence sequence(project, env.DataHome(), *settings, *launcher, QStringLiteral("test agent"));
    LoadSequence::Hooks hooks;
    hooks.Post = [this](qint64 state, std::optional<double>) { states.push_back(state); };
    try {
        sequence.Run(hooks);
        FAIL() << "no error";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "Failed to locate child application.");
    }
    EXPECT_EQ(states, (std::vector<qint64>{0, 0, 1, 2, 3}));
    EXPECT_EQ(sequence.SoFar().DataPath, env.DataHome() + QStringLiteral("/com.example.loadtest"));
}

// A host package that ships another child than the one installed from a shipped copy (newer or
// older) makes the start replace it, keeping the child's own files, and start the new one; the
// same copy is kept, and so is a newer child that an update brought.
TEST_F(LoadSequenceTest, AnotherShippedCopyReplacesTheInstalledChildAtStartButNotANewerUpdate) {
    const QString shippedConfig = resources + QStringLiteral("/compiled/linux/application.json");
    const auto shipVersion = [&](int version) {
        QFile file(shippedConfig);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QStringLiteral("{\"version\": %1}").arg(version).toUtf8());
    };
    struct Case {
        int Installed, Shipped;
        // The installed child came from an update rather than from the shipped copy of its version.
        bool FromUpdate;
        int Runs;
    };
    const Case cases[] = {{2, 2, false, 2}, {1, 3, false, 3}, {3, 2, true, 3}, {3, 2, false, 2}};
    for (const auto& [installed, shipped, fromUpdate, runs] : cases) {
        SCOPED_TRACE(testing::Message() << "installed " << installed << (fromUpdate ? " by an update" : "")
                                        << ", shipped " << shipped);
        launcher->StopStarted();
        ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
        QDir(applicationFolder()).removeRecursively();
        shipVersion(installed);
        InstallShippedChild(resources, applicationFolder(), project.ExecutableName, QStringLiteral("linux"));
        if (fromUpdate)
            WriteChildOrigin(applicationFolder().toStdString(), ChildOrigin::Update(installed));
        const QString ownData = applicationFolder() + QStringLiteral("/notes/today.txt");
        QDir().mkpath(QFileInfo(ownData).path());
        QFile own(ownData);
        ASSERT_TRUE(own.open(QIODevice::WriteOnly));
        own.write("the child's own data");
        own.close();

        // Nothing copied means the very files stay: a copy would make new ones.
        struct stat before {};
        ASSERT_EQ(::stat(QFile::encodeName(installedChild()).constData(), &before), 0);

        shipVersion(shipped);
        const auto result = run();
        ASSERT_TRUE(result);
        EXPECT_EQ(InstalledVersion(result->AppConfig), runs);
        EXPECT_EQ(ReadAll(applicationFolder() + QStringLiteral("/application.json")),
                  QStringLiteral("{\"version\": %1}").arg(runs).toUtf8());
        EXPECT_EQ(ReadAll(ownData), QByteArray("the child's own data"));
        struct stat after {};
        ASSERT_EQ(::stat(QFile::encodeName(installedChild()).constData(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, shipped == installed || fromUpdate);
        EXPECT_EQ(ProcessesRunning(installedChild()).size(), 1);
    }
}

// The host's step and the child's are served by one request, and a server that does not
// answer is waited on and logged once per start.
TEST_F(LoadSequenceTest, AStartFetchesTheManifestOnceForBothSteps) {
    project.UpdateURL = server.Url(QStringLiteral("/version.json"));
    project.BuildNumber = 4;
    const std::string zip = address("/child.zip"), deb = address("/host.deb");
    // Neither offer is taken, and the child's offer: both steps read the whole manifest.
    const Json offers[] = {
        Json{{"parent", {{"version", 4}, {"linux", deb}}}, {"child", {{"version", 1}, {"linux", zip}}}},
        Json{{"parent", {{"version", 3}, {"linux", deb}}}, {"child", {{"version", 2}, {"linux", zip}}}},
    };
    int starts = 0;
    for (const Json& offer : offers) {
        launcher->StopStarted();
        ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
        manifest = offer.dump();
        const auto result = run();
        ASSERT_TRUE(result);
        ++starts;
        EXPECT_EQ(server.Requests("/version.json"), starts);
        EXPECT_TRUE(hostUpdates.isEmpty());
    }
    EXPECT_EQ(server.Requests("/child.zip"), 1);

    launcher->StopStarted();
    ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
    project.UpdateURL = QStringLiteral("http://127.0.0.1:%1/version.json").arg(FreePort());
    UpdateLog log;
    ASSERT_TRUE(run());
    EXPECT_EQ(log.Lines().filter(QStringLiteral("No manifest from")).size(), 1)
        << log.Lines().join('\n').toStdString();
}

TEST_F(LoadSequenceTest, TheManifestsFormsDecideWhatIsUpdated) {
    project.UpdateURL = server.Url(QStringLiteral("/version.json"));
    project.BuildNumber = 4;
    struct Case {
        const char* what;
        Json offer;
        bool closeForHost;
        bool hostOffered;  // the host update reached the window's decision
        bool childUpdated; // the child's configuration came from the update
        bool completed;    // the child was launched
    };
    const std::string zip = address("/child.zip"), deb = address("/host.deb");
    const std::vector<Case> cases = {
        // One entry for both: the child's zip is no host package, so the window stays.
        {"top-level zip", {{"version", 5}, {"linux", zip}}, true, false, true, true},
        {"child entry", {{"child", {{"version", 2}, {"linux", {{"x86", zip}}}}}}, true, false, true, true},
        {"child for the other family only",
         {{"child", {{"version", 2}, {"linux", {{"arm", zip}}}}}},
         true,
         false,
         false,
         true},
        {"child not newer", {{"child", {{"version", 1}, {"linux", zip}}}}, true, false, false, true},
        {"host package, the window closes",
         {{"parent", {{"version", 5}, {"linux", deb}}}, {"child", {{"version", 2}, {"linux", zip}}}},
         true,
         true,
         false,
         false},
        {"host package not opened: the load goes on",
         {{"parent", {{"version", 5}, {"linux", deb}}}, {"child", {{"version", 2}, {"linux", zip}}}},
         false,
         true,
         true,
         true},
        {"host not newer than the build",
         {{"parent", {{"version", 4}, {"linux", deb}}}},
         true,
         false,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        launcher->StopStarted();
        ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
        // Started once before: the shipped child, version 1, is installed, and no update was
        // (the highest version installed is kept in the settings database).
        QDir(applicationFolder()).removeRecursively();
        for (const char* file : {"data.db", "data.db-wal", "data.db-shm"})
            QFile::remove(env.DataHome() + QStringLiteral("/com.example.loadtest/") + QLatin1String(file));
        InstallShippedChild(resources, applicationFolder(), project.ExecutableName, QStringLiteral("linux"));
        states.clear();
        hostUpdates.clear();
        manifest = c.offer.dump();
        closeForHostUpdate = c.closeForHost;

        const auto result = run();
        EXPECT_EQ(bool(result), c.completed);
        EXPECT_EQ(hostUpdates.size(), c.hostOffered ? 1 : 0);
        if (c.hostOffered) {
            EXPECT_EQ(hostUpdateBytes, QByteArray(64 * 1024, 'h'));
        }
        if (result) {
            EXPECT_EQ(InstalledVersion(result->AppConfig), c.childUpdated ? 2 : 1);
        }
        EXPECT_EQ(ProcessesRunning(installedChild()).size(), c.completed ? 1 : 0);
    }
}

// The highest child version installed is kept in the settings database, so a child folder
// restored from an older backup does not let an older release back in.
TEST_F(LoadSequenceTest, AnOlderChildFolderDoesNotLowerTheVersionFloor) {
    project.UpdateURL = server.Url(QStringLiteral("/version.json"));
    manifest = Json{{"child", {{"version", 2}, {"linux", address("/child.zip")}}}}.dump();
    auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(InstalledVersion(result->AppConfig), 2);

    // The folder as a backup from before the update has it: version 1.
    launcher->StopStarted();
    ASSERT_TRUE(WaitUntilNoneRunning(installedChild()));
    QDir(applicationFolder()).removeRecursively();
    InstallShippedChild(resources, applicationFolder(), project.ExecutableName, QStringLiteral("linux"));
    UpdateLog log;
    result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(InstalledVersion(result->AppConfig), 1);
    EXPECT_EQ(server.Requests("/child.zip"), 1);
    EXPECT_TRUE(log.Has(QStringLiteral("The child update was refused: version 2 is not above version 2, "
                                       "installed here before")))
        << log.Lines().join('\n').toStdString();
}

} // namespace
