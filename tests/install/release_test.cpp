// A maker's whole release, as docs/make-your-own-app.md describes it: a project from
// scripts/new-app built against the installed library with its own build number, its child
// released with a higher "version" by the project's release target (archived from what the
// package installs, signed with the project's own key, entered into the manifest), published on a
// loopback update server; the installed application then updates its child at the next start and
// shows the new page. The same for a Node child, whose release the host's update step takes.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <httplib.h>
#include <zip.h>

#include "core/json.h"
#include "install/build_support.h"
#include "install/running_app.h"
#include "platform/system_info.h"
#include "support/loopback_server.h"
#include "support/temp_environment.h"
#include "update/update_steps.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr int StartLimitMs = 120000;

// The project's update server: the manifest once published (404 before), every other file from a
// folder, each request recorded with its user agent.
class UpdateServer {
public:
    explicit UpdateServer(QString payloadFolder) : mFolder(std::move(payloadFolder)) {
        mLoop.Http().Get("/version.json",
                         [this](const httplib::Request& request, httplib::Response& response) {
                             std::lock_guard lock(mLock);
                             mRequests.push_back({request.path, request.get_header_value("User-Agent")});
                             if (mManifest.empty()) {
                                 response.status = 404;
                                 return;
                             }
                             response.set_content(mManifest, "application/json");
                         });
        mLoop.Http().Get(
            R"(/([A-Za-z0-9._-]+))", [this](const httplib::Request& request, httplib::Response& response) {
                {
                    std::lock_guard lock(mLock);
                    mRequests.push_back({request.path, request.get_header_value("User-Agent")});
                }
                QFile file(QDir(mFolder).filePath(QString::fromStdString(request.matches[1].str())));
                if (!file.open(QIODevice::ReadOnly)) {
                    response.status = 404;
                    return;
                }
                // While payloads are held, the first half goes out and the rest waits.
                auto body = std::make_shared<std::string>(file.readAll().toStdString());
                response.set_content_provider(
                    body->size(), "application/octet-stream",
                    [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                        const size_t half = body->size() / 2;
                        if (offset >= half) {
                            std::unique_lock lock(mLock);
                            mReleased.wait_for(lock, std::chrono::minutes(3), [this] { return !mHeld; });
                        }
                        const size_t end = offset < half ? half : body->size();
                        return sink.write(body->data() + offset, std::min(length, end - offset));
                    });
            });
        mLoop.Start();
        Port = mLoop.Port;
    }
    ~UpdateServer() { ReleasePayloads(); }
    void HoldPayloads() {
        std::lock_guard lock(mLock);
        mHeld = true;
    }
    void ReleasePayloads() {
        {
            std::lock_guard lock(mLock);
            mHeld = false;
        }
        mReleased.notify_all();
    }

    QString Url(const QString& path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(Port).arg(path);
    }
    void Publish(const std::string& manifest) {
        std::lock_guard lock(mLock);
        mManifest = manifest;
    }
    std::vector<std::pair<std::string, std::string>> Requests() const {
        std::lock_guard lock(mLock);
        return mRequests;
    }
    int Count(const std::string& path) const {
        int count = 0;
        for (const auto& request : Requests())
            count += request.first == path ? 1 : 0;
        return count;
    }

    int Port = 0;

private:
    QString mFolder;
    mutable std::mutex mLock;
    std::condition_variable mReleased;
    bool mHeld = false;
    std::string mManifest;
    std::vector<std::pair<std::string, std::string>> mRequests;
    // Last: it stops serving before what its routes use goes.
    LoopbackServer mLoop;
};

// What a child consists of, item by item: its kind and permission bits (the Unix mode), and its
// bytes or a link's target.
using Items = std::map<std::string, std::pair<unsigned, QByteArray>>;

Items folderItems(const QString& folder) {
    Items items;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        struct stat status {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
        QByteArray content;
        if (S_ISLNK(status.st_mode))
            content = QFile::encodeName(QFile::symLinkTarget(path));
        else if (S_ISREG(status.st_mode))
            content = ReadAll(path);
        items[QDir(folder).relativeFilePath(path).toStdString()] = {unsigned(status.st_mode), content};
    }
    return items;
}

Items archiveItems(const QString& archivePath) {
    Items items;
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &error);
    EXPECT_NE(archive, nullptr) << archivePath.toStdString();
    if (!archive)
        return items;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        std::string name = zip_get_name(archive, zip_uint64_t(i), 0);
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &system, &attributes);
        EXPECT_EQ(system, ZIP_OPSYS_UNIX) << name;
        zip_stat_t status;
        zip_stat_index(archive, zip_uint64_t(i), 0, &status);
        QByteArray content(qsizetype(status.size), '\0');
        if (zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0)) {
            EXPECT_EQ(zip_fread(file, content.data(), status.size), zip_int64_t(status.size)) << name;
            zip_fclose(file);
        }
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        items[name] = {attributes >> 16, S_ISDIR(attributes >> 16) ? QByteArray() : content};
    }
    zip_close(archive);
    return items;
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
}

// Replaces the one occurrence of what in a file of the project, as the maker edits it.
void editFile(const QString& path, const QByteArray& what, const QByteArray& with) {
    QByteArray text = ReadAll(path);
    ASSERT_EQ(text.count(what), 1) << path.toStdString() << " holds " << what.toStdString() << " once";
    writeFile(path, text.replace(what, with));
}

Json readJson(const QString& path) {
    const QByteArray text = ReadAll(path);
    return Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
}

void setChildVersion(const QString& project, int version) {
    const QString file = project + QStringLiteral("/child/application.json");
    Json config = readJson(file);
    ASSERT_TRUE(config.is_object());
    config["version"] = version;
    writeFile(file, QByteArray::fromStdString(config.dump(2) + "\n"));
}

// The project's update key, as new-app wrote it into CMakeLists.txt.
QString publicKeyOf(const QString& project) {
    const QByteArray settings = ReadAll(project + QStringLiteral("/CMakeLists.txt"));
    const QByteArray start = "set(APP_UPDATE_PUBLIC_KEY \"";
    const qsizetype at = settings.indexOf(start) + start.size();
    return QString::fromLatin1(settings.mid(at, settings.indexOf('"', at) - at));
}

RunResult buildTarget(const QString& build, const QString& target = QString()) {
    QStringList arguments{QStringLiteral("--build"), build};
    if (!target.isEmpty())
        arguments << QStringLiteral("--target") << target;
    return RunProgram(QStringLiteral(CMAKE_EXECUTABLE), arguments, 600000);
}

// The child as the project's .deb installs it: packed by cpack, unpacked into root as dpkg lays
// it out.
QString packagedChild(const QString& project, const QString& build, const QString& root,
                      const QString& slug) {
    const RunResult packed = RunProgram(QStringLiteral(CPACK_EXECUTABLE),
                                        {QStringLiteral("-G"), QStringLiteral("DEB")}, 300000, build);
    EXPECT_EQ(packed.exitCode, 0) << packed.output.toStdString();
    const QStringList debs =
        QDir(project + QStringLiteral("/dist")).entryList({QStringLiteral("*.deb")}, QDir::Files);
    EXPECT_EQ(debs.size(), 1) << packed.output.toStdString();
    if (debs.size() != 1)
        return {};
    const RunResult unpacked =
        RunProgram(QStringLiteral("dpkg"),
                   {QStringLiteral("-x"), project + QStringLiteral("/dist/") + debs.first(), root}, 60000);
    EXPECT_EQ(unpacked.exitCode, 0) << unpacked.output.toStdString();
    return root + QStringLiteral("/usr/lib/") + slug + QStringLiteral("/resources/compiled/") +
           Platform::PlatformKey();
}

// A new project made by new-app with updates from manifestUrl, built against prefix.
void generateProject(const QString& prefix, const QString& project, const QStringList& options,
                     const QString& manifestUrl, const QStringList& settings = {}) {
    QProcessEnvironment maker = QProcessEnvironment::systemEnvironment();
    maker.insert(QStringLiteral("CMAKE_PREFIX_PATH"), prefix);
    const RunResult generated =
        RunProgram(QStringLiteral("bash"),
                   QStringList{QStringLiteral(SOURCE_DIR "/scripts/new-app"), project} + options +
                       QStringList{QStringLiteral("--update-url"), manifestUrl},
                   60000, QString(), maker);
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
    const RunResult built = ConfigureAndBuild(project, project + QStringLiteral("/build"), prefix, settings);
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
}

// A project of the generated kind, built against the installed library, whose releases go into
// its dist/ folder, which an update server serves.
class Release : public ::testing::Test {
protected:
    // Installs the library and makes the project folder name with the maker's options, built with
    // settings; the caller checks HasFatalFailure().
    void makeProject(const QString& name, const QStringList& options, const QStringList& settings = {}) {
        const RunResult installed = InstallLibrary(prefix);
        ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
        project = env.Path(name);
        dist = project + QStringLiteral("/dist");
        build = project + QStringLiteral("/build");
        server = std::make_unique<UpdateServer>(dist);
        generateProject(prefix, project, options, server->Url(QStringLiteral("/version.json")), settings);
    }

    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    QString project;
    QString dist;
    QString build;
    std::unique_ptr<UpdateServer> server;
};

TEST_F(Release, ASignedChildReleaseOfANewAppReachesTheInstalledApplication) {
    // The project, made with updates from the update server, built as release 0.1.0, build 7.
    makeProject(QStringLiteral("my-app"),
                {QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                 QStringLiteral("org.example.release")},
                {QStringLiteral("-DMY_APP_BUILD_NUMBER=7")});
    ASSERT_FALSE(HasFatalFailure());
    const QString signTool = prefix + QStringLiteral("/bin/tessavinbundle-sign");
    const QString keyFile =
        env.Root() + QStringLiteral("/home/.config/tessavinbundle/keys/org.example.release.key");
    ASSERT_TRUE(QFile::exists(keyFile));
    const RunResult version =
        RunProgram(build + QStringLiteral("/my-app"), {QStringLiteral("--version")}, 30000);
    EXPECT_EQ(version.output, QStringLiteral("My App 0.1.0 (build 7)\n"));

    // The desktop's opener, as the application finds it on PATH: records what it was handed and
    // reports that no handler took it, so nothing is ever installed from a test.
    const QString opened = env.Path(QStringLiteral("opened"));
    const QString opener =
        env.WriteFile(QStringLiteral("bin/xdg-open"),
                      "#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(opened) + "'\nexit 3\n");
    QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment user = QProcessEnvironment::systemEnvironment();
    user.insert(QStringLiteral("PATH"),
                QFileInfo(opener).path() + QLatin1Char(':') + user.value(QStringLiteral("PATH")));

    // First start, nothing published yet: the shipped child (version 1) is installed and runs.
    const QString installedConfig =
        env.DataHome() + QStringLiteral("/org.example.release/application/application.json");
    {
        RunningApp app(build + QStringLiteral("/my-app"), {}, user);
        ASSERT_TRUE(app.WaitFor("\"Hello, My App page, from the window\"", StartLimitMs))
            << app.Output().toStdString();
        EXPECT_EQ(app.Stop(), 0) << app.Output().toStdString();
    }
    EXPECT_EQ(readJson(installedConfig).value("version", Json()), 1);
    EXPECT_EQ(server->Count("/version.json"), 1);

    // The release: the child's "version" raised, its page changed, the package made as the maker
    // ships it, and the release target run.
    setChildVersion(project, 2);
    editFile(project + QStringLiteral("/child/www/app.js"), "{ name: \"My App page\" }",
             "{ name: \"My App page, release 2\" }");
    const RunResult rebuilt = buildTarget(build);
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.output.toStdString();
    const QString packaged =
        packagedChild(project, build, env.Path(QStringLiteral("deb-root")), QStringLiteral("my-app"));
    ASSERT_FALSE(packaged.isEmpty());
    const RunResult released = buildTarget(build, QStringLiteral("release"));
    ASSERT_EQ(released.exitCode, 0) << released.output.toStdString();
    // Every file, folder and link of the package's child, with its mode and bytes: the script on
    // the packaged interpreter, nothing of Python's caches.
    const QString archive = dist + QStringLiteral("/my-app-child-2.zip");
    const Items archived = archiveItems(archive);
    EXPECT_EQ(archived, folderItems(packaged));
    ASSERT_TRUE(archived.count("my-app-child"));
    EXPECT_TRUE(archived.at("my-app-child").second.startsWith("#!/usr/bin/python3\n"));
    EXPECT_EQ(archived.at("my-app-child").first & 0777, 0755u);

    // A host release under this application's own build number: not newer than build 7, so it
    // must not even be downloaded (the library's build number would have let it through). Its
    // entry joins the child's in the manifest.
    writeFile(dist + QStringLiteral("/my-app-7.deb"), "a package of build 7");
    const QString manifestFile = dist + QStringLiteral("/version.json");
    const RunResult parentEntry = RunProgram(
        signTool,
        {QStringLiteral("entry"), QStringLiteral("--key"), keyFile, QStringLiteral("--app"),
         QStringLiteral("org.example.release"), QStringLiteral("--role"), QStringLiteral("parent"),
         QStringLiteral("--platform"), Platform::PlatformKey(), QStringLiteral("--family"),
         Platform::FamilyKey(), QStringLiteral("--version"), QStringLiteral("7"), QStringLiteral("--url"),
         server->Url(QStringLiteral("/my-app-7.deb")), dist + QStringLiteral("/my-app-7.deb")},
        60000);
    ASSERT_EQ(parentEntry.exitCode, 0) << parentEntry.output.toStdString();
    Json manifest = readJson(manifestFile);
    ASSERT_TRUE(manifest.is_object() && manifest.contains("child")) << manifest.dump();
    const QByteArray entryText = parentEntry.output.toUtf8();
    manifest["parent"] = Json::parse(entryText.constBegin(), entryText.constEnd(), nullptr, false)["parent"];
    writeFile(manifestFile, QByteArray::fromStdString(manifest.dump(2)));

    // Checked against the payloads before anything is published, with the project's public key.
    const QString publicKey = publicKeyOf(project);
    ASSERT_EQ(publicKey.size(), 44);
    const RunResult verified =
        RunProgram(signTool,
                   {QStringLiteral("verify"), QStringLiteral("--app"), QStringLiteral("org.example.release"),
                    manifestFile, publicKey, dist},
                   60000);
    ASSERT_EQ(verified.exitCode, 0) << verified.output.toStdString();

    // Payloads are in place; the manifest goes up last.
    server->Publish(manifest.dump());

    // Next start: the new child is downloaded, checked, installed and shows its page; one request
    // for the manifest served both update steps.
    {
        RunningApp app(build + QStringLiteral("/my-app"), {}, user);
        EXPECT_TRUE(app.WaitFor("\"Hello, My App page, release 2, from the window\"", StartLimitMs))
            << app.Output().toStdString();
        EXPECT_EQ(app.Stop(), 0) << app.Output().toStdString();
    }
    EXPECT_EQ(readJson(installedConfig).value("version", Json()), 2);
    EXPECT_EQ(server->Count("/version.json"), 2);
    EXPECT_EQ(server->Count("/my-app-child-2.zip"), 1);
    EXPECT_EQ(server->Count("/my-app-7.deb"), 0);
    EXPECT_FALSE(QFile::exists(opened)) << ReadAll(opened).toStdString();
    // The application names itself to its server after the host.
    for (const auto& [path, userAgent] : server->Requests())
        EXPECT_TRUE(QString::fromStdString(userAgent).endsWith(QStringLiteral(" My-App/0.1.0")))
            << path << ": " << userAgent;

    // The page changed again without a raised version: no release, and the manifest stays.
    editFile(project + QStringLiteral("/child/www/app.js"), "release 2", "release 2 again");
    const RunResult unraised = buildTarget(build, QStringLiteral("release"));
    EXPECT_NE(unraised.exitCode, 0);
    // It names the file the maker edits, not the copy the release staged in the build.
    EXPECT_TRUE(unraised.output.contains(QStringLiteral("raise \"version\" in ") + project +
                                         QStringLiteral("/child/application.json to 3")))
        << unraised.output.toStdString();
    EXPECT_FALSE(unraised.output.contains(QStringLiteral("release-stage"))) << unraised.output.toStdString();
    EXPECT_EQ(readJson(manifestFile), manifest);
}

// A Node child's release is its package's child too (its kit in node_modules, its script on
// /usr/bin/node), and the host's update step, with the project's key, installs it as it is.
TEST_F(Release, ANodeChildsReleaseIsItsPackagesChildAndTheHostTakesIt) {
    makeProject(QStringLiteral("node-app"),
                {QStringLiteral("--name"), QStringLiteral("Node App"), QStringLiteral("--bundle-id"),
                 QStringLiteral("org.example.noderelease"), QStringLiteral("--child"),
                 QStringLiteral("node")});
    ASSERT_FALSE(HasFatalFailure());
    setChildVersion(project, 2);
    const RunResult rebuilt = buildTarget(build);
    ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.output.toStdString();
    const QString packaged =
        packagedChild(project, build, env.Path(QStringLiteral("deb-root")), QStringLiteral("node-app"));
    ASSERT_FALSE(packaged.isEmpty());
    const RunResult released = buildTarget(build, QStringLiteral("release"));
    ASSERT_EQ(released.exitCode, 0) << released.output.toStdString();

    const Items archived = archiveItems(dist + QStringLiteral("/node-app-child-2.zip"));
    EXPECT_EQ(archived, folderItems(packaged));
    ASSERT_TRUE(archived.count("node-app-child"));
    EXPECT_TRUE(archived.at("node-app-child").second.startsWith("#!/usr/bin/node\n"));
    EXPECT_TRUE(archived.count("node_modules/tessavinbundle-kit/index.js"));

    server->Publish(ReadAll(dist + QStringLiteral("/version.json")).toStdString());
    UpdateContext context;
    context.ManifestURL = server->Url(QStringLiteral("/version.json"));
    context.PublicKey = publicKeyOf(project);
    context.BundleID = QStringLiteral("org.example.noderelease");
    context.ApplicationFolder = env.Path(QStringLiteral("data/application"));
    context.InstalledVersion = 1;
    ASSERT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    Items placed = folderItems(context.ApplicationFolder);
    // Beside the host's own records of the install.
    placed.erase(".tessavinbundle-origin");
    placed.erase(".tessavinbundle-complete");
    EXPECT_EQ(placed, folderItems(packaged));
}

// Whether a visible window whose title holds title is on the X display.
bool windowShown(const QProcessEnvironment& display, const QString& title) {
    return RunProgram(
               QStringLiteral("xdotool"),
               {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), title},
               30000, QString(), display)
               .exitCode == 0;
}

// While the update downloads, before the page appears, the application shows how far it is, and
// the progress goes once it is installed. On a virtual X display, whose windows xdotool lists.
TEST_F(Release, TheApplicationShowsTheUpdatesProgressWhileItDownloads) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "Xvfb and xdotool are not installed (apt-get install xvfb xdotool)";
    makeProject(QStringLiteral("my-app"),
                {QStringLiteral("--name"), QStringLiteral("My App"), QStringLiteral("--bundle-id"),
                 QStringLiteral("org.example.progress")});
    ASSERT_FALSE(HasFatalFailure());
    setChildVersion(project, 2);
    editFile(project + QStringLiteral("/child/www/app.js"), "{ name: \"My App page\" }",
             "{ name: \"My App page, release 2\" }");
    const RunResult released = buildTarget(build, QStringLiteral("release"));
    ASSERT_EQ(released.exitCode, 0) << released.output.toStdString();
    server->Publish(ReadAll(dist + QStringLiteral("/version.json")).toStdString());
    server->HoldPayloads();

    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"),
               {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                QStringLiteral("1280x1024x24")});
    ASSERT_TRUE(xvfb.waitForStarted(10000));
    QByteArray number;
    while (!number.contains('\n') && xvfb.waitForReadyRead(30000))
        number += xvfb.readAllStandardOutput();
    ASSERT_FALSE(number.trimmed().isEmpty()) << "Xvfb named no display";
    QProcessEnvironment display = QProcessEnvironment::systemEnvironment();
    display.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(number.trimmed()));
    display.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    display.remove(QStringLiteral("WAYLAND_DISPLAY"));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized library makes a sanitized application. On X11 it loads Mesa's software GL
    // driver and unloads it when the display closes, before the check at exit, which then finds
    // the few objects the driver leaves and cannot name it to suppress them (the host's own test
    // suites check before the display closes; an application's main is the maker's).
    display.insert(QStringLiteral("ASAN_OPTIONS"),
                   display.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
#endif

    {
        RunningApp app(build + QStringLiteral("/my-app"), {}, display);
        const QString title = QStringLiteral("Updating My App");
        // Half the archive is there and the rest held back: the progress must show now.
        const QDeadlineTimer shown(StartLimitMs);
        while (!windowShown(display, title) && !shown.hasExpired())
            app.WaitFor("\n(never printed)", 200);
        EXPECT_TRUE(windowShown(display, title)) << app.Output().toStdString();
        EXPECT_EQ(server->Count("/my-app-child-2.zip"), 1);
        server->ReleasePayloads();
        EXPECT_TRUE(app.WaitFor("\"Hello, My App page, release 2, from the window\"", StartLimitMs))
            << app.Output().toStdString();
        EXPECT_FALSE(windowShown(display, title));
        EXPECT_EQ(app.Stop(), 0) << app.Output().toStdString();
        // The first start installed the update with one request for the manifest.
        EXPECT_EQ(server->Count("/version.json"), 1);
    }
    xvfb.terminate();
    xvfb.waitForFinished(10000);
}

} // namespace
