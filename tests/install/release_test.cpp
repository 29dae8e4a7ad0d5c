// A maker's whole release, as docs/make-your-own-app.md describes it: a project from
// scripts/new-app built against the installed library with its own build number, its child
// released with a higher "version", signed with the project's own key by tessavinbundle-sign,
// published on a loopback update server; the installed application then updates its child at
// the next start and shows the new page.

#include <gtest/gtest.h>

#include <sys/stat.h>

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
#include <httplib.h>
#include <zip.h>

#include "core/json.h"
#include "install/build_support.h"
#include "install/running_app.h"
#include "platform/system_info.h"
#include "support/loopback_server.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr int StartLimitMs = 120000;

// The project's update server: the manifest once published (404 before), payloads from a folder,
// every request recorded with its user agent.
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
        mLoop.Http().Get(R"(/payload/([A-Za-z0-9._-]+))", [this](const httplib::Request& request,
                                                                 httplib::Response& response) {
            {
                std::lock_guard lock(mLock);
                mRequests.push_back({request.path, request.get_header_value("User-Agent")});
            }
            QFile file(QDir(mFolder).filePath(QString::fromStdString(request.matches[1].str())));
            if (!file.open(QIODevice::ReadOnly)) {
                response.status = 404;
                return;
            }
            response.set_content(file.readAll().toStdString(), "application/octet-stream");
        });
        mLoop.Start();
        Port = mLoop.Port;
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
    bool Requested(const std::string& path) const {
        for (const auto& request : Requests())
            if (request.first == path)
                return true;
        return false;
    }

    int Port = 0;

private:
    QString mFolder;
    mutable std::mutex mLock;
    std::string mManifest;
    std::vector<std::pair<std::string, std::string>> mRequests;
    // Last: it stops serving before what its routes use goes.
    LoopbackServer mLoop;
};

// The child folder as a zip, its contents at the top and their permission bits kept (what
// `zip -r -y` gives), Python's caches left out.
void zipFolder(const QString& folder, const QString& archivePath) {
    int error = 0;
    zip_t* archive = zip_open(QFile::encodeName(archivePath).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr) << error;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString name = QDir(folder).relativeFilePath(file);
        if (name.contains(QStringLiteral("__pycache__")))
            continue;
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &status), 0);
        zip_source_t* source = zip_source_file(archive, QFile::encodeName(file).constData(), 0, -1);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(archive);
        zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(status.st_mode) << 16);
    }
    ASSERT_EQ(zip_close(archive), 0);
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

TEST(Release, ASignedChildReleaseOfANewAppReachesTheInstalledApplication) {
    TempEnvironment env;
    const QString prefix = env.Path(QStringLiteral("prefix"));
    const RunResult installed = InstallLibrary(prefix);
    ASSERT_EQ(installed.exitCode, 0) << installed.output.toStdString();
    const QString signTool = prefix + QStringLiteral("/bin/tessavinbundle-sign");

    const QString payloads = env.Path(QStringLiteral("upload/payload"));
    QDir().mkpath(payloads);
    UpdateServer server(payloads);

    // The project, made with updates from the update server, built as release 0.1.0, build 7.
    const QString project = env.Path(QStringLiteral("my-app"));
    QProcessEnvironment maker = QProcessEnvironment::systemEnvironment();
    maker.insert(QStringLiteral("CMAKE_PREFIX_PATH"), prefix);
    const RunResult generated = RunProgram(
        QStringLiteral("bash"),
        {QStringLiteral(SOURCE_DIR "/scripts/new-app"), project, QStringLiteral("--name"),
         QStringLiteral("My App"), QStringLiteral("--bundle-id"), QStringLiteral("org.example.release"),
         QStringLiteral("--update-url"), server.Url(QStringLiteral("/version.json"))},
        60000, QString(), maker);
    ASSERT_EQ(generated.exitCode, 0) << generated.output.toStdString();
    const QString keyFile =
        env.Root() + QStringLiteral("/home/.config/tessavinbundle/keys/org.example.release.key");
    ASSERT_TRUE(QFile::exists(keyFile));
    const QString build = project + QStringLiteral("/build");
    const RunResult built =
        ConfigureAndBuild(project, build, prefix, {QStringLiteral("-DMY_APP_BUILD_NUMBER=7")});
    ASSERT_EQ(built.exitCode, 0) << built.output.toStdString();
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
    ASSERT_TRUE(server.Requested("/version.json"));

    // The release: the child's "version" raised, its page changed, zipped and signed.
    const QString child = project + QStringLiteral("/child");
    Json config = readJson(child + QStringLiteral("/application.json"));
    ASSERT_TRUE(config.is_object());
    config["version"] = 2;
    writeFile(child + QStringLiteral("/application.json"), QByteArray::fromStdString(config.dump(2) + "\n"));
    editFile(child + QStringLiteral("/www/app.js"), "{ name: \"My App page\" }",
             "{ name: \"My App page, release 2\" }");
    zipFolder(child, payloads + QStringLiteral("/child-2.zip"));
    // A host release under this application's own build number: not newer than build 7, so it
    // must not even be downloaded (the library's build number would have let it through).
    writeFile(payloads + QStringLiteral("/my-app-7.deb"), "a package of build 7");

    // Each entry comes out as a manifest of its own ({"child": ...}); the release merges them.
    Json manifest = Json::object();
    const auto signEntry = [&](const char* role, const QString& family, int number, const QString& file) {
        const QString name = QFileInfo(file).fileName();
        const RunResult signedEntry = RunProgram(
            signTool,
            {QStringLiteral("entry"), QStringLiteral("--key"), keyFile, QStringLiteral("--app"),
             QStringLiteral("org.example.release"), QStringLiteral("--role"), QString::fromLatin1(role),
             QStringLiteral("--platform"), Platform::PlatformKey(), QStringLiteral("--family"), family,
             QStringLiteral("--version"), QString::number(number), QStringLiteral("--url"),
             server.Url(QStringLiteral("/payload/") + name), file},
            60000);
        ASSERT_EQ(signedEntry.exitCode, 0) << signedEntry.output.toStdString();
        const QByteArray text = signedEntry.output.toUtf8();
        const Json entry = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
        ASSERT_TRUE(entry.is_object() && entry.contains(role)) << text.toStdString();
        manifest[role] = entry[role];
    };
    // The Python child runs on every processor family; the package is built for this one.
    signEntry("child", QStringLiteral("any"), 2, payloads + QStringLiteral("/child-2.zip"));
    signEntry("parent", Platform::FamilyKey(), 7, payloads + QStringLiteral("/my-app-7.deb"));
    ASSERT_FALSE(HasFatalFailure());
    const QString manifestFile = env.Path(QStringLiteral("upload/version.json"));
    writeFile(manifestFile, QByteArray::fromStdString(manifest.dump(2)));

    // Checked against the payloads before anything is published, with the project's public key.
    const QByteArray settings = ReadAll(project + QStringLiteral("/CMakeLists.txt"));
    const qsizetype keyAt = settings.indexOf("set(APP_UPDATE_PUBLIC_KEY \"") +
                            qsizetype(sizeof("set(APP_UPDATE_PUBLIC_KEY \"") - 1);
    const QString publicKey = QString::fromLatin1(settings.mid(keyAt, settings.indexOf('"', keyAt) - keyAt));
    ASSERT_EQ(publicKey.size(), 44) << settings.toStdString();
    const RunResult verified =
        RunProgram(signTool, {QStringLiteral("verify"), manifestFile, publicKey, payloads}, 60000);
    ASSERT_EQ(verified.exitCode, 0) << verified.output.toStdString();

    // Payloads are in place; the manifest goes up last.
    server.Publish(manifest.dump());

    // Next start: the new child is downloaded, checked, installed and shows its page.
    {
        RunningApp app(build + QStringLiteral("/my-app"), {}, user);
        EXPECT_TRUE(app.WaitFor("\"Hello, My App page, release 2, from the window\"", StartLimitMs))
            << app.Output().toStdString();
        EXPECT_EQ(app.Stop(), 0) << app.Output().toStdString();
    }
    EXPECT_EQ(readJson(installedConfig).value("version", Json()), 2);
    EXPECT_TRUE(server.Requested("/payload/child-2.zip"));
    EXPECT_FALSE(server.Requested("/payload/my-app-7.deb"));
    EXPECT_FALSE(QFile::exists(opened)) << ReadAll(opened).toStdString();
    // The application names itself to its server after the host.
    for (const auto& [path, userAgent] : server.Requests())
        EXPECT_TRUE(QString::fromStdString(userAgent).endsWith(QStringLiteral(" My-App/0.1.0")))
            << path << ": " << userAgent;
}

} // namespace
