/*
 * Drives LoadApplicationConfig through a table of cases. Each case lays out the application folder
 * under a temporary home in one of four ways, then loads into an optional configuration that may
 * already hold an earlier result. Each case states whether the load throws a BundleError and with
 * what message, what the optional holds afterwards, and what InstalledVersion reads from it. Two
 * separate tests pass an empty folder path and ask InstalledVersion about a configuration that was
 * never loaded.
 */
#include "bundle/app_config.h"

#include <optional>
#include <string>

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/temp_environment.h"

using TessavinBundle::BundleError;
using TessavinBundle::InstalledVersion;
using TessavinBundle::Json;
using TessavinBundle::LoadApplicationConfig;
using TessavinBundle::Testing::TempEnvironment;

namespace {

// Message that every malformed-content case expects; each case using it also expects the earlier
// configuration to survive.
const char* const Malformed = "Malformed application configuration data detected.";

// How a case prepares the folder: File writes application.json with the case's text, Missing
// creates only the folder, Directory puts a folder where application.json belongs, and NoFolder
// creates nothing.
enum class Content { File, Missing, Directory, NoFolder };

struct ConfigCase {
    const char* name;
    Content kind;
    const char* text;             // content of application.json when kind is File
    std::optional<Json> earlier;  // what an earlier load left
    const char* error;            // expected message, or nullptr
    std::optional<Json> expected; // the configuration afterwards
    // What InstalledVersion must report afterwards; 0 where no configuration is held or its
    // version is absent or not a number, as in VersionThatIsNoNumber.
    qint64 version;
};

// Lets gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

// Result an earlier load is taken to have left; its version 3 is what InstalledVersion reports in
// every case that keeps it.
const Json Earlier = Json::parse(R"~({"version": 3, "name": "earlier"})~");

class ApplicationConfig : public ::testing::TestWithParam<ConfigCase> {
protected:
    // A fresh temporary environment per case, so no application folder is left from the case
    // before.
    TempEnvironment env;
};

} // namespace

TEST_P(ApplicationConfig, Loads) {
    const ConfigCase& c = GetParam();
    // The path is only built here, not created: the NoFolder case asserts that it still does not
    // exist, so only the switch below decides what is on disk.
    QString folder = env.Path(QStringLiteral("home/.local/share/com.example.test/application"));
    const QString file = QDir(folder).filePath(QStringLiteral("application.json"));
    switch (c.kind) {
    case Content::File:
        // The same folder as above, given relative to the environment root; WriteFile creates the
        // folder along with the file.
        env.WriteFile(QStringLiteral("home/.local/share/com.example.test/application/application.json"),
                      c.text);
        break;
    case Content::Missing:
        QDir().mkpath(folder);
        break;
    case Content::Directory:
        // Exists but cannot be read as a file: the input/output failure path.
        ASSERT_TRUE(QDir().mkpath(file));
        break;
    case Content::NoFolder:
        // The child's files have not been copied yet.
        ASSERT_FALSE(QFileInfo::exists(folder));
        break;
    }

    // Starts from the case's earlier result so the test can see whether a failing load leaves it
    // in place.
    std::optional<Json> config = c.earlier;
    if (c.error) {
        try {
            LoadApplicationConfig(folder, config);
            // Reached only if the load returned normally, which an error case must not do.
            FAIL() << "no error raised";
        } catch (const BundleError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    } else {
        EXPECT_NO_THROW(LoadApplicationConfig(folder, config));
    }
    // Checked on both paths: after an error the optional must still hold what it held before, e.g.
    // Earlier for NotJsonKeepsEarlier, and nullopt for NotJsonWithoutEarlier.
    EXPECT_EQ(config, c.expected);
    EXPECT_EQ(InstalledVersion(config), c.version);
}

// In this table, a missing file keeps an earlier result and otherwise yields an empty object. A
// missing folder or an unreadable file yields an empty object without error; for the unreadable
// file this happens even over an earlier result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplicationConfig,
    ::testing::Values(
        ConfigCase{"EmptyObject", Content::File, "{}", std::nullopt, nullptr, Json::object(), 0},
        ConfigCase{"NoVersion", Content::File, R"~({"name": "child"})~", Earlier, nullptr,
                   Json::parse(R"~({"name": "child"})~"), 0},
        ConfigCase{"Version", Content::File, R"~({"version": 7, "other": [1, 2]})~", std::nullopt, nullptr,
                   Json::parse(R"~({"version": 7, "other": [1, 2]})~"), 7},
        // Numbers given as text or with a fraction are read as the platform reads them.
        ConfigCase{"VersionAsText", Content::File, R"~({"version": "2"})~", std::nullopt, nullptr,
                   Json::parse(R"~({"version": "2"})~"), 2},
        ConfigCase{"VersionWithFraction", Content::File, R"~({"version": 2.0})~", std::nullopt, nullptr,
                   Json::parse(R"~({"version": 2.0})~"), 2},
        ConfigCase{"VersionThatIsNoNumber", Content::File, R"~({"version": {"major": 2}})~", std::nullopt,
                   nullptr, Json::parse(R"~({"version": {"major": 2}})~"), 0},
        ConfigCase{"NotJsonKeepsEarlier", Content::File, "version = 7", Earlier, Malformed, Earlier, 3},
        ConfigCase{"TruncatedKeepsEarlier", Content::File, R"({"version": 7)", Earlier, Malformed, Earlier,
                   3},
        ConfigCase{"EmptyFileKeepsEarlier", Content::File, "", Earlier, Malformed, Earlier, 3},
        ConfigCase{"TopLevelArrayKeepsEarlier", Content::File, "[1, 2]", Earlier, Malformed, Earlier, 3},
        ConfigCase{"NotJsonWithoutEarlier", Content::File, "<html>", std::nullopt, Malformed, std::nullopt,
                   0},
        ConfigCase{"MissingKeepsEarlier", Content::Missing, nullptr, Earlier, nullptr, Earlier, 3},
        ConfigCase{"MissingWithoutEarlier", Content::Missing, nullptr, std::nullopt, nullptr, Json::object(),
                   0},
        ConfigCase{"FolderMissing", Content::NoFolder, nullptr, std::nullopt, nullptr, Json::object(), 0},
        ConfigCase{"UnreadableCountsAsEmpty", Content::Directory, nullptr, Earlier, nullptr, Json::object(),
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty folder path is an error of its own, unlike a missing folder, and it must leave the
// earlier configuration untouched.
TEST(ApplicationConfigPath, NoFolderIsFatal) {
    TempEnvironment env;
    std::optional<Json> config = Earlier;
    try {
        LoadApplicationConfig(QString(), config);
        FAIL() << "no error raised";
    } catch (const BundleError& e) {
        EXPECT_STREQ(e.what(), "Unable to locate user path.");
    }
    EXPECT_EQ(config, Earlier);
}

TEST(ApplicationConfigVersion, NeverLoadedCountsAsZero) {
    // Remote mode never loads a configuration.
    EXPECT_EQ(InstalledVersion(std::nullopt), 0);
}
