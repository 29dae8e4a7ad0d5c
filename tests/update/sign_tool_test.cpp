// The signing tool and the host agree: what "entry" prints is what a keyed host installs, and
// "verify" finds what such a host would refuse.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "core/json.h"
#include "support/temp_environment.h"
#include "update/release_statement.h"
#include "update/update_steps.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Code stays -1 when the tool did not finish in time or did not exit normally; Out and Err stay
// empty on a timeout.
struct ToolRun {
    int Code = -1;
    QString Out, Err;
};

// SIGN_TOOL is the path of the tool under test. It waits up to 60 seconds and reads both streams
// only after the tool has finished.
ToolRun signTool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(SIGN_TOOL), arguments);
    ToolRun run;
    if (!tool.waitForFinished(60000))
        return run;
    run.Code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.Out = QString::fromLocal8Bit(tool.readAllStandardOutput());
    run.Err = QString::fromLocal8Bit(tool.readAllStandardError());
    return run;
}

// Merges an entry the tool printed into a manifest, member by member.
void merge(Json& into, const Json& from) {
    // Objects are merged recursively, so entries for different roles or families sit side by side.
    // Any other value is replaced: merging a "parent" entry adds it beside "child" without
    // touching it.
    for (const auto& [name, value] : from.items())
        if (value.is_object() && into.contains(name) && into[name].is_object())
            merge(into[name], value);
        else
            into[name] = value;
}

TEST(SignTool, ItsEntriesAreWhatAKeyedHostInstallsAndVerifyFindsWhatItWouldRefuse) {
    TempEnvironment env;
    // The absolute folder that would hold bundle/x, the bundle folder the payloads are placed in.
    const QString payloads = QFileInfo(env.Path(QStringLiteral("bundle/x"))).absolutePath();
    QFile::copy(FixturePath(QStringLiteral("good.zip")), payloads + QStringLiteral("/child-2.zip"));
    // 100 KiB of the same byte, standing for the host's package.
    const QString deb = env.WriteFile(QStringLiteral("bundle/host-5.deb"), QByteArray(100 * 1024, 'h'));

    const QString secret = env.Path(QStringLiteral("keys/release.key"));
    // keygen writes the secret key to the file and prints the public key on standard output.
    const ToolRun keygen = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(keygen.Code, 0) << keygen.Err.toStdString();
    const QString publicKey = keygen.Out.trimmed();
    // The secret key file must be readable by neither group nor others.
    EXPECT_EQ(QFileInfo(secret).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0);
    // A second keygen to the same path must fail rather than replace the key.
    EXPECT_NE(signTool({QStringLiteral("keygen"), secret}).Code, 0) << "a key was overwritten";

    UpdateServer server;
    server.ServeFile("/bundle/child-2.zip", payloads + QStringLiteral("/child-2.zip"));
    server.ServeFile("/bundle/host-5.deb", deb);
    // The manifest handler runs on the server's thread while the test sets served, so both sides
    // take the lock.
    std::mutex lock;
    std::string served;
    // Until the manifest is built, served is empty and so is the response.
    server.Http->Get("/version.json", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard guard(lock);
        response.set_content(served, "application/json");
    });
    server.Start();

    const QString app = QStringLiteral("org.example.signed");
    // "--app" and its value are the fourth and fifth arguments; withoutApp below removes exactly
    // those two.
    const auto entryArguments = [&](const char* role, const char* family, const char* version,
                                    const QString& url, const QString& file) {
        return QStringList{QStringLiteral("entry"),
                           QStringLiteral("--key"),
                           secret,
                           QStringLiteral("--app"),
                           app,
                           QStringLiteral("--role"),
                           QString::fromLatin1(role),
                           QStringLiteral("--platform"),
                           QStringLiteral("linux"),
                           QStringLiteral("--family"),
                           QString::fromLatin1(family),
                           QStringLiteral("--version"),
                           QString::fromLatin1(version),
                           QStringLiteral("--url"),
                           url,
                           file};
    };
    // The tool prints one entry as JSON on standard output; a failed run is reported here but
    // still parsed.
    const auto entry = [&](const char* role, const char* family, const char* version, const QString& url,
                           const QString& file) {
        const ToolRun run = signTool(entryArguments(role, family, version, url, file));
        EXPECT_EQ(run.Code, 0) << run.Err.toStdString();
        return Json::parse(run.Out.toStdString());
    };
    Json manifest = Json::object();
    // Truncated to whole seconds, as the written expiry is, so that expiry less 30 days cannot
    // fall before it.
    const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    merge(manifest, entry("child", "x86", "2", server.Url(QStringLiteral("/bundle/child-2.zip")),
                          payloads + QStringLiteral("/child-2.zip")));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    // The statement names the application and, unless told otherwise, expires in 30 days.
    const Json& childRecord = manifest["child"]["release"]["linux"]["x86"];
    EXPECT_EQ(childRecord.value("app", ""), app.toStdString());
    const auto expires = ParseExpiry(QString::fromStdString(childRecord.value("expires", "")));
    ASSERT_TRUE(expires) << childRecord.dump();
    EXPECT_GE(*expires, before.addDays(30));
    EXPECT_LE(*expires, after.addDays(30));
    // The host's package is signed for the family "any", so it serves both x86 and arm.
    merge(manifest, entry("parent", "any", "5", server.Url(QStringLiteral("/bundle/host-5.deb")), deb));
    const QString manifestFile =
        env.WriteFile(QStringLiteral("version.json"), QByteArray::fromStdString(manifest.dump(2)));
    {
        std::lock_guard guard(lock);
        served = manifest.dump();
    }

    // Checked before publishing (from the folder) and after (downloaded).
    for (const QStringList& where : {QStringList{payloads}, QStringList{}}) {
        const ToolRun verified =
            signTool(QStringList{QStringLiteral("verify"), manifestFile, publicKey} << where);
        EXPECT_EQ(verified.Code, 0) << verified.Out.toStdString() << verified.Err.toStdString();
        // Three signed lines: the x86 child, and the host entry reported once for each family.
        EXPECT_EQ(verified.Out.count(QStringLiteral("signed (")), 3)
            << verified.Out.toStdString(); // x86 child, host for both families
    }

    UpdateContext context;
    context.ManifestURL = server.Url(QStringLiteral("/version.json"));
    context.PublicKey = publicKey;
    context.BundleID = app;
    context.ApplicationFolder = env.Path(QStringLiteral("data/application"));
    // Installed version 1 is below the child's 2 and host build 4 below the host's 5, so both
    // steps have an update to take.
    context.InstalledVersion = 1;
    context.HostBuildNumber = 4;
    context.PlatformKey = QStringLiteral("linux");
    context.FamilyKey = QStringLiteral("x86");
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    const auto host = SelfUpdateIfNeeded(context, {}, {});
    ASSERT_TRUE(host);
    // The host step returns the downloaded package, which must be the signed bytes.
    EXPECT_EQ(ReadAll(*host), ReadAll(deb));

    // Another application that shares the key takes none of it.
    context.BundleID = QStringLiteral("org.example.other");
    // Set to 1 again, in a folder of its own, so the application mismatch is the only thing that
    // can make the step decline.
    context.InstalledVersion = 1;
    context.ApplicationFolder = env.Path(QStringLiteral("other/application"));
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    const ToolRun otherApp =
        signTool({QStringLiteral("verify"), QStringLiteral("--app"), QStringLiteral("org.example.other"),
                  manifestFile, publicKey, payloads});
    // Exit code 1 means verify found an entry a host would refuse; each refusal is printed with
    // its role, platform and family.
    EXPECT_EQ(otherApp.Code, 1);
    EXPECT_TRUE(
        otherApp.Out.contains(QStringLiteral("child.linux.x86: the signed release is for the application "
                                             "org.example.signed, not org.example.other")))
        << otherApp.Out.toStdString();
    // The "--app=value" form is accepted as well as "--app value".
    const ToolRun ownApp = signTool(
        {QStringLiteral("verify"), QStringLiteral("--app=") + app, manifestFile, publicKey, payloads});
    EXPECT_EQ(ownApp.Code, 0) << ownApp.Out.toStdString();

    // An expiry is a span or a time still ahead; an entry without the application is no entry.
    const QString childUrl = server.Url(QStringLiteral("/bundle/child-2.zip"));
    const QString childFile = payloads + QStringLiteral("/child-2.zip");
    // An absolute time still ahead is written into the statement exactly as given.
    const ToolRun atTime = signTool(entryArguments("child", "x86", "2", childUrl, childFile)
                                    << QStringLiteral("--expires") << QStringLiteral("2999-01-02T03:04:05Z"));
    ASSERT_EQ(atTime.Code, 0) << atTime.Err.toStdString();
    EXPECT_EQ(Json::parse(atTime.Out.toStdString())["child"]["release"]["linux"]["x86"]["expires"],
              "2999-01-02T03:04:05Z");
    // A past time, a zero span, a word and a date without a time are each refused with exit code
    // 1, and the message names the option.
    for (const char* refused : {"2001-01-01T00:00:00Z", "0d", "soon", "2999-01-02"}) {
        const ToolRun run = signTool(entryArguments("child", "x86", "2", childUrl, childFile)
                                     << QStringLiteral("--expires") << QString::fromLatin1(refused));
        EXPECT_EQ(run.Code, 1) << refused;
        EXPECT_TRUE(run.Err.contains(QStringLiteral("--expires")))
            << refused << ": " << run.Err.toStdString();
    }
    QStringList withoutApp = entryArguments("child", "x86", "2", childUrl, childFile);
    // Without "--app" the tool exits with 2, a code apart from the 1 that other refusals give.
    withoutApp.remove(3, 2);
    EXPECT_EQ(signTool(withoutApp).Code, 2);

    // What a keyed host would refuse, verify refuses and says why.
    Json raised = manifest;
    // Raising the offered version to 3 above the signed 2 is the rollback a host must refuse.
    raised["child"]["version"] = 3;
    const ToolRun rollback =
        signTool({QStringLiteral("verify"),
                  env.WriteFile(QStringLiteral("raised.json"), QByteArray::fromStdString(raised.dump())),
                  publicKey, payloads});
    EXPECT_EQ(rollback.Code, 1);
    EXPECT_TRUE(rollback.Out.contains(
        QStringLiteral("child.linux.x86: the signed release is version 2, not the offered 3")))
        << rollback.Out.toStdString();
    // "sign" signs the payload alone; it exits 0 but warns on standard error that a keyed host
    // refuses such a signature.
    const ToolRun sign = signTool({QStringLiteral("sign"), deb, secret});
    EXPECT_EQ(sign.Code, 0);
    EXPECT_TRUE(sign.Err.contains(QStringLiteral("refuses a signature of the payload alone")));
    // A manifest of the older kind: a version, one URL per platform and a signature per platform
    // with no release statement.
    Json older = {{"parent",
                   {{"version", 5},
                    {"linux", server.Url(QStringLiteral("/bundle/host-5.deb")).toStdString()},
                    {"signature", {{"linux", sign.Out.trimmed().toStdString()}}}}}};
    const ToolRun payloadOnly =
        signTool({QStringLiteral("verify"),
                  env.WriteFile(QStringLiteral("older.json"), QByteArray::fromStdString(older.dump())),
                  publicKey, payloads});
    EXPECT_EQ(payloadOnly.Code, 1);
    EXPECT_TRUE(payloadOnly.Out.contains(
        QStringLiteral("signature is of the payload alone, not a release statement")))
        << payloadOnly.Out.toStdString();
    // Same size, different bytes, so the size check passes and the digest check is what refuses
    // the host entry.
    env.WriteFile(QStringLiteral("bundle/host-5.deb"), QByteArray(100 * 1024, 'H'));
    const ToolRun changed = signTool({QStringLiteral("verify"), manifestFile, publicKey, payloads});
    EXPECT_EQ(changed.Code, 1);
    EXPECT_TRUE(changed.Out.contains(
        QStringLiteral("parent.linux.x86: the download's SHA-256 is not the signed release's")))
        << changed.Out.toStdString();
}

// The child folder a release is made of: a script, its configuration, a page, a link and an empty
// folder, each with its mode.
QString makeChildFolder(TempEnvironment& env, const QString& where, int version) {
    // Files are written below where with the given version in application.json; the folder's path
    // is returned.
    const QString folder = env.Path(where);
    const QString script =
        env.WriteFile(where + QStringLiteral("/app-child"), "#!/usr/bin/python3\nprint()\n");
    // The script's mode is rwxr-xr-x, which the install must keep.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    env.WriteFile(where + QStringLiteral("/application.json"),
                  QByteArray::fromStdString(Json{{"version", version}}.dump()));
    env.WriteFile(where + QStringLiteral("/www/index.html"), "<p>page</p>");
    QDir().mkpath(folder + QStringLiteral("/data/empty"));
    // A relative link into www, so it resolves wherever the folder is installed.
    QFile::link(QStringLiteral("www/index.html"), folder + QStringLiteral("/index.html"));
    return folder;
}

// Every release names the same application and platform; more goes between the options and the
// child folder and output folder.
ToolRun release(const QString& key, const QString& manifestUrl, const QString& child, const QString& out,
                const QStringList& more = {}) {
    return signTool(QStringList{QStringLiteral("release"), QStringLiteral("--key"), key,
                                QStringLiteral("--app"), QStringLiteral("org.example.released"),
                                QStringLiteral("--manifest-url"), manifestUrl, QStringLiteral("--platform"),
                                QStringLiteral("linux")} +
                    more + QStringList{child, out});
}

// One command archives the child folder, signs it and writes the manifest; a keyed host installs
// exactly that folder from it, and a release of the same content again only signs it anew.
TEST(SignTool, AReleaseIsTheChildFolderAsAKeyedHostInstallsIt) {
    TempEnvironment env;
    const QString secret = env.Path(QStringLiteral("keys/release.key"));
    QDir().mkpath(QFileInfo(secret).path());
    const ToolRun keygen = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(keygen.Code, 0) << keygen.Err.toStdString();
    const QString publicKey = keygen.Out.trimmed();
    const QString child = makeChildFolder(env, QStringLiteral("child"), 2);
    const QString dist = env.Path(QStringLiteral("dist"));
    // The host's entry, published before: the release keeps it.
    const Json parent = {{"version", 9}, {"linux", "https://updates.example.org/app-9.deb"}};
    env.WriteFile(QStringLiteral("dist/version.json"),
                  QByteArray::fromStdString(Json{{"parent", parent}}.dump()));

    UpdateServer server;
    // The output folder is served under /app, so the manifest and archives the tool writes are
    // what the host downloads.
    server.Http->set_mount_point("/app", dist.toStdString());
    server.Start();
    const QString manifestUrl = server.Url(QStringLiteral("/app/version.json"));
    const ToolRun made =
        release(secret, manifestUrl, child, dist, {QStringLiteral("--public-key"), publicKey});
    ASSERT_EQ(made.Code, 0) << made.Err.toStdString();
    const Json manifest = Json::parse(ReadAll(dist + QStringLiteral("/version.json")).toStdString());
    EXPECT_EQ(manifest["parent"], parent);
    EXPECT_EQ(manifest["child"]["version"], 2);
    EXPECT_EQ(manifest["child"]["linux"], server.Url(QStringLiteral("/app/child-2.zip")).toStdString());
    // With no family given, the child release is signed for the family "any".
    EXPECT_EQ(manifest["child"]["release"]["linux"]["family"], "any");

    // The host's own step, with the project's key, takes it and installs the folder as it is.
    UpdateContext context;
    context.ManifestURL = manifestUrl;
    context.PublicKey = publicKey;
    context.BundleID = QStringLiteral("org.example.released");
    context.ApplicationFolder = env.Path(QStringLiteral("data/application"));
    context.InstalledVersion = 1;
    context.PlatformKey = QStringLiteral("linux");
    // The host runs on arm, and the entry's "any" family serves it.
    context.FamilyKey = QStringLiteral("arm");
    ASSERT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    auto installed = Snapshot(context.ApplicationFolder);
    // Beside the host's own records of the install.
    installed.erase(".tessavinbundle-origin");
    installed.erase(".tessavinbundle-complete");
    // Apart from the host's two records, the installed tree must equal the child folder: contents,
    // modes, the link and the empty folder.
    EXPECT_EQ(installed, Snapshot(child));

    // Unchanged and released again: the same archive, signed anew; the version need not rise.
    const QByteArray archive = ReadAll(dist + QStringLiteral("/child-2.zip"));
    // Same content released again with a 90-day expiry: the archive bytes and digest stay, only
    // the statement and its expiry change.
    const ToolRun again =
        release(secret, manifestUrl, child, dist, {QStringLiteral("--expires"), QStringLiteral("90d")});
    ASSERT_EQ(again.Code, 0) << again.Err.toStdString();
    EXPECT_EQ(ReadAll(dist + QStringLiteral("/child-2.zip")), archive);
    const Json resigned = Json::parse(ReadAll(dist + QStringLiteral("/version.json")).toStdString());
    EXPECT_NE(resigned["child"]["release"]["linux"]["expires"],
              manifest["child"]["release"]["linux"]["expires"]);
    EXPECT_EQ(resigned["child"]["release"]["linux"]["sha256"],
              manifest["child"]["release"]["linux"]["sha256"]);

    // A raised version replaces the child's offer and keeps the host's.
    env.WriteFile(QStringLiteral("child/application.json"),
                  QByteArray::fromStdString(Json{{"version", 3}}.dump()));
    // Version 3 gives a new archive name and replaces the child's offer while the host's entry
    // stays.
    const ToolRun raised = release(secret, manifestUrl, child, dist);
    ASSERT_EQ(raised.Code, 0) << raised.Err.toStdString();
    const Json next = Json::parse(ReadAll(dist + QStringLiteral("/version.json")).toStdString());
    EXPECT_EQ(next["child"]["version"], 3);
    EXPECT_EQ(next["child"]["release"]["linux"]["file"], "child-3.zip");
    EXPECT_EQ(next["parent"], parent);
    const ToolRun verified =
        signTool({QStringLiteral("verify"), QStringLiteral("--app"), QStringLiteral("org.example.released"),
                  dist + QStringLiteral("/version.json"), publicKey, dist});
    // The "any" family child is reported under x86 when verified.
    EXPECT_TRUE(verified.Out.contains(QStringLiteral("child.linux.x86: version 3")))
        << verified.Out.toStdString();
}

// No release without the key the application trusts, or with a version that was not raised: each
// says why and leaves the manifest and the archives as they were.
TEST(SignTool, AReleaseIsRefusedWithoutItsKeyOrARaisedVersion) {
    TempEnvironment env;
    const QString secret = env.Path(QStringLiteral("release.key")),
                  other = env.Path(QStringLiteral("other.key"));
    const ToolRun keygen = signTool({QStringLiteral("keygen"), secret});
    ASSERT_EQ(keygen.Code, 0);
    ASSERT_EQ(signTool({QStringLiteral("keygen"), other}).Code, 0);
    const QString publicKey = keygen.Out.trimmed();
    const QString child = makeChildFolder(env, QStringLiteral("child"), 2);
    const QString dist = env.Path(QStringLiteral("dist"));
    const QString url = QStringLiteral("https://updates.example.org/app/version.json");
    // A first release that succeeds; its snapshot is what every refused release below must leave
    // untouched.
    ASSERT_EQ(release(secret, url, child, dist).Code, 0);
    const auto released = Snapshot(dist);

    // Changed content, so releasing it again as version 2 is refused until the version rises.
    env.WriteFile(QStringLiteral("child/www/index.html"), "<p>changed</p>");
    const struct {
        const char* what;
        QString key;
        QStringList more;
        int version;
        QString says;
    } cases[] = {
        {"no key",
         env.Path(QStringLiteral("missing.key")),
         {},
         3,
         QStringLiteral("there is no signing key at")},
        {"another key than the application's",
         other,
         {QStringLiteral("--public-key"), publicKey},
         3,
         QStringLiteral("is not the key the application trusts")},
        {"changed, version not raised",
         secret,
         {},
         2,
         QStringLiteral("but its version is still 2: raise \"version\" in ")},
        {"version lowered", secret, {}, 1, QStringLiteral("is below the version 2 that")},
    };
    // Each case writes its version first, then expects exit code 1, its own reason on standard
    // error, and the output folder unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.WriteFile(QStringLiteral("child/application.json"),
                      QByteArray::fromStdString(Json{{"version", c.version}}.dump()));
        const ToolRun refused = release(c.key, url, child, dist, c.more);
        EXPECT_EQ(refused.Code, 1);
        EXPECT_TRUE(refused.Err.contains(c.says)) << refused.Err.toStdString();
        EXPECT_EQ(Snapshot(dist), released);
    }
}

} // namespace
