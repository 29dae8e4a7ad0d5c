#include <gtest/gtest.h>

#include <limits>

#include "platform/desktop_open.h"
#include "update/manifest.h"
#include "update/update_steps.h"

using namespace TessavinBundle;

namespace {

TEST(ManifestVersion, IsReadAsA64BitIntegerWhateverTheJsonType) {
    struct Case {
        const char* json;
        qint64 expected;
    };
    const std::vector<Case> cases = {
        {"7", 7},
        {"9007199254740993", 9007199254740993LL}, // beyond a double's exact range
        {"2.0", 2},
        {"2.9", 2},
        {"-3.5", -3},
        {"1e300", std::numeric_limits<qint64>::max()},
        {"18446744073709551615", std::numeric_limits<qint64>::max()},
        {"\"2\"", 2},
        {"\" 12abc\"", 12},
        {"\"abc\"", 0},
        {"\"\"", 0},
        {"true", 0},
        {"null", 0},
        {"[3]", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JsonToInteger(Json::parse(c.json)), c.expected) << c.json;
}

TEST(ManifestEntry, ChoosesTheEntryTheAddressAndTheReleaseByRolePlatformAndFamily) {
    struct Case {
        const char* manifest;
        UpdateRole role;
        const char* family;
        qint64 version;
        const char* address;
        const char* release;   // the record's "file", or "" for none
        const char* signature; // the older form's payload signature
    };
    const std::vector<Case> cases = {
        // Without "child"/"parent" the top level serves both roles.
        {R"({"version": 3, "linux": "https://h/c.zip"})", UpdateRole::Child, "x86", 3, "https://h/c.zip", "",
         ""},
        {R"({"version": 3, "linux": "https://h/c.zip"})", UpdateRole::Parent, "arm", 3, "https://h/c.zip", "",
         ""},
        // A plain text address serves every family.
        {R"({"child": {"version": 4, "linux": "https://h/any.zip"}})", UpdateRole::Child, "arm", 4,
         "https://h/any.zip", "", ""},
        // Keyed by family: only the build's own family counts.
        {R"({"child": {"version": 4, "linux": {"arm": "https://h/arm.zip"}}})", UpdateRole::Child, "x86", 4,
         "", "", ""},
        {R"({"child": {"version": 4, "linux": {"x86": "https://h/x.zip", "arm": "https://h/a.zip"}}})",
         UpdateRole::Child, "x86", 4, "https://h/x.zip", "", ""},
        // Another platform's member is not this one's.
        {R"({"version": 4, "macos": "https://h/mac.zip"})", UpdateRole::Child, "x86", 4, "", "", ""},
        // The role's own entry, not the other's.
        {R"({"child": {"version": 1}, "parent": {"version": 9, "linux": "https://h/h.deb"}})",
         UpdateRole::Parent, "x86", 9, "https://h/h.deb", "", ""},
        // No version: 0. An address that is not text: none.
        {R"({"linux": {"x86": 5}})", UpdateRole::Child, "x86", 0, "", "", ""},
        // Release records mirror the platform member: per family, or one for all.
        {R"({"version": 2, "linux": {"x86": "https://h/x.zip", "arm": "https://h/a.zip"},
             "release": {"linux": {"x86": {"file": "x.zip", "signature": "S"},
                                   "arm": {"file": "a.zip", "signature": "S"}}}})",
         UpdateRole::Child, "arm", 2, "https://h/a.zip", "a.zip", ""},
        {R"({"version": 2, "linux": "https://h/x.zip", "release": {"linux": {"file": "x.zip", "signature": "S"}}})",
         UpdateRole::Child, "arm", 2, "https://h/x.zip", "x.zip", ""},
        {R"({"version": 2, "linux": "https://h/x.zip", "release": {"macos": {"file": "x.zip", "signature": "S"}}})",
         UpdateRole::Child, "x86", 2, "https://h/x.zip", "", ""},
        {R"({"version": 2, "linux": "https://h/x.zip", "release": {"linux": {"arm": {"file": "x.zip", "signature": "S"}}}})",
         UpdateRole::Child, "x86", 2, "https://h/x.zip", "", ""},
        // The older form's payload signature is still read, to say why it is refused.
        {R"({"version": 2, "linux": {"x86": "https://h/x.zip"}, "signature": {"linux": {"x86": "U0lH"}}})",
         UpdateRole::Child, "x86", 2, "https://h/x.zip", "", "U0lH"},
    };
    for (const Case& c : cases) {
        const UpdateEntry entry = ManifestEntry(Json::parse(c.manifest), c.role, QStringLiteral("linux"),
                                                QString::fromLatin1(c.family));
        EXPECT_EQ(entry.Version, c.version) << c.manifest;
        EXPECT_EQ(entry.Address, QString::fromLatin1(c.address)) << c.manifest;
        EXPECT_EQ(entry.Release.is_null() ? std::string() : entry.Release.value("file", std::string("?")),
                  std::string(c.release))
            << c.manifest;
        EXPECT_EQ(entry.Signature, QString::fromLatin1(c.signature)) << c.manifest;
    }
}

TEST(ManifestEntry, RefusesManifestsThatAreNotObjectsOrWhoseEntryIsNotOne) {
    EXPECT_THROW(ParseManifest("not json"), std::invalid_argument);
    EXPECT_THROW(ParseManifest("[1, 2]"), std::invalid_argument);
    EXPECT_THROW(ParseManifest(""), std::invalid_argument);
    EXPECT_THROW(ManifestEntry(Json::parse(R"({"child": "x"})"), UpdateRole::Child, "linux", "x86"),
                 std::invalid_argument);
    // The other role's malformed entry does not matter.
    EXPECT_NO_THROW(ManifestEntry(Json::parse(R"({"child": "x"})"), UpdateRole::Parent, "linux", "x86"));
}

TEST(HostUpdateFileName, IsTheVersionAndTheExtensionOfTheAddresssLastPathSegment) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://h.example/dl/app.deb?x=1", "update-12.deb"},
        {"https://h.example/dl/app.tar.gz", "update-12.gz"},
        {"https://h.example/v1.2/app.AppImage#top", "update-12.AppImage"},
        {"https://h.example/update", ""},      // a dot in the host name is no extension
        {"https://h.example/v1.2/update", ""}, // nor one in an earlier segment
        {"https://h.example/dl/app.", ""},
        {"https://h.example/dl/app.d%2Feb", ""}, // an encoded separator is no extension
        {"https://h.example/", ""},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(HostUpdateFileName(QString::fromLatin1(address), 12), QString::fromLatin1(expected))
            << address;
}

TEST(HostUpdateType, OnlyInstallerPackagesOfThePlatformOrTheProjectsList) {
    // By default the platform's installer packages, in any case, and never an archive.
    const QStringList platform = Platform::InstallerPackageTypes();
    ASSERT_FALSE(platform.isEmpty());
    for (const QString& type : platform) {
        EXPECT_TRUE(IsHostUpdateType(QStringLiteral("update-3.") + type, {})) << type.toStdString();
        EXPECT_TRUE(IsHostUpdateType(QStringLiteral("update-3.") + type.toUpper(), {})) << type.toStdString();
    }
    struct Case {
        const char* file;
        QStringList types;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"update-3.zip", {}, false}, // a child's archive is never handed to the desktop
        {"update-3.AppImage", {}, false}, {"update-3", {}, false},
        {"/a.deb/update-3", {}, false},   {"update-3.AppImage", {"AppImage"}, true},
        {"update-3.deb", {"rpm"}, false}, // the project's list replaces the platform's
        {"update-3.rpm", {"rpm"}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsHostUpdateType(QString::fromLatin1(c.file), c.types), c.allowed) << c.file;
}

} // namespace
