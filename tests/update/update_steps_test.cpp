/*
 * Drives the update steps end to end against a local HTTP server. A fixture prepares a child
 * application folder with its own data, a host package, a signing key pair, and routes for
 * payloads, error answers, a path-escaping archive and endless bodies. The manifest text is
 * swapped under a lock because the server answers on its own threads. Each test fills an
 * UpdateContext, then calls ApplicationUpdateIfNeeded for the child or SelfUpdateIfNeeded for the
 * host. It checks how many requests reached the server, what changed on disk through Snapshot, and
 * which lines an UpdateLog gathered. Signed cases build release records with record, resigned and
 * recordOf and place them in a manifest with entry.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QNetworkInterface>

#include "core/errors.h"
#include "core/json.h"
#include "platform/desktop_open.h"
#include "support/self_signed.h"
#include "support/temp_environment.h"
#include "update/child_origin.h"
#include "update/release_statement.h"
#include "update/signature.h"
#include "update/update_key.h"
#include "update/update_steps.h"
#include "update/updater.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// A body without end, as far as any download should care.
constexpr size_t EndlessBytes = UpdateServer::EndlessBytes;

// Each test gets a fresh temporary tree, a started server and a new key pair, so no case sees
// another test's files or manifest.
class UpdateStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The child folder holds version 1 and a data file that no update may touch; childUpdated
        // later looks for version 2 in the same JSON file.
        app = env.Path(QStringLiteral("data/application"));
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
        env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
        // 200 KiB of one repeated byte is enough to stream in several pieces and to be recognised
        // again by ReadAll.
        host = env.WriteFile(QStringLiteral("host.deb"), QByteArray(200 * 1024, 'h'));
        good = FixturePath(QStringLiteral("good.zip"));
        // Routes are registered before Start so the first request already finds them.
        serveRoutes(server);
        server.Start();
        // Points at the served manifest; tests that need another server or scheme overwrite it.
        context.ManifestURL = server.Url(QStringLiteral("/version.json"));
        // The product's second for the manifest is for a live network; a test machine busy with
        // other suites can take longer than that to answer on its own loopback address.
        context.ManifestLimit = std::chrono::seconds(10);
        // The defaults describe an x86 Linux host at build 4 with child version 1 installed, and
        // every manifest below is written against those facts.
        context.ApplicationFolder = app;
        context.InstalledVersion = 1;
        context.HostBuildNumber = 4;
        context.PlatformKey = QStringLiteral("linux");
        context.FamilyKey = QStringLiteral("x86");
        context.BundleID = App;
        // The same fixed instant signs every statement's expiry, so expiry checks and logged dates
        // are reproducible.
        context.Now = Now;
    }

    // Shared by the plain server, the TLS server and the far server so all three answer the same
    // paths.
    void serveRoutes(UpdateServer& to) {
        for (const char* path : {"/child.zip", "/renamed.zip"})
            to.ServeFile(path, good);
        to.ServeFile("/host.deb", host);
        for (const char* path : {"/host.rpm", "/host.AppImage", "/host"})
            to.ServeFile(path, host);
        // Real bytes behind a 500 status, so a step that ignores the status would install them.
        to.ServeFile("/error.zip", good, 500);
        to.ServeFile("/error.deb", host, 500);
        // An archive with an entry whose name climbs out of the folder, refused by name when
        // extracted.
        to.ServeFile("/escape.zip", FixturePath(QStringLiteral("dotdot.zip")));
        to.Http->Get("/version.json", [this](const httplib::Request&, httplib::Response& response) {
            // The handler runs on a server thread, so it reads the manifest under the same lock
            // offerText writes it with.
            std::lock_guard guard(manifestLock);
            response.set_content(manifest, "application/json");
        });
        // These bodies never end; endlessSent counts how much was written before the client
        // stopped reading.
        for (const char* path : {"/endless.zip", "/endless.deb"})
            to.ServeEndless(path, endlessSent);
    }
    QString address(const char* path) { return server.Url(QString::fromLatin1(path)); }
    std::string at(const char* path) { return address(path).toStdString(); }
    void offer(const Json& json) { offerText(json.dump()); }
    // Replaces the text served from now on; offer goes through here after dumping its JSON.
    void offerText(const std::string& text) {
        std::lock_guard guard(manifestLock);
        manifest = text;
    }
    bool childUpdated() {
        // Compares exact bytes, newline included, so a partial or rewritten copy does not count as
        // the update.
        return ReadAll(app + QStringLiteral("/application.json")) == QByteArray("{\"version\": 2}\n");
    }
    void resetChild() {
        // Restores version 1 between cases so each case starts from the same installed child.
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
    }
    // The public key as the Base64 text UpdateContext expects, the same form DecodePublicKey
    // takes.
    QString key() const { return QString::fromLatin1(keys.PublicKey.toBase64()); }

    // A signed release record of the given facts.
    Json record(const char* role, qint64 version, const QString& file, quint64 size, const QByteArray& sha256,
                const char* family = "x86", const char* platform = "linux") {
        // Every field of the statement is set from the arguments, so any one can be made wrong on
        // purpose.
        ReleaseStatement statement;
        statement.Role = QString::fromLatin1(role);
        statement.Platform = QString::fromLatin1(platform);
        statement.Family = QString::fromLatin1(family);
        statement.Version = version;
        statement.File = file;
        statement.Size = size;
        statement.Sha256 = sha256;
        statement.App = App;
        // Valid for 30 days after Now, so a context clock moved 40 days on sees it expired.
        statement.Expires = Now.addDays(30);
        return ReleaseToJson(SignRelease(statement, keys.SecretKey));
    }
    // record signed again after change.
    Json resigned(const Json& record, const std::function<void(ReleaseStatement&)>& change) {
        // Parses the record back to its statement, applies the change, and signs again with the
        // project's key, so the result is validly signed but says something else.
        ReleaseStatement statement = ReleaseFromJson(record).Statement;
        change(statement);
        return ReleaseToJson(SignRelease(statement, keys.SecretKey));
    }
    // The signed record of a payload on disk, published under the address's file name.
    Json recordOf(const char* role, qint64 version, const QString& payload, const QString& url,
                  const char* family = "x86", const char* platform = "linux") {
        const FileDigest digest = DigestFile(payload);
        // The file name comes from the address, so the statement names exactly what the manifest
        // offers.
        return record(role, version, AddressFileName(url), digest.Size, digest.Sha256, family, platform);
    }
    // An entry offering url to x86 Linux with a release record.
    static Json entry(qint64 version, const QString& url, const Json& release) {
        // The offered address and the release record sit under the same platform and family keys,
        // linux then x86.
        return {{"version", version},
                {"linux", {{"x86", url.toStdString()}}},
                {"release", {{"linux", {{"x86", release}}}}}};
    }

    // The application the releases are signed for, and the time the host believes it is.
    const QString App = QStringLiteral("org.example.updates");
    const QDateTime Now = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);

    TempEnvironment env;
    UpdateServer server;
    // Guards manifest, which the test thread writes and the server thread reads.
    std::mutex manifestLock;
    std::string manifest;
    // Atomic because the server thread adds to it while the test thread reads it.
    std::atomic<size_t> endlessSent{0};
    QString app, host, good;
    UpdateContext context;
    // Only the fixture knows this pair; tests that need a foreign signature make a second one.
    SigningKeys keys = GenerateSigningKeys();
};

TEST_F(UpdateStepsTest, ANewerChildIsInstalledAndTheChildsOwnDataStays) {
    offer({{"version", 2}, {"linux", at("/child.zip")}});
    // Installed from a shipped copy before.
    WriteChildOrigin(app.toStdString(), ChildOrigin::Shipped(1, QByteArray(64, 'a'), {}));
    std::vector<double> seen;
    UpdateLog log;
    // The progress callback collects every percentage reported during the download and install.
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, [&](double percent) { seen.push_back(percent); }, {}));
    EXPECT_TRUE(childUpdated());
    EXPECT_EQ(ReadAll(app + QStringLiteral("/notes.db")), QByteArray("the child's own data"));
    // The downloaded payload file is removed once the install is done.
    EXPECT_FALSE(QFileInfo::exists(PayloadFileOf(app)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    // The child says it came from an update, so that no shipped copy of the same version or older
    // replaces it.
    const std::optional<ChildOrigin> origin = ReadChildOrigin(app);
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->From, ChildOrigin::Source::Update);
    EXPECT_EQ(origin->Version, 2);
    // Without a key the update is taken, but never in silence.
    EXPECT_TRUE(log.Has(QStringLiteral(
        "The child version 2 is not signed (the project has no update key); it is installed unchecked")));
}

// The same table runs against a plain server and a TLS server, and downloads must follow the
// manifest alone in both.
TEST_F(UpdateStepsTest, TheOfferDecidesWhetherAnythingIsDownloadedOverHttpAndHttps) {
    SelfSigned identity(env, QStringLiteral("update"));
    ASSERT_TRUE(identity.Made);
    UpdateServer tls(identity.Server());
    serveRoutes(tls);
    tls.Start();
    // The self-signed certificate is trusted only through the context, so the https requests
    // succeed without any system store.
    context.TrustedCertificates = {identity.Certificate};

    for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https")}) {
        // http uses the fixture's server; https uses the TLS one started above with the same
        // routes.
        UpdateServer& used = scheme == QLatin1String("http") ? server : tls;
        const std::string zip = used.Url(QStringLiteral("/child.zip"), scheme).toStdString();
        struct Case {
            const char* what;
            std::string manifest;
            qint64 installed;
            bool downloads;
        };
        // A download is expected only when the offered version is above the installed one and an
        // address exists for linux and x86. For example "top level, by family" offers 1 over
        // installed 0, while "equal version" offers 1 over 1. Unreadable or misshapen manifests
        // download nothing.
        const std::vector<Case> cases = {
            {"top level, one address", Json{{"version", 2}, {"linux", zip}}.dump(), 1, true},
            {"top level, by family", Json{{"version", 1}, {"linux", {{"x86", zip}}}}.dump(), 0, true},
            {"child entry", Json{{"child", {{"version", 2}, {"linux", zip}}}, {"version", 0}}.dump(), 1,
             true},
            {"child entry beside a parent one",
             Json{{"child", {{"version", 2}, {"linux", {{"x86", zip}}}}}, {"parent", {{"version", 1}}}}
                 .dump(),
             1, true},
            {"version as text", Json{{"version", "2"}, {"linux", zip}}.dump(), 1, true},
            {"equal version", Json{{"version", 1}, {"linux", zip}}.dump(), 1, false},
            {"lower version", Json{{"version", 1}, {"linux", zip}}.dump(), 3, false},
            {"only the other family", Json{{"version", 2}, {"linux", {{"arm", zip}}}}.dump(), 1, false},
            {"only another platform", Json{{"version", 2}, {"macos", zip}}.dump(), 1, false},
            {"not JSON", "<html>maintenance</html>", 1, false},
            {"child not an object", Json{{"child", "x"}, {"version", 2}, {"linux", zip}}.dump(), 1, false},
            {"empty body", "", 1, false},
        };
        context.ManifestURL = used.Url(QStringLiteral("/version.json"), scheme);
        for (const Case& c : cases) {
            resetChild();
            offerText(c.manifest);
            context.InstalledVersion = c.installed;
            // Counts requests for the payload before and after, so a fetch that was started and
            // then discarded still shows up.
            const int before = used.Requests("/child.zip");
            EXPECT_EQ(ApplicationUpdateIfNeeded(context, {}, {}), c.downloads)
                << scheme.toStdString() << ": " << c.what;
            EXPECT_EQ(used.Requests("/child.zip") - before, c.downloads ? 1 : 0)
                << scheme.toStdString() << ": " << c.what;
            EXPECT_EQ(childUpdated(), c.downloads) << scheme.toStdString() << ": " << c.what;
        }
    }
}

TEST_F(UpdateStepsTest, AFailedOrRefusedChildUpdateLeavesTheInstalledChildAsItWas) {
    UpdateLog log;
    const auto before = Snapshot(env.Path(QStringLiteral("data")));
    // A 500 answer, an archive that escapes its folder, and a missing file each fail somewhere
    // different yet leave the data tree identical.
    for (const char* path : {"/error.zip", "/escape.zip", "/nothing-here.zip"}) {
        offer({{"version", 2}, {"linux", at(path)}});
        EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {})) << path;
        EXPECT_EQ(Snapshot(env.Path(QStringLiteral("data"))), before) << path;
    }
    EXPECT_TRUE(log.Has(QStringLiteral("the server answered with status 500")));
    EXPECT_TRUE(log.Has(QStringLiteral("entry \"../x\": the name contains \"..\"")));
    // Without an update address, or with an unreachable one, nothing happens at all.
    context.ManifestURL.clear();
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    // Port 1 on the loopback address, where nothing listens in this test.
    context.ManifestURL = QStringLiteral("http://127.0.0.1:1/version.json");
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(Snapshot(env.Path(QStringLiteral("data"))), before);
}

TEST_F(UpdateStepsTest, WithAKeyOnlyASignedReleaseThatNamesThisOfferIsInstalled) {
    const QString zip = address("/child.zip");
    const FileDigest digest = DigestFile(good);
    QByteArray otherBytes = ReadAll(good);
    // Flipping one bit keeps the size but changes the digest, so only the SHA-256 check can catch
    // it.
    otherBytes[10] = char(otherBytes[10] ^ 1);
    const QString other = env.WriteFile(QStringLiteral("other.zip"), otherBytes);
    const SigningKeys stranger = GenerateSigningKeys();
    Json foreign = recordOf("child", 2, good, zip);
    // The statement stays as the project key signed it, but the signature is the stranger's over
    // the same statement.
    foreign["signature"] =
        ReleaseToJson(SignRelease(ReleaseFromJson(foreign).Statement, stranger.SecretKey))["signature"];
    Json editedVersion = recordOf("child", 2, good, zip);
    // The version is changed after signing, so the signature no longer covers the record.
    editedVersion["version"] = 5;
    Json editedDigest = recordOf("child", 2, other, zip);
    // Signed for the other file's digest and then given the good file's digest, so the digest
    // would match the download while the signature does not.
    editedDigest["sha256"] = digest.Sha256.toHex().toStdString();
    Json malformed = recordOf("child", 2, good, zip);
    malformed["sha256"] = "abc";
    // A statement signed for the family "any" under linux alone must match an x86 host.
    const Json everyFamily = {{"version", 2},
                              {"linux", zip.toStdString()},
                              {"release", {{"linux", recordOf("child", 2, good, zip, "any")}}}};
    // A bare signature of the payload under "signature", with no release statement, must be
    // refused with a hint to sign a release statement.
    const Json oldForm = {
        {"version", 2},
        {"linux", {{"x86", zip.toStdString()}}},
        {"signature", {{"linux", {{"x86", SignFile(good, keys.SecretKey).toBase64().toStdString()}}}}}};
    const std::string refused = "The child update was refused: ";

    struct Case {
        const char* what;
        Json manifest;
        qint64 installed;
        std::string logged; // empty: installed
    };
    // Each case either installs (empty logged) or must log that exact refusal and leave the data
    // tree as it was.
    const std::vector<Case> cases = {
        {"signed for x86", entry(2, zip, recordOf("child", 2, good, zip)), 1, ""},
        {"signed for every family", everyFamily, 1, ""},
        {"no release statement",
         {{"version", 2}, {"linux", zip.toStdString()}},
         1,
         refused + "no release statement for this platform and family"},
        {"the older payload signature", oldForm, 1,
         refused + "signature is of the payload alone, not a release statement; sign with "
                   "tessavinbundle-sign entry"},
        {"malformed", entry(2, zip, malformed), 1, refused + "the release statement is malformed"},
        {"another key", entry(2, zip, foreign), 1,
         refused + "the release statement's signature does not match the project's public key"},
        {"version edited after signing", entry(5, zip, editedVersion), 1,
         refused + "the release statement's signature does not match the project's public key"},
        {"digest edited after signing", entry(2, zip, editedDigest), 1,
         refused + "the release statement's signature does not match the project's public key"},
        {"an older signed release offered as newer", entry(5, zip, recordOf("child", 2, good, zip)), 3,
         refused + "the signed release is version 2, not the offered 5"},
        {"a host release", entry(2, zip, recordOf("parent", 2, good, zip)), 1,
         refused + "the signed release is for the host, not the child"},
        {"another family's release", entry(2, zip, recordOf("child", 2, good, zip, "arm")), 1,
         refused + "the signed release is for the family arm, not x86"},
        {"another platform's release", entry(2, zip, recordOf("child", 2, good, zip, "x86", "macos")), 1,
         refused + "the signed release is for the platform macos, not linux"},
        {"another file name", entry(2, address("/renamed.zip"), recordOf("child", 2, good, zip)), 1,
         refused + "the signed release is the file \"child.zip\", not \"renamed.zip\""},
        {"other bytes of the same size", entry(2, zip, recordOf("child", 2, other, zip)), 1,
         refused + "the download's SHA-256 is not the signed release's"},
        {"fewer bytes than signed",
         entry(2, zip, record("child", 2, QStringLiteral("child.zip"), digest.Size + 10, digest.Sha256)), 1,
         refused + QStringLiteral("the download has %1 bytes, the signed release %2")
                       .arg(digest.Size)
                       .arg(digest.Size + 10)
                       .toStdString()},
        {"signed for another application with the same key",
         entry(2, zip,
               resigned(recordOf("child", 2, good, zip),
                        [](ReleaseStatement& s) { s.App = QStringLiteral("org.example.other"); })),
         1, refused + "the signed release is for the application org.example.other, not org.example.updates"},
        {"expired",
         entry(2, zip,
               resigned(recordOf("child", 2, good, zip),
                        [&](ReleaseStatement& s) { s.Expires = Now.addDays(-1); })),
         1, refused + "the signed release expired at 2030-01-01T03:04:05Z"},
        {"the older form, naming no application and no expiry",
         entry(2, zip,
               resigned(recordOf("child", 2, good, zip),
                        [](ReleaseStatement& s) {
                            s.App.clear();
                            s.Expires = {};
                        })),
         1, refused + "the release statement names no application and no expiry"},
        {"more bytes than signed, without end",
         entry(2, address("/endless.zip"),
               record("child", 2, QStringLiteral("endless.zip"), 100000, digest.Sha256)),
         1, "The child update's download failed: the body is larger than its limit of 100000 bytes"},
    };
    // Every case below runs with the project key set.
    context.PublicKey = key();
    for (const Case& c : cases) {
        resetChild();
        offer(c.manifest);
        context.InstalledVersion = c.installed;
        const auto before = Snapshot(env.Path(QStringLiteral("data")));
        UpdateLog log;
        // A fresh log per case, so a line matched here cannot come from an earlier case.
        const bool installed = ApplicationUpdateIfNeeded(context, {}, {});
        EXPECT_EQ(installed, c.logged.empty()) << c.what;
        EXPECT_EQ(childUpdated(), c.logged.empty()) << c.what;
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.Has(QString::fromStdString(c.logged)))
                << c.what << ":\n"
                << log.Lines().join(QLatin1Char('\n')).toStdString();
            EXPECT_EQ(Snapshot(env.Path(QStringLiteral("data"))), before) << c.what;
        }
        // With a key set, the unsigned-install warning must never appear, whether the case
        // installs or is refused.
        EXPECT_FALSE(log.Has(QStringLiteral("not signed"))) << c.what;
        // The payload file is gone whether the case installed or was refused.
        EXPECT_FALSE(QFileInfo::exists(PayloadFileOf(app))) << c.what;
    }
    // The endless body was cut off while it streamed.
    EXPECT_LT(endlessSent.load(), EndlessBytes / 2);
}

TEST_F(UpdateStepsTest, WithoutAKeyTheProjectsLimitAndTheFreeSpaceBoundADownload) {
    offer({{"version", 2}, {"linux", at("/endless.zip")}});
    // 256 * 1024 = 262144, the number the log line must name.
    context.UnsignedLimit = 256 * 1024;
    UpdateLog log;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(log.Has(QStringLiteral(
        "The child update's download failed: the body is larger than its limit of 262144 bytes")));
    // Restores the default limit so that only the free space can bound the next attempt.
    context.UnsignedLimit = UpdateContext().UnsignedLimit;
    // 128 * 1024 = 131072 free bytes, which becomes the limit even though the unsigned limit is
    // larger.
    context.Limits.FreeBytes = 128 * 1024;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(log.Has(QStringLiteral(
        "The child update's download failed: the body is larger than its limit of 131072 bytes")));
    EXPECT_FALSE(QFileInfo::exists(PayloadFileOf(app)));
    EXPECT_LT(endlessSent.load(), EndlessBytes / 2);
}

TEST_F(UpdateStepsTest, ATopLevelManifestOffersTheChildButNeverMakesTheHostOpenItsArchive) {
    // The top level serves the host too; its archive is no installer, so the host refuses it with
    // one line, before any download, and the window stays. The child is updated as before.
    // An application that never set its build number compares with 0.
    context.HostBuildNumber = 0;
    offer({{"version", 2}, {"linux", at("/child.zip")}});
    UpdateLog log;
    // The top-level address ends in .zip, which is no installer package, so the host step returns
    // nothing.
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    // The refusal happens before the download, so the server never sees the request.
    EXPECT_EQ(server.Requests("/child.zip"), 0);
    EXPECT_EQ(
        log.Lines(),
        QStringList{
            QStringLiteral("The host update from %1 was refused: only installer packages (%2) are downloaded")
                .arg(address("/child.zip"), Platform::InstallerPackageTypes().join(QLatin1String(", ")))});
    // The same manifest still updates the child.
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(childUpdated());
}

TEST_F(UpdateStepsTest, OnlyTheInstallerTypesOfThePlatformOrTheProjectAreDownloadedForTheHost) {
    struct Case {
        const char* path;
        QStringList types;
        bool downloads;
    };
    // With no project types only the platform's own installer types count, so an AppImage or a
    // file without an extension is refused until the project names its type.
    std::vector<Case> cases = {
        {"/host.AppImage", {}, false},
        {"/host", {}, false},
        {"/host.AppImage", {QStringLiteral("AppImage")}, true},
        {"/host.deb", {QStringLiteral("rpm")}, false},
        {"/host.rpm", {QStringLiteral("rpm")}, true},
    };
    // A .deb is expected to download only where the platform itself lists deb as an installer
    // type.
    if (Platform::InstallerPackageTypes().contains(QLatin1String("deb")))
        cases.push_back({"/host.deb", {}, true});
    for (const Case& c : cases) {
        offer({{"parent", {{"version", 5}, {"linux", at(c.path)}}}});
        context.HostUpdateTypes = c.types;
        const int before = server.Requests(c.path);
        // Version 5 is above the host build 4, so only the type decides.
        const auto file = SelfUpdateIfNeeded(context, {}, {});
        EXPECT_EQ(file.has_value(), c.downloads) << c.path;
        EXPECT_EQ(server.Requests(c.path) - before, c.downloads ? 1 : 0) << c.path;
        if (file) {
            EXPECT_EQ(ReadAll(*file), ReadAll(host)) << c.path;
        }
    }
}

TEST_F(UpdateStepsTest, ANewerHostIsDownloadedIntoTheHostsOwnFolderNeverTheChilds) {
    const auto childBefore = Snapshot(app);
    // The query string is dropped from the file name, which comes out as update-5.deb.
    offer({{"parent", {{"version", 5}, {"linux", {{"x86", at("/host.deb?x=1")}}}}}});
    UpdateLog log;
    const auto file = SelfUpdateIfNeeded(context, {}, {});
    ASSERT_TRUE(file);
    // The file goes to the host's own update folder, named for the offered version and the
    // package's extension.
    EXPECT_EQ(*file, QDir(HostUpdateFolderOf(app)).filePath(QStringLiteral("update-5.deb")));
    EXPECT_EQ(ReadAll(*file), ReadAll(host));
    // Exactly one file is left there: no partial download stays beside it.
    EXPECT_EQ(QDir(HostUpdateFolderOf(app)).entryList(QDir::Files),
              QStringList{QStringLiteral("update-5.deb")});
    EXPECT_EQ(Snapshot(app), childBefore);
    // Without a key the host update is taken, but the log says it was unchecked.
    EXPECT_TRUE(log.Has(QStringLiteral("The host version 5 is not signed (the project has no update key); it "
                                       "is handed to the desktop unchecked")));

    // With a key: the host's own signed release, and nothing else, is taken.
    context.PublicKey = key();
    const QString deb = address("/host.deb");
    offer({{"parent", entry(6, deb, recordOf("parent", 6, host, deb))}});
    const auto signedFile = SelfUpdateIfNeeded(context, {}, {});
    ASSERT_TRUE(signedFile);
    EXPECT_EQ(ReadAll(*signedFile), ReadAll(host));
    // The child's signed release of the same bytes does not make a host update.
    offer({{"parent", entry(7, deb, recordOf("child", 7, host, deb))}});
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    EXPECT_TRUE(log.Has(
        QStringLiteral("The host update was refused: the signed release is for the child, not the host")));
}

TEST_F(UpdateStepsTest, AFailedHostDownloadLeavesTheChildsFilesOfTheSameNameAlone) {
    // Files of the child that a careless host update could take for its own.
    for (const char* name : {"update.deb", "update.py", "update-5.deb", "update-5.deb.partial"})
        env.WriteFile(QStringLiteral("data/application/") + QString::fromLatin1(name), "the child's");
    const auto before = Snapshot(app);
    const QString deb = address("/host.deb");
    const FileDigest digest = DigestFile(host);
    QByteArray wrongDigest = digest.Sha256;
    // Flips one bit of the first digest byte, so the signed digest cannot match the download.
    wrongDigest[0] = char(wrongDigest[0] ^ 1);
    struct Case {
        const char* what;
        Json parent;
        std::optional<QString> key;
    };
    const std::vector<Case> cases = {
        {"not found", {{"version", 5}, {"linux", at("/nothing-here.deb")}}, {}},
        {"an error answer", {{"version", 5}, {"linux", at("/error.deb")}}, {}},
        {"unsigned, without end", {{"version", 5}, {"linux", at("/endless.deb")}}, {}},
        {"not the signed bytes",
         entry(5, deb, record("parent", 5, QStringLiteral("host.deb"), digest.Size, wrongDigest)), key()},
        {"no release statement", {{"version", 5}, {"linux", deb.toStdString()}}, key()},
    };
    // Bounds the unsigned endless download so that case ends with a failure.
    context.UnsignedLimit = 512 * 1024;
    for (const Case& c : cases) {
        offer({{"parent", c.parent}});
        // Cases without a key run unsigned; cases with one demand a matching statement.
        context.PublicKey = c.key;
        EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt) << c.what;
        EXPECT_EQ(Snapshot(app), before) << c.what;
        // Failed downloads leave no file, partial or finished, in the host's update folder.
        EXPECT_TRUE(QDir(HostUpdateFolderOf(app)).entryList(QDir::Files).isEmpty()) << c.what;
    }
}

TEST_F(UpdateStepsTest, LeftoversOfEarlierHostUpdatesGoOnceTheHostHasReachedThem) {
    const QString folder = HostUpdateFolderOf(app);
    for (const char* name :
         {"update-3.deb", "update-4.rpm", "update-9.deb", "update-9.deb.partial", "notes.txt"})
        env.WriteFile(QStringLiteral("data/application.host-update/") + QString::fromLatin1(name), "old");
    offer({{"parent", {{"version", 4}, {"linux", at("/host.deb")}}}});
    // Version 4 is not above build 4, so nothing is fetched, yet old files are swept.
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    // An unfinished download goes; a finished one stays until the host is that new (the
    // desktop's installer may still be reading it); what the step never writes stays.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              QStringList({QStringLiteral("notes.txt"), QStringLiteral("update-9.deb")}));
    // A new release supersedes the finished ones of others.
    offer({{"parent", {{"version", 10}, {"linux", at("/host.deb")}}}});
    // Version 10 is fetched; the finished update-9.deb it supersedes goes, and notes.txt still
    // stays.
    ASSERT_TRUE(SelfUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              QStringList({QStringLiteral("notes.txt"), QStringLiteral("update-10.deb")}));
}

TEST_F(UpdateStepsTest, WithoutAKeyPlainHttpIsTakenOnlyFromTheLoopbackAddress) {
    // A plain-http address that is not on the loopback; the refusal comes before any connection.
    const QString farManifest = QStringLiteral("http://203.0.113.9/version.json");
    const QString farZip = QStringLiteral("http://203.0.113.9/child.zip");
    UpdateLog log;
    // Refused before anything is fetched: the manifest's address, then a payload's.
    context.ManifestURL = farManifest;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(
        log.Has(QStringLiteral("The child update was refused: the manifest: the address %1 is plain http:// "
                               "and the project has no update key (accepted only on the loopback address, "
                               "or with AllowUnsignedHttpUpdates)")
                    .arg(farManifest)));
    context.ManifestURL = address("/version.json");
    // The manifest is local but the payload is not, so the payload address is refused.
    offer({{"version", 2}, {"linux", farZip.toStdString()}});
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(
        log.Has(QStringLiteral("The child update was refused: the address %1 is plain http://").arg(farZip)));
    offer({{"parent", {{"version", 5}, {"linux", "http://203.0.113.9/host.deb"}}}});
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    EXPECT_TRUE(log.Has(
        QStringLiteral("The host update was refused: the address http://203.0.113.9/host.deb is plain")));
    offer({{"version", 2}, {"linux", "file:///etc/hostname"}});
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(log.Has(QStringLiteral("the address file:///etc/hostname is neither https:// nor http://")));
    EXPECT_FALSE(childUpdated());

    // The loopback address by any of its names is the local update server.
    context.ManifestURL = QStringLiteral("http://localhost:%1/version.json").arg(server.Port);
    offer({{"version", 2},
           {"linux", QStringLiteral("http://localhost:%1/child.zip").arg(server.Port).toStdString()}});
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(childUpdated());
}

TEST_F(UpdateStepsTest, PlainHttpOffTheLoopbackAddressIsTakenWithAKeyOrWhenTheProjectSaysSo) {
    QString outside;
    // The last non-loopback IPv4 address found is used; the test is skipped when there is none.
    for (const QHostAddress& candidate : QNetworkInterface::allAddresses())
        if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback())
            outside = candidate.toString();
    if (outside.isEmpty())
        GTEST_SKIP() << "this machine has no address beside the loopback one";
    UpdateServer far;
    serveRoutes(far);
    // Listening on every interface lets the outside address reach this server.
    far.Start("0.0.0.0");
    const QString base = QStringLiteral("http://%1:%2").arg(outside).arg(far.Port);
    const QString zip = base + QStringLiteral("/child.zip");
    context.ManifestURL = base + QStringLiteral("/version.json");

    offer({{"version", 2}, {"linux", zip.toStdString()}});
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    // Refused before even asking for the manifest.
    EXPECT_EQ(far.Requests("/version.json"), 0);
    // The project's explicit allowance lets unsigned plain http through.
    context.AllowUnsignedHttp = true;
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(childUpdated());

    // A signed release needs no trust in the line.
    resetChild();
    context.AllowUnsignedHttp = false;
    // With a key, a signed statement is enough over plain http without the allowance.
    context.PublicKey = key();
    offer(entry(2, zip, recordOf("child", 2, good, zip)));
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(childUpdated());
}

TEST_F(UpdateStepsTest, AMissingFolderIsCreatedAndAnUnknownOneIsAnError) {
    context.ApplicationFolder = env.Path(QStringLiteral("fresh")) + QStringLiteral("/application");
    // No manifest address, so the step ends without fetching, but only after it has made the
    // folder.
    context.ManifestURL.clear();
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(QFileInfo(context.ApplicationFolder).isDir());
    // An empty folder path is not created; the host step throws instead.
    context.ApplicationFolder.clear();
    try {
        SelfUpdateIfNeeded(context, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "Unable to locate user path.");
    }
}

TEST_F(UpdateStepsTest, TheOlderFormOfStatementIsTakenOnlyWhereTheProjectAllowsIt) {
    const QString zip = address("/child.zip");
    const Json legacy = resigned(recordOf("child", 2, good, zip), [](ReleaseStatement& s) {
        s.App.clear();
        s.Expires = {};
    });
    context.PublicKey = key();
    offer(entry(2, zip, legacy));
    UpdateLog log;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    // Refused before the download, so no payload request was made.
    EXPECT_EQ(server.Requests("/child.zip"), 0);
    context.AllowLegacyStatements = true;
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(childUpdated());
    // Allowed, it is still held to everything else it names.
    resetChild();
    // The legacy statement names version 2, so an offer of 3 is still refused.
    offer(entry(3, zip, legacy));
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(
        log.Has(QStringLiteral("The child update was refused: the signed release is version 2, not the "
                               "offered 3")));
}

// A manifest served unchanged for ever hides newer releases behind "nothing newer". A keyed
// host reads the statement of what it does not take as well, so that shows once it expires.
TEST_F(UpdateStepsTest, AnExpiredStatementIsLoggedEvenWhenNothingNewerIsOffered) {
    const QString zip = address("/child.zip");
    const QString deb = address("/host.deb");
    context.PublicKey = key();
    // Installed child 2 and host build 4 equal the offered versions, so nothing newer is offered
    // in either role.
    context.InstalledVersion = 2;
    const Json fresh = {{"child", entry(2, zip, recordOf("child", 2, good, zip))},
                        {"parent", entry(4, deb, recordOf("parent", 4, host, deb))}};
    offer(fresh);
    {
        UpdateLog log;
        EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
        EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
        // While the statements are valid, a keyed host that takes nothing logs nothing.
        EXPECT_TRUE(log.Lines().isEmpty()) << log.Lines().join(QLatin1Char('\n')).toStdString();
    }
    // Forty days on, the same manifest.
    context.Now = Now.addDays(40);
    UpdateLog log;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt);
    for (const char* role : {"child", "host"})
        EXPECT_TRUE(log.Has(QStringLiteral("The %1 update was refused: the signed release expired at "
                                           "2030-02-01T03:04:05Z")
                                .arg(QLatin1String(role))))
            << role << ":\n"
            << log.Lines().join(QLatin1Char('\n')).toStdString();
    // Expiry is reported from the manifest alone; neither payload is requested.
    EXPECT_EQ(server.Requests("/child.zip") + server.Requests("/host.deb"), 0);
    // Without a key nothing is signed, so nothing of this is asked.
    context.PublicKey.reset();
    UpdateLog unkeyed;
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(unkeyed.Lines().isEmpty()) << unkeyed.Lines().join(QLatin1Char('\n')).toStdString();
}

// An older child folder (restored from a backup) lowers the installed version, not the floor: a
// release at or below the highest version installed before is not installed again.
TEST_F(UpdateStepsTest, AnOfferAtOrBelowTheFloorIsNotInstalledAndAnInstallRaisesIt) {
    const QString zip = address("/child.zip");
    context.PublicKey = key();
    context.InstalledVersion = 1;
    // The floor is above the installed version, so offers of 2 and 3 are refused even though they
    // are newer than 1.
    context.VersionFloor = 3;
    std::vector<qint64> raised;
    // Records each version the step reports as installed, which is how the floor is raised.
    context.ChildInstalled = [&](qint64 version) { raised.push_back(version); };
    UpdateLog log;
    for (qint64 version : {2, 3}) {
        offer(entry(version, zip, recordOf("child", version, good, zip)));
        EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {})) << version;
        EXPECT_TRUE(log.Has(QStringLiteral("The child update was refused: version %1 is not above version 3, "
                                           "installed here before")
                                .arg(version)))
            << version;
    }
    // The floor refusal comes before any download.
    EXPECT_EQ(server.Requests("/child.zip"), 0);
    EXPECT_FALSE(childUpdated());
    EXPECT_TRUE(raised.empty());
    // Version 4 is above the floor, installs, and reports 4 exactly once.
    offer(entry(4, zip, recordOf("child", 4, good, zip)));
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(raised, std::vector<qint64>{4});
}

// An update key that is given but empty or malformed is an error, never "no key": every update
// is refused before anything is fetched, and the unsigned updates a build without a key takes are
// not taken.
TEST_F(UpdateStepsTest, AnEmptyOrMalformedKeyRefusesEveryUpdate) {
    offer({{"child", {{"version", 2}, {"linux", at("/child.zip")}}},
           {"parent", {{"version", 5}, {"linux", at("/host.deb")}}}});
    // Blank or whitespace keys count as empty; "AAAA" decodes to too few bytes, and a real key
    // without its last 4 characters decodes to 30 bytes instead of 32.
    const std::vector<std::pair<QString, const char*>> keys = {
        {QString(), "the update key is empty"},
        {QStringLiteral("  "), "the update key is empty"},
        {QStringLiteral("AAAA"), "the update key is not the Base64 of an Ed25519 public key"},
        {key().chopped(4), "the update key is not the Base64 of an Ed25519 public key"},
    };
    for (const auto& [given, why] : keys) {
        context.PublicKey = given;
        UpdateLog log;
        EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {})) << given.toStdString();
        EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt) << given.toStdString();
        for (const char* role : {"child", "host"})
            EXPECT_TRUE(log.Has(
                QStringLiteral("The %1 update was refused: %2").arg(QLatin1String(role), QLatin1String(why))))
                << given.toStdString() << ":\n"
                << log.Lines().join(QLatin1Char('\n')).toStdString();
    }
    // Every refusal happened before the manifest was requested.
    EXPECT_EQ(server.Requests("/version.json"), 0);
    EXPECT_FALSE(childUpdated());
    // The same manifest, for a build that chose to run without a key.
    context.PublicKey.reset();
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, {}, {}));
}

// The demo reads its key through UpdateKeyWithOverride: the variable, when set, stands in for
// the built-in key as it is, and only a usable key lets a signed update in.
TEST_F(UpdateStepsTest, AKeyFromTheEnvironmentReplacesTheBuiltInOneAndAnEmptyOneRefusesUpdates) {
    // A variable name of the test's own, so the process environment is not relied on.
    const char* variable = "TESSAVINBUNDLE_TEST_UPDATE_KEY";
    const QString builtIn = QString::fromLatin1(GenerateSigningKeys().PublicKey.toBase64());
    const QString zip = address("/child.zip");
    const Json unsignedOffer = {{"version", 2}, {"linux", zip.toStdString()}};
    const Json signedOffer = entry(2, zip, recordOf("child", 2, good, zip));
    struct Case {
        const char* what;
        std::optional<QByteArray> value; // nothing: unset
        std::optional<QString> key;
        const char* warning; // empty: none
    };
    // The value is taken as it is: unset keeps the built-in key, empty or malformed replaces it
    // and warns, and a real key replaces it silently.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, builtIn, ""},
        {"empty", QByteArray(), QString(),
         "TESSAVINBUNDLE_TEST_UPDATE_KEY is set, but the update key is empty"},
        {"malformed", QByteArray("not-a-key"), QStringLiteral("not-a-key"),
         "TESSAVINBUNDLE_TEST_UPDATE_KEY is set, but the update key is not the Base64 of an Ed25519 public "
         "key"},
        {"a developer's key", key().toLatin1(), key(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.value)
            qputenv(variable, *c.value);
        else
            qunsetenv(variable);
        UpdateLog log;
        const std::optional<QString> read = UpdateKeyWithOverride(builtIn, variable);
        // Unset right after reading, so the variable does not leak into later cases or tests.
        qunsetenv(variable);
        EXPECT_EQ(read, c.key);
        // A case with an empty warning expects no warning line, so the check asks that the log
        // does not contain it.
        EXPECT_EQ(log.Has(QString::fromLatin1(c.warning)), *c.warning != 0)
            << log.Lines().join('\n').toStdString();
        context.PublicKey = read;
        // Unsigned payloads never; the developer's signed release only under the developer's key.
        for (const auto& [manifestOffer, signedOne] :
             {std::pair{unsignedOffer, false}, std::pair{signedOffer, true}}) {
            resetChild();
            offer(manifestOffer);
            // Only the signed offer under the developer's own key installs: the built-in key
            // signed nothing here, and the unsigned offer is refused under every key.
            EXPECT_EQ(ApplicationUpdateIfNeeded(context, {}, {}), signedOne && read == key())
                << (signedOne ? "signed" : "unsigned");
        }
    }
    // With no built-in key and the variable unset, there is still no key.
    EXPECT_EQ(UpdateKeyWithOverride(std::nullopt, variable), std::nullopt);
}

} // namespace
