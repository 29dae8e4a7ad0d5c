/*
 * Checks how the user agent and the system data are built from a given system version and
 * architecture. A fixed version makes UserAgentFor and SystemDataFor produce exact text.
 * UserAgentWithApp is then given that user agent with each application name and version, to check
 * what is appended and how unsafe characters become '-'. The system data is parsed with key order
 * kept, so both its members and their order are checked. The last test uses the running system,
 * whose values are unknown, so it only checks that both texts agree.
 */
#include "bundle/user_agent.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/system_info.h"

using TessavinBundle::SystemDataFor;
using TessavinBundle::UserAgentFor;
namespace Platform = TessavinBundle::Platform;

namespace {

// Major 10, minor 15, patch 7, then the build and the display text; the display text is what the
// user agent puts in its parentheses.
const Platform::SystemVersion Catalina{10, 15, 7, QStringLiteral("19H2"),
                                       QStringLiteral("macOS 10.15.7 (19H2)")};

// Walks the members in stored order; with ordered_json that is the order of the parsed text, so
// comparing the vector checks order as well as presence.
std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

} // namespace

TEST(UserAgent, ExactText) {
    EXPECT_EQ(UserAgentFor(Catalina, QStringLiteral("x86_64")),
              QStringLiteral("Mozilla/5.0 (macOS 10.15.7 (19H2); x86_64) TessavinBundle/1.0"));
}

// The application's product follows the host's; the demo (no version of its own) keeps the
// host's text byte for byte.
TEST(UserAgent, ApplicationProductAppended) {
    const QString host = UserAgentFor(Catalina, QStringLiteral("x86_64"));
    struct Case {
        const char* what;
        QString name, version, expected;
    };
    const Case cases[] = {
        {"no version of its own", QStringLiteral("My App"), QString(), host},
        {"no name", QString(), QStringLiteral("1.2.0"), host},
        {"plain", QStringLiteral("Notes"), QStringLiteral("1.2.0"), host + QStringLiteral(" Notes/1.2.0")},
        {"kept characters", QStringLiteral("a-B.c_9"), QStringLiteral("0.1.0"),
         host + QStringLiteral(" a-B.c_9/0.1.0")},
        {"blanks", QStringLiteral("My  App"), QStringLiteral("1.0.0"),
         host + QStringLiteral(" My--App/1.0.0")},
        {"separators of the header", QStringLiteral("a/b (c);d,\"e\""), QStringLiteral("1.0 beta/2"),
         host + QStringLiteral(" a-b--c--d--e-/1.0-beta-2")},
        {"line break", QStringLiteral("App\r\nX-Injected: 1"), QStringLiteral("1.0.0"),
         host + QStringLiteral(" App--X-Injected--1/1.0.0")},
        {"letters outside ASCII, one '-' per character", QStringLiteral("Caf\u00e9 \U0001F600"),
         QStringLiteral("2.0.0"), host + QStringLiteral(" Caf---/2.0.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TessavinBundle::UserAgentWithApp(host, c.name, c.version), c.expected);
    }
}

TEST(SystemData, MembersInOrder) {
    const auto data = nlohmann::ordered_json::parse(SystemDataFor(Catalina));
    EXPECT_EQ(Keys(data), (std::vector<std::string>{"name", "version", "vemoVersionNumber",
                                                    "vemoVersionString", "system"}));
    EXPECT_EQ(data["name"], "TessavinBundle");
    // nlohmann compares numbers by value, so 1.0 would equal 1; the type check makes sure an
    // integer was written.
    EXPECT_TRUE(data["version"].is_number_integer());
    EXPECT_EQ(data["version"], 1);
    EXPECT_TRUE(data["vemoVersionNumber"].is_number());
    ASSERT_TRUE(data["vemoVersionString"].is_string());
    EXPECT_FALSE(data["vemoVersionString"].get<std::string>().empty());

    const auto& system = data["system"];
    EXPECT_EQ(Keys(system),
              (std::vector<std::string>{"platform", "versionMajor", "versionMinor", "versionPatch",
                                        "versionBuild", "versionString", "cpu", "arch"}));
    EXPECT_EQ(system["platform"], Platform::PlatformCode());
    EXPECT_EQ(system["versionMajor"], 10);
    EXPECT_EQ(system["versionMinor"], 15);
    EXPECT_EQ(system["versionPatch"], 7);
    EXPECT_EQ(system["versionBuild"], "19H2");
    EXPECT_EQ(system["versionString"], "macOS 10.15.7 (19H2)");
    EXPECT_EQ(system["cpu"], Platform::ProcessorCode());
    EXPECT_EQ(system["arch"], Platform::ArchitectureCode());
    for (const char* code : {"platform", "versionMajor", "versionMinor", "versionPatch", "cpu", "arch"})
        EXPECT_TRUE(system[code].is_number_integer()) << code;
}

// The handshake data and the user agent describe the running system with the same text.
TEST(SystemData, RunningSystemMatchesUserAgent) {
    // Nothing is fixed here, so the values cannot be known in advance; only the agreement between
    // the two texts is checked.
    const auto data = nlohmann::ordered_json::parse(TessavinBundle::CurrentSystemData());
    const std::string versionText = data["system"]["versionString"].get<std::string>();
    EXPECT_FALSE(versionText.empty());
    EXPECT_EQ(TessavinBundle::CurrentUserAgent().toStdString(),
              "Mozilla/5.0 (" + versionText + "; " + Platform::ArchitectureText().toStdString() +
                  ") TessavinBundle/1.0");
}
