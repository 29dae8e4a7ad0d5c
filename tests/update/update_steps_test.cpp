#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "core/errors.h"
#include "core/json.h"
#include "support/temp_environment.h"
#include "update/signature.h"
#include "update/update_steps.h"
#include "update/updater.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class UpdateStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = env.Path(QStringLiteral("data/application"));
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
        env.WriteFile(QStringLiteral("data/application/notes.db"), "the child's own data");
        host = env.WriteFile(QStringLiteral("host.deb"), QByteArray(200 * 1024, 'h'));
        server.ServeFile("/child.zip", FixturePath(QStringLiteral("good.zip")));
        server.ServeFile("/host.deb", host);
        server.ServeFile("/error.zip", FixturePath(QStringLiteral("good.zip")), 500);
        server.ServeFile("/escape.zip", FixturePath(QStringLiteral("dotdot.zip")));
        server.Http->Get("/version.json", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest, "application/json");
        });
        server.Start();
        context.ManifestURL = server.Url(QStringLiteral("/version.json"));
        context.ApplicationFolder = app;
        context.InstalledVersion = 1;
        context.HostBuildNumber = 4;
        context.PlatformKey = QStringLiteral("linux");
        context.FamilyKey = QStringLiteral("x86");
    }
    QString address(const char* path) { return server.Url(QString::fromLatin1(path)); }
    void offer(const Json& json) { manifest = json.dump(); }
    bool childUpdated() {
        return ReadAll(app + QStringLiteral("/application.json")) == QByteArray("{\"version\": 2}\n");
    }
    QString sign(const QString& file) {
        return QString::fromLatin1(SignFile(file, keys.SecretKey).toBase64());
    }

    TempEnvironment env;
    UpdateServer server;
    std::string manifest;
    QString app, host;
    UpdateContext context;
    SigningKeys keys = GenerateSigningKeys();
};

TEST_F(UpdateStepsTest, ANewerChildIsInstalledAndTheChildsOwnDataStays) {
    offer({{"version", 2}, {"linux", address("/child.zip").toStdString()}});
    std::vector<double> seen;
    EXPECT_TRUE(ApplicationUpdateIfNeeded(context, [&](double percent) { seen.push_back(percent); }, {}));
    EXPECT_TRUE(childUpdated());
    EXPECT_EQ(ReadAll(app + QStringLiteral("/notes.db")), QByteArray("the child's own data"));
    EXPECT_FALSE(QFileInfo::exists(PayloadFileOf(app)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
}

TEST_F(UpdateStepsTest, TheOfferDecidesWhetherAnythingIsDownloaded) {
    const std::string zip = address("/child.zip").toStdString();
    struct Case {
        const char* what;
        std::string manifest;
        qint64 installed;
        bool downloads;
    };
    const std::vector<Case> cases = {
        {"equal version", Json{{"version", 1}, {"linux", zip}}.dump(), 1, false},
        {"older version", Json{{"version", 1}, {"linux", zip}}.dump(), 3, false},
        {"only the other family", Json{{"version", 2}, {"linux", {{"arm", zip}}}}.dump(), 1, false},
        {"only another platform", Json{{"version", 2}, {"macos", zip}}.dump(), 1, false},
        {"not JSON", "<html>maintenance</html>", 1, false},
        {"child not an object", Json{{"child", "x"}, {"version", 2}, {"linux", zip}}.dump(), 1, false},
        {"empty body", "", 1, false},
        {"version as text", Json{{"version", "2"}, {"linux", zip}}.dump(), 1, true},
        {"no installed version", Json{{"version", 1}, {"linux", {{"x86", zip}}}}.dump(), 0, true},
        {"child entry", Json{{"child", {{"version", 2}, {"linux", zip}}}, {"version", 0}}.dump(), 1, true},
    };
    for (const Case& c : cases) {
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
        manifest = c.manifest;
        context.InstalledVersion = c.installed;
        const int before = server.Requests("/child.zip");
        EXPECT_EQ(ApplicationUpdateIfNeeded(context, {}, {}), c.downloads) << c.what;
        EXPECT_EQ(server.Requests("/child.zip") - before, c.downloads ? 1 : 0) << c.what;
        EXPECT_EQ(childUpdated(), c.downloads) << c.what;
    }
}

TEST_F(UpdateStepsTest, AFailedOrRefusedChildUpdateLeavesTheInstalledChildAsItWas) {
    UpdateLog log;
    const auto before = Snapshot(env.Path(QStringLiteral("data")));
    for (const char* path : {"/error.zip", "/escape.zip", "/nothing-here.zip"}) {
        offer({{"version", 2}, {"linux", address(path).toStdString()}});
        EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {})) << path;
        EXPECT_EQ(Snapshot(env.Path(QStringLiteral("data"))), before) << path;
    }
    EXPECT_TRUE(log.Has(QStringLiteral("the server answered with status 500")));
    EXPECT_TRUE(log.Has(QStringLiteral("entry \"../x\": the name contains \"..\"")));
    // Without an update address, or with an unreachable one, nothing happens at all.
    context.ManifestURL.clear();
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    context.ManifestURL = QStringLiteral("http://127.0.0.1:1/version.json");
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_EQ(Snapshot(env.Path(QStringLiteral("data"))), before);
}

TEST_F(UpdateStepsTest, WithAProjectKeyOnlyAPayloadSignedWithItIsInstalled) {
    const std::string zip = address("/child.zip").toStdString();
    const QString good = sign(FixturePath(QStringLiteral("good.zip")));
    const SigningKeys stranger = GenerateSigningKeys();
    const QString foreign =
        QString::fromLatin1(SignFile(FixturePath(QStringLiteral("good.zip")), stranger.SecretKey).toBase64());
    const QString key = QString::fromLatin1(keys.PublicKey.toBase64());
    struct Case {
        const char* what;
        QString key;
        Json signature;
        bool installs;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"valid", key, {{"linux", {{"x86", good.toStdString()}}}}, true, ""},
        {"valid for every family", key, {{"linux", good.toStdString()}}, true, ""},
        {"missing", key, nullptr, false, "no signature for this platform"},
        {"only for another platform",
         key,
         {{"macos", good.toStdString()}},
         false,
         "no signature for this platform"},
        {"not Base64", key, {{"linux", "%%%"}}, false, "signature is not valid Base64"},
        {"another key",
         key,
         {{"linux", foreign.toStdString()}},
         false,
         "signature does not match the project's public key"},
        {"another payload",
         key,
         {{"linux", sign(host).toStdString()}},
         false,
         "signature does not match the project's public key"},
        {"no key: unsigned accepted", QString(), nullptr, true, ""},
    };
    for (const Case& c : cases) {
        env.WriteFile(QStringLiteral("data/application/application.json"), R"({"version": 1})");
        Json offered = {{"version", 2}, {"linux", zip}};
        if (!c.signature.is_null())
            offered["signature"] = c.signature;
        offer(offered);
        context.PublicKey = c.key;
        UpdateLog log;
        EXPECT_EQ(ApplicationUpdateIfNeeded(context, {}, {}), c.installs) << c.what;
        EXPECT_EQ(childUpdated(), c.installs) << c.what;
        if (*c.logged)
            EXPECT_TRUE(
                log.Has(QStringLiteral("The child update was refused: ") + QString::fromLatin1(c.logged)))
                << c.what << ": " << log.Lines().join(QLatin1Char('\n')).toStdString();
        EXPECT_FALSE(QFileInfo::exists(PayloadFileOf(app))) << c.what;
    }
}

TEST_F(UpdateStepsTest, ANewerHostIsDownloadedAndHandedToTheOpener) {
    offer({{"parent", {{"version", 5}, {"linux", {{"x86", address("/host.deb?x=1").toStdString()}}}}}});
    const auto file = SelfUpdateIfNeeded(context, {}, {});
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, QDir(app).filePath(QStringLiteral("update.deb")));
    EXPECT_EQ(ReadAll(*file), ReadAll(host));

    QStringList opened;
    EXPECT_TRUE(OpenHostUpdate(*file, [&](const QString& path) {
        opened << path;
        return true;
    }));
    EXPECT_EQ(opened, QStringList{*file});
    // An opener that fails, or throws, means the window stays.
    EXPECT_FALSE(OpenHostUpdate(*file, [](const QString&) { return false; }));
    EXPECT_FALSE(
        OpenHostUpdate(*file, [](const QString&) -> bool { throw std::runtime_error("no handler"); }));
}

TEST_F(UpdateStepsTest, TheHostIsLeftAloneWhenItIsCurrentOrTheOfferIsUnusable) {
    struct Case {
        const char* what;
        Json manifest;
        QString key;
    };
    const std::string deb = address("/host.deb").toStdString();
    const std::vector<Case> cases = {
        {"same build", {{"parent", {{"version", 4}, {"linux", deb}}}}, {}},
        {"no extension", {{"parent", {{"version", 5}, {"linux", address("/update").toStdString()}}}}, {}},
        {"unsigned with a key",
         {{"parent", {{"version", 5}, {"linux", deb}}}},
         QString::fromLatin1(keys.PublicKey.toBase64())},
        {"an error answer",
         {{"parent", {{"version", 5}, {"linux", address("/error.zip").toStdString()}}}},
         {}},
    };
    for (const Case& c : cases) {
        offer(c.manifest);
        context.PublicKey = c.key;
        EXPECT_EQ(SelfUpdateIfNeeded(context, {}, {}), std::nullopt) << c.what;
        EXPECT_EQ(QDir(app).entryList(QDir::Files),
                  QStringList({QStringLiteral("application.json"), QStringLiteral("notes.db")}))
            << c.what;
    }
    EXPECT_EQ(server.Requests("/host.deb"), 0);
    // A signed one is taken.
    offer(
        {{"parent", {{"version", 5}, {"linux", deb}, {"signature", {{"linux", sign(host).toStdString()}}}}}});
    EXPECT_TRUE(SelfUpdateIfNeeded(context, {}, {}));
}

TEST_F(UpdateStepsTest, AMissingFolderIsCreatedAndAnUnknownOneIsAnError) {
    context.ApplicationFolder = env.Path(QStringLiteral("fresh")) + QStringLiteral("/application");
    context.ManifestURL.clear();
    EXPECT_FALSE(ApplicationUpdateIfNeeded(context, {}, {}));
    EXPECT_TRUE(QFileInfo(context.ApplicationFolder).isDir());
    context.ApplicationFolder.clear();
    try {
        SelfUpdateIfNeeded(context, {}, {});
        ADD_FAILURE() << "no error";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "Unable to locate user path.");
    }
}

} // namespace
