// What every child must do alike, checked against each child that speaks the host's protocol:
// the demo child and a child on the Python kit or on the Node kit, each a real process on loopback ports,
// spoken to as its host and its page speak to it. Each child's own figures and extras stay in its own suite
// (child_server_test.cpp and child_limits_test.cpp for the demo child, e2e/python_kit_test.cpp and
// e2e/node_kit_test.cpp for the kits).

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDateTime>

#include "child_client.h"
#include "totp/totp.h"

using TessavinBundle::TOTP;
using namespace TessavinBundle::Testing;
using Json = nlohmann::json;

namespace {

class ChildProtocolTest : public ChildServerTest, public ::testing::WithParamInterface<ChildKind> {
protected:
    // GetParam hands this instance's kind to ChildServerTest, so every test below runs once for
    // each kind listed in the instantiation at the end.
    ChildProtocolTest() : ChildServerTest(GetParam()) {}
};

// The readiness probe and the heartbeat ask "HEAD /" on either server; nothing beside the page
// folder is served.
TEST_P(ChildProtocolTest, AnswersTheProbeAndServesNothingOutsideItsPageFolder) {
    // Each path must be 404 on both servers: the application file, plain and percent-encoded
    // climbs out of the page folder, the TLS key under data/tls, and a GET on the path where host
    // messages are posted.
    const char* const outside[] = {
        "/application.json",         "/../application.json",         "/%2e%2e/application.json",
        "/data/tls/private_key.pem", "/../data/tls/private_key.pem", "/tessavinbundle/abc",
    };
    // Runs the probe and the refusals once over plain HTTP and once over TLS.
    for (const bool useSecure : {false, true}) {
        const auto head = useSecure ? secure->Head("/") : plain->Head("/");
        ASSERT_TRUE(head) << "secure " << useSecure;
        EXPECT_EQ(head->status, 200) << "secure " << useSecure;
        for (const char* path : outside) {
            const auto answer = useSecure ? secure->Get(path) : plain->Get(path);
            ASSERT_TRUE(answer) << path;
            EXPECT_EQ(answer->status, 404) << path << " secure " << useSecure;
        }
    }
}

TEST_P(ChildProtocolTest, PostsNeedACurrentBundleAuth) {
    const std::string valid = token();
    struct Case {
        std::string name;
        std::optional<std::string> auth;
        int status;
    };
    // Every case posts under the same session "auth"; only the three 200 cases may reach the page.
    // "overflows 64 bits" encodes 25 decimal digits, more than the 20 that fit in an unsigned
    // 64-bit value. "wrong code" adds one to the current code and wraps at 1000000, so 999999
    // becomes 0.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, 401},
        {"empty", "", 401},
        {"not hex", "zz", 401},
        {"odd length", valid + "3", 401},
        {"not decimal digits", "4142", 401},
        {"a code, not the current one", "3030", 401},
        {"overflows 64 bits", HexDigits(std::string(25, '9')), 401},
        {"two steps old", token(-2 * TOTP::TimeStep), 401},
        {"wrong code",
         HexDigits(std::to_string((totp->Generate(QDateTime::currentDateTimeUtc()) + 1) % 1000000)), 401},
        {"current", valid, 200},
        {"current with leading zeros", "3030" + valid, 200},
        {"current in capitals",
         [&] {
             // Upper-cases the valid token, showing that the hex digits are read without regard to
             // case.
             std::string upper = valid;
             for (char& c : upper)
                 c = char(std::toupper(c));
             return upper;
         }(),
         200},
    };
    // Collects the names of the 200 cases in posting order; these are the only events the stream
    // may hold.
    std::vector<std::string> accepted;
    for (const Case& c : cases) {
        httplib::Headers headers;
        if (c.auth)
            headers.emplace("Bundle-Auth", *c.auth);
        EXPECT_EQ(post("auth", Json{{"name", c.name}, {"data", Json::object()}}.dump(), headers), c.status)
            << c.name;
        if (c.status == 200)
            accepted.push_back(c.name);
    }
    // Only the accepted messages reached the session, in order.
    ASSERT_EQ(postMessage("auth", "end"), 200);
    // The closing "end" message is accepted too, so it is added to the list. Reading exactly
    // accepted.size() events then means a refused post that slipped through would shift the names
    // and fail the comparison.
    accepted.push_back("end");
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/auth", accepted.size())), accepted);
}

TEST_P(ChildProtocolTest, HandshakeDataIsKeptAndPushed) {
    const Json system = {
        {"name", "TessavinBundle"},
        {"version", 1},
        {"system", {{"platform", 2}, {"versionString", "Linux 6.1"}, {"cpu", 1}, {"arch", 1}}}};
    // Before the handshake nothing is stored for the session, so the system-data endpoint answers
    // 404.
    EXPECT_EQ(plain->Get("/bundle/system/page1")->status, 404);
    // "Bundle-Data: True" marks the body as the handshake's system data rather than a message. It
    // is sent indented, so the checks below compare parsed JSON rather than text.
    ASSERT_EQ(post("page1", system.dump(2), {{"Bundle-Auth", token()}, {"Bundle-Data", "True"}}), 200);

    const auto stored = plain->Get("/bundle/system/page1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(Json::parse(stored->body), system);

    // The same data is also pushed on the session's stream as one "systemData" event.
    const auto events = ReadEvents(child.Port(), "/bundle/events/page1", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "systemData");
    EXPECT_EQ(Json::parse(events[0].Data), system);
}

// Whatever form the host's message has, the page gets it as one line with just the two keys,
// name first. (The demo child sends a body already in that form on byte for byte:
// child_server_test.cpp.)
TEST_P(ChildProtocolTest, MessagesReachThePageAsOneLineWithNameThenData) {
    // The "é" and the "\n" inside a string test escaping; the nested keys "z" before "a" must keep
    // their order within the data.
    const std::string compact = R"({"name":"a","data":{"z":[1,2.5,"\u00e9\n"],"a":null}})";
    const struct {
        const char* what;
        std::string body;
        std::string expected;
    } cases[] = {
        {"the host's own form, as it came", compact, compact},
        {"keys the other way round", R"({"data":{"k":1},"name":"b"})", R"({"name":"b","data":{"k":1}})"},
        {"a key more", R"({"name":"c","extra":1,"data":2})", R"({"name":"c","data":2})"},
        {"line breaks between the parts", "{\n  \"name\": \"d\",\r\n  \"data\": [\n1]\n}",
         R"({"name":"d","data":[1]})"},
    };
    // A fresh token is fetched for each post, so a slow run cannot carry a code past its time
    // step.
    for (const auto& c : cases)
        ASSERT_EQ(post("shapes", c.body, {{"Bundle-Auth", token()}}), 200) << c.what;
    const auto events = ReadEvents(child.Port(), "/bundle/events/shapes", std::size(cases));
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(events[i].Type, "message") << cases[i].what;
        // The "é" may come escaped or as UTF-8; the rest is the exact text.
        if (i == 0)
            EXPECT_EQ(Json::parse(events[i].Data), Json::parse(cases[i].expected)) << cases[i].what;
        else
            EXPECT_EQ(events[i].Data, cases[i].expected) << cases[i].what;
    }
    // Case 0 is compared as parsed JSON, which ignores key order, so this separately checks that
    // its text still starts with the name and then the data.
    EXPECT_EQ(events[0].Data.rfind(R"({"name":"a","data":)", 0), 0u) << events[0].Data;
}

TEST_P(ChildProtocolTest, EventsKeepTheirOrderAndResumeAfterAReconnect) {
    for (const char* name : {"m1", "m2", "m3"})
        ASSERT_EQ(postMessage("page", name), 200);
    // Reads m1 to m3 first; m3's id becomes the resume point for the reconnect cases below.
    const auto first = ReadEvents(child.Port(), "/bundle/events/page", 3);
    ASSERT_EQ(MessageNames(first), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(Json::parse(first[0].Data), (Json{{"name", "m1"}, {"data", {{"n", "m1"}}}}));
    for (const char* name : {"m4", "m5"})
        ASSERT_EQ(postMessage("page", name), 200);

    // Every case below reconnects after m3, so only m4 and m5 may follow it.
    const std::string lastSeen = first[2].Id;
    struct Case {
        const char* how;
        std::string path;
        httplib::Headers headers;
        std::vector<std::string> expected;
    };
    // In "header wins over after=" the query names m1, which would resume with m2 to m5; getting
    // m4 and m5 shows Last-Event-ID took precedence. An id the stream does not know replays all
    // five messages.
    const Case cases[] = {
        {"Last-Event-ID", "/bundle/events/page", {{"Last-Event-ID", lastSeen}}, {"m4", "m5"}},
        {"after= (a reloaded page)", "/bundle/events/page?after=" + lastSeen, {}, {"m4", "m5"}},
        {"header wins over after=",
         "/bundle/events/page?after=" + first[0].Id,
         {{"Last-Event-ID", lastSeen}},
         {"m4", "m5"}},
        {"id of an earlier run",
         "/bundle/events/page",
         {{"Last-Event-ID", "0123456789ab-3"}},
         {"m1", "m2", "m3", "m4", "m5"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageNames(ReadEvents(child.Port(), c.path, c.expected.size(), c.headers)), c.expected)
            << c.how;
    // Ids increase along the stream.
    const auto all = ReadEvents(child.Port(), "/bundle/events/page", 5);
    ASSERT_EQ(all.size(), 5u);
    // Ids are compared as numbers after their first '-': "r-9" before "r-10" passes here but would
    // fail as text.
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(std::stoull(all[i - 1].Id.substr(all[i - 1].Id.find('-') + 1)),
                  std::stoull(all[i].Id.substr(all[i].Id.find('-') + 1)));
}

// A message of more than a mebibyte reaches a page that asks for nothing special whole, on
// the stream, in its place among the others.
TEST_P(ChildProtocolTest, LargeMessagesReachThePageWhole) {
    // (1 << 20) + 10 = 1048586 letters 'A', just over a mebibyte, inside the message's data.
    const std::string large =
        R"({"name":"read","data":{"data":")" + std::string((size_t(1) << 20) + 10, 'A') + "\"}}";
    ASSERT_EQ(post("big", large, {{"Bundle-Auth", token()}}), 200);
    // A small message after the large one checks that the large one does not push it out of its
    // place on the stream.
    ASSERT_EQ(postMessage("big", "small"), 200);
    const auto whole = ReadEvents(child.Port(), "/bundle/events/big", 2);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].Type, "message");
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two megabyte strings.
    EXPECT_TRUE(whole[0].Data == large);
    EXPECT_EQ(MessageNames({whole[1]}), std::vector<std::string>{"small"});
}

// The page's token, its events and its system data go to the child's own page only: the Host
// names this server (no rebound name), an Origin is this server's, a Sec-Fetch-Site says
// same-origin; never a CORS header.
TEST_P(ChildProtocolTest, PageEndpointsAnswerOnlyTheOwnPage) {
    // Host values naming this server; ownSecure is also used as a wrong Host on the plain server,
    // the "other port" case.
    const std::string own = "127.0.0.1:" + std::to_string(child.Port());
    const std::string ownSecure = "127.0.0.1:" + std::to_string(child.SecurePort());
    struct Case {
        const char* what;
        bool useSecure;
        const char* path;
        httplib::Headers headers;
        int status;
    };
    // Any one foreign sign is enough for 403: a foreign or "null" Origin, an Origin with the other
    // scheme, a cross-site or same-site fetch, or a Host naming another name or port. The last two
    // cases show the same check guards the events and system-data endpoints.
    const Case cases[] = {
        {"plain request", false, "/bundle/token", {}, 200},
        {"localhost", false, "/bundle/token", {{"Host", "localhost:" + std::to_string(child.Port())}}, 200},
        {"own origin", false, "/bundle/token", {{"Origin", "http://" + own}}, 200},
        {"same-origin fetch", false, "/bundle/token", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"own origin and same-origin fetch",
         false,
         "/bundle/token",
         {{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}},
         200},
        {"own origin, secure", true, "/bundle/token", {{"Origin", "https://" + ownSecure}}, 200},
        {"foreign origin", false, "/bundle/token", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", false, "/bundle/token", {{"Origin", "null"}}, 403},
        {"other scheme", true, "/bundle/token", {{"Origin", "http://" + ownSecure}}, 403},
        {"other scheme, plain", false, "/bundle/token", {{"Origin", "https://" + own}}, 403},
        {"cross-site fetch", false, "/bundle/token", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"same-site fetch", false, "/bundle/token", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"rebound name",
         false,
         "/bundle/token",
         {{"Host", "evil.example:" + std::to_string(child.Port())}},
         403},
        {"other port", false, "/bundle/token", {{"Host", ownSecure}}, 403},
        {"rebound name, events", false, "/bundle/events/p", {{"Host", "evil.example"}}, 403},
        {"foreign origin, system data", false, "/bundle/system/p", {{"Origin", "http://evil.example"}}, 403},
    };
    for (const Case& c : cases) {
        const auto answer = c.useSecure ? secure->Get(c.path, c.headers) : plain->Get(c.path, c.headers);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        // No answer, accepted or refused, may carry a CORS header.
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.what;
        // Only accepted token answers have a body to check.
        if (c.status != 200 || std::string(c.path) != "/bundle/token")
            continue;
        // The token is one that the host accepts.
        const Json offer = Json::parse(answer->body);
        // The token is hex, two characters per character of the decimal code: "3132" becomes "12",
        // which stoull reads as 12 for Verify.
        std::string digits;
        const std::string hex = offer.at("token");
        for (size_t i = 0; i < hex.size(); i += 2)
            digits.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        EXPECT_TRUE(totp->Verify(std::stoull(digits))) << c.what;
        // validFor must be positive and at most two time steps.
        EXPECT_GT(offer.at("validFor").get<int>(), 0);
        EXPECT_LE(offer.at("validFor").get<int>(), 2 * TOTP::TimeStep);
    }
}

TEST_P(ChildProtocolTest, MalformedRequestsAreRefusedAndItKeepsRunning) {
    struct Case {
        const char* what;
        std::string session;
        std::string body;
        bool systemData;
        int status;
    };
    // Each body is posted with a current token, so the 400 is due to the body or session id alone.
    // The last two cases refuse a session id containing a percent-encoded blank and one of 129
    // characters.
    const Case cases[] = {
        {"not JSON", "s", "{\"name\": ", false, 400},
        {"an array", "s", "[1, 2]", false, 400},
        {"no name", "s", R"({"data": {}})", false, 400},
        {"name not text", "s", R"({"name": 5, "data": {}})", false, 400},
        {"no data", "s", R"({"name": "x"})", false, 400},
        {"invalid UTF-8", "s", "{\"name\": \"\xff\", \"data\": {}}", false, 400},
        {"system data not an object", "s", "[1]", true, 400},
        {"system data not JSON", "s", "nope", true, 400},
        {"session id with a blank", "a%20b", R"({"name": "x", "data": {}})", false, 400},
        {"overlong session id", std::string(129, 'a'), R"({"name": "x", "data": {}})", false, 400},
    };
    for (const Case& c : cases) {
        // A fresh token for each case, as the earlier tests do.
        httplib::Headers headers{{"Bundle-Auth", token()}};
        if (c.systemData)
            headers.emplace("Bundle-Data", "True");
        EXPECT_EQ(post(c.session, c.body, headers), c.status) << c.what;
    }

    // Bytes that are not an HTTP request; sizeof - 1 drops only the literal's terminating NUL and
    // keeps the embedded one.
    static constexpr char NotHttp[] = "\x16\x03\x01\x02\x00garbage\r\n\r\n\0\xff";
    const std::string request =
        "POST /tessavinbundle/s HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token() + "\r\n";
    // In order: a body length beyond the limit, a 300000-byte header, bytes that are not HTTP, a
    // body shorter than its Content-Length (7 of 100 bytes), and a 100000-character events path.
    const std::string rawCases[] = {
        request + "Content-Length: 900000000\r\n\r\n{}", // beyond the body limit
        "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n",
        std::string(NotHttp, sizeof NotHttp - 1),
        request + "Content-Length: 100\r\n\r\n{\"name\"", // cut short
        "GET /bundle/events/" + std::string(100000, 'x') + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string& bytes : rawCases)
        RawExchange(child.Port(), bytes);
    // Refused on its announced length, before anything is read.
    EXPECT_NE(RawExchange(child.Port(), rawCases[0], false).find(" 413 "), std::string::npos);

    // After all the bad input the server must still answer the probe and accept a message.
    const auto head = plain->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(postMessage("s", "still here"), 200);
    // A zero timeout checks the process once: WaitForExit returns nullopt while the child still
    // runs.
    EXPECT_FALSE(child.WaitForExit(std::chrono::milliseconds(0)));
}

// The lambda gives each instance a readable test name; gtest allows only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(EachChild, ChildProtocolTest,
                         ::testing::Values(ChildKind::Demo, ChildKind::PythonKit, ChildKind::NodeKit),
                         [](const auto& info) {
                             return info.param == ChildKind::Demo        ? "DemoChild"
                                    : info.param == ChildKind::PythonKit ? "PythonKit"
                                                                         : "NodeKit";
                         });

} // namespace
