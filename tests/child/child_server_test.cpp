// The demo child application as the host and its page meet it: a real process on loopback
// ports, spoken to over plain HTTP, HTTPS and raw sockets.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <QDateTime>

#include "child_client.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

namespace fs = std::filesystem;
using TessavinBundle::TOTP;
using namespace TessavinBundle::Testing;
using Json = nlohmann::json;

namespace {

std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether an HTTPS request succeeds when only the given certificate is trusted and the
// name in the URL must match it.
bool trustedHead(const std::string& host, int port, const fs::path& certificate) {
    httplib::SSLClient client(host, port);
    client.set_ca_cert_path(certificate.string().c_str());
    client.enable_server_certificate_verification(true);
    const auto answer = client.Head("/");
    return answer && answer->status == 200;
}

// A key and a self-signed certificate for 127.0.0.1 and localhost that expired yesterday.
void writeExpiredIdentity(const fs::path& folder) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), -86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    X509_sign(certificate, key, EVP_sha256());

    FILE* keyFile = std::fopen((folder / "private_key.pem").c_str(), "w");
    PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(keyFile);
    fs::permissions(folder / "private_key.pem", fs::perms::owner_read | fs::perms::owner_write);
    FILE* certificateFile = std::fopen((folder / "certificate.pem").c_str(), "w");
    PEM_write_X509(certificateFile, certificate);
    std::fclose(certificateFile);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

TEST_F(ChildServerTest, ServesItsPageAndNothingOutsideItsPageFolder) {
    struct Case {
        const char* path;
        int status;
        const char* contains;
    };
    const Case cases[] = {
        {"/", 200, "<title>TessavinBundle Demo</title>"},
        {"/app.js", 200, "./tessavinbundle-client.js"},
        {"/tessavinbundle-client.js", 200, "internal_sessionId"},
        {"/style.css", 200, "body"},
        {"/application.json", 404, ""},
        {"/../application.json", 404, ""},
        {"/%2e%2e/application.json", 404, ""},
        {"/data/tls/private_key.pem", 404, ""},
        {"/../data/tls/private_key.pem", 404, ""},
        {"/tessavinbundle/abc", 404, ""},
    };
    for (const bool useSecure : {false, true}) {
        const auto get = [&](const char* path) { return useSecure ? secure->Get(path) : plain->Get(path); };
        const auto head = useSecure ? secure->Head("/") : plain->Head("/");
        ASSERT_TRUE(head) << "secure " << useSecure;
        EXPECT_EQ(head->status, 200) << "secure " << useSecure;
        for (const Case& c : cases) {
            const auto answer = get(c.path);
            ASSERT_TRUE(answer) << c.path;
            EXPECT_EQ(answer->status, c.status) << c.path << " secure " << useSecure;
            EXPECT_NE(answer->body.find(c.contains), std::string::npos) << c.path;
        }
        // Plain whatever encodings the client accepts: compressing gains nothing on this machine.
        const httplib::Headers offers{{"Accept-Encoding", "gzip, deflate, br"}};
        const auto offered = useSecure ? secure->Get("/app.js", offers) : plain->Get("/app.js", offers);
        ASSERT_TRUE(offered);
        EXPECT_FALSE(offered->has_header("Content-Encoding"))
            << offered->get_header_value("Content-Encoding");
        EXPECT_NE(offered->body.find("./tessavinbundle-client.js"), std::string::npos);
    }
}

TEST_F(ChildServerTest, PostsNeedACurrentBundleAuth) {
    const std::string valid = token();
    struct Case {
        std::string name;
        std::optional<std::string> auth;
        int status;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, 401},
        {"empty", "", 401},
        {"not hex", "zz", 401},
        {"odd length", valid + "3", 401},
        {"not decimal digits", "4142", 401},
        {"overflows 64 bits", HexDigits(std::string(25, '9')), 401},
        {"two steps old", token(-2 * TOTP::TimeStep), 401},
        {"wrong code",
         HexDigits(std::to_string((totp->Generate(QDateTime::currentDateTimeUtc()) + 1) % 1000000)), 401},
        {"current", valid, 200},
        {"current with leading zeros", "3030" + valid, 200},
        {"current in capitals",
         [&] {
             std::string upper = valid;
             for (char& c : upper)
                 c = char(std::toupper(c));
             return upper;
         }(),
         200},
    };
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
    accepted.push_back("end");
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/auth", accepted.size())), accepted);
}

TEST_F(ChildServerTest, HandshakeDataIsKeptAndPushed) {
    const Json system = {
        {"name", "TessavinBundle"},
        {"version", 1},
        {"system", {{"platform", 2}, {"versionString", "Linux 6.1"}, {"cpu", 1}, {"arch", 1}}}};
    EXPECT_EQ(plain->Get("/bundle/system/page1")->status, 404);
    ASSERT_EQ(post("page1", system.dump(2), {{"Bundle-Auth", token()}, {"Bundle-Data", "True"}}), 200);

    const auto stored = plain->Get("/bundle/system/page1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 200);
    EXPECT_EQ(Json::parse(stored->body), system);

    const auto events = ReadEvents(child.Port(), "/bundle/events/page1", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "systemData");
    EXPECT_EQ(Json::parse(events[0].Data), system);
}

// A body already in the page's form is sent on as it came; any other form of the same message
// is written out again as one line with just the two keys.
TEST_F(ChildServerTest, MessagesReachThePageAsOneLineWithNameThenData) {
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
    for (const auto& c : cases)
        ASSERT_EQ(post("shapes", c.body, {{"Bundle-Auth", token()}}), 200) << c.what;
    const auto events = ReadEvents(child.Port(), "/bundle/events/shapes", std::size(cases));
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(events[i].Data, cases[i].expected) << cases[i].what;
}

TEST_F(ChildServerTest, EventsKeepTheirOrderAndResumeAfterAReconnect) {
    for (const char* name : {"m1", "m2", "m3"})
        ASSERT_EQ(postMessage("page", name), 200);
    const auto first = ReadEvents(child.Port(), "/bundle/events/page", 3);
    ASSERT_EQ(MessageNames(first), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(Json::parse(first[0].Data), (Json{{"name", "m1"}, {"data", {{"n", "m1"}}}}));
    for (const char* name : {"m4", "m5"})
        ASSERT_EQ(postMessage("page", name), 200);

    const std::string lastSeen = first[2].Id;
    struct Case {
        const char* how;
        std::string path;
        httplib::Headers headers;
        std::vector<std::string> expected;
    };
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
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_LT(std::stoull(all[i - 1].Id.substr(all[i - 1].Id.find('-') + 1)),
                  std::stoull(all[i].Id.substr(all[i].Id.find('-') + 1)));
}

TEST_F(ChildServerTest, MessagesWithoutSessionIdReachEveryPage) {
    ASSERT_EQ(postMessage("pageA", "a"), 200);
    ASSERT_EQ(postMessage("pageB", "b"), 200);
    ASSERT_EQ(postMessage("", "everyone"), 200);
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/pageA", 2)),
              (std::vector<std::string>{"a", "everyone"}));
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/pageB", 2)),
              (std::vector<std::string>{"b", "everyone"}));
}

// A stream that asks for it announces a large message, and its page fetches the body; the
// session id and the event's id are needed, and only the own page is answered.
TEST_F(ChildServerTest, LargeMessagesAreAnnouncedAndFetchedByTheirPage) {
    const std::string large =
        R"({"name":"read","data":{"data":")" + std::string((size_t(1) << 20) + 10, 'A') + "\"}}";
    ASSERT_EQ(post("big", large, {{"Bundle-Auth", token()}}), 200);
    ASSERT_EQ(postMessage("big", "small"), 200);

    const auto announced = ReadEvents(child.Port(), "/bundle/events/big?large=fetch", 2);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].Type, "largeMessage");
    EXPECT_EQ(Json::parse(announced[0].Data), (Json{{"bytes", large.size()}}));
    EXPECT_EQ(announced[1].Type, "message");
    // Without asking, the stream carries the message itself.
    const auto whole = ReadEvents(child.Port(), "/bundle/events/big", 2);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[0].Type, "message");
    EXPECT_TRUE(whole[0].Data == large);

    const std::string path = "/bundle/message/big/" + announced[0].Id;
    const std::string run = announced[0].Id.substr(0, announced[0].Id.find('-'));
    const struct {
        const char* what;
        std::string path;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"announced", path, {}, 200},
        {"again, from the backlog", path, {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"another session", "/bundle/message/other/" + announced[0].Id, {}, 404},
        {"id of an earlier run", "/bundle/message/big/0123456789ab-1", {}, 404},
        {"not an id", "/bundle/message/big/" + run + "-x1", {}, 404},
        {"foreign origin", path, {{"Origin", "http://evil.example"}}, 403},
        {"cross-site fetch", path, {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"no session", "/bundle/message//" + announced[0].Id, {}, 400},
    };
    for (const auto& c : cases) {
        const auto answer = plain->Get(c.path, c.headers);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.what;
        if (c.status == 200) {
            EXPECT_TRUE(answer->body == large) << c.what;
            EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json") << c.what;
        }
    }
}

TEST_F(ChildServerTest, PageEndpointsAnswerOnlyTheOwnPage) {
    const std::string own = "127.0.0.1:" + std::to_string(child.Port());
    const std::string ownSecure = "127.0.0.1:" + std::to_string(child.SecurePort());
    struct Case {
        const char* what;
        bool useSecure;
        const char* path;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"plain request", false, "/bundle/token", {}, 200},
        {"localhost", false, "/bundle/token", {{"Host", "localhost:" + std::to_string(child.Port())}}, 200},
        {"own origin", false, "/bundle/token", {{"Origin", "http://" + own}}, 200},
        {"same-origin fetch", false, "/bundle/token", {{"Sec-Fetch-Site", "same-origin"}}, 200},
        {"own origin, secure", true, "/bundle/token", {{"Origin", "https://" + ownSecure}}, 200},
        {"foreign origin", false, "/bundle/token", {{"Origin", "http://evil.example"}}, 403},
        {"opaque origin", false, "/bundle/token", {{"Origin", "null"}}, 403},
        {"other scheme", true, "/bundle/token", {{"Origin", "http://" + ownSecure}}, 403},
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
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.what;
        if (c.status != 200 || std::string(c.path) != "/bundle/token")
            continue;
        // The token is one that the host accepts.
        const Json offer = Json::parse(answer->body);
        std::string digits;
        const std::string hex = offer.at("token");
        for (size_t i = 0; i < hex.size(); i += 2)
            digits.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
        EXPECT_TRUE(totp->Verify(std::stoull(digits))) << c.what;
        EXPECT_GT(offer.at("validFor").get<int>(), 0);
        EXPECT_LE(offer.at("validFor").get<int>(), 2 * TOTP::TimeStep);
    }
}

TEST_F(ChildServerTest, MalformedRequestsAreRefusedAndItKeepsRunning) {
    struct Case {
        const char* what;
        std::string session;
        std::string body;
        bool systemData;
        int status;
    };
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
        httplib::Headers headers{{"Bundle-Auth", token()}};
        if (c.systemData)
            headers.emplace("Bundle-Data", "True");
        EXPECT_EQ(post(c.session, c.body, headers), c.status) << c.what;
    }

    static constexpr char NotHttp[] = "\x16\x03\x01\x02\x00garbage\r\n\r\n\0\xff";
    const std::string request =
        "POST /tessavinbundle/s HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token() + "\r\n";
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

    const auto head = plain->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(postMessage("s", "still here"), 200);
    EXPECT_FALSE(child.WaitForExit(std::chrono::milliseconds(0)));
}

// Each stop signal ends the child with exit code 0, also while a page holds its stream open.
TEST(ChildLifecycleTest, StopSignalsEndItCleanly) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ChildRunner child;
        ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
        std::thread page([&] { ReadEvents(child.Port(), "/bundle/events/open", 1000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the stream is open
        child.Signal(signal);
        EXPECT_EQ(child.WaitForExit(), std::optional<int>(0)) << "signal " << signal << "\n"
                                                              << child.ErrorOutput();
        page.join();
    }
}

TEST(ChildLifecycleTest, RefusesToStartWithoutWhatItNeeds) {
    const int port = FreePort();
    const std::string portArgument = "--port=" + std::to_string(port);
    // Something else listens on this one.
    httplib::Server occupant;
    const int busy = occupant.bind_to_any_port("127.0.0.1");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::function<void(const fs::path&)> prepare;
        const char* message;
    };
    const auto writeConfig = [](const std::string& text) {
        return [text](const fs::path& folder) { std::ofstream(folder / "application.json") << text; };
    };
    const Case cases[] = {
        {"no port", {}, nullptr, "missing \"--port=N\""},
        {"port not a number", {"--port=http"}, nullptr, "invalid port"},
        {"port zero", {"--port=0"}, nullptr, "invalid port"},
        {"port too large", {"--port=65536"}, nullptr, "invalid port"},
        {"unknown argument", {portArgument, "--verbose"}, nullptr, "unknown argument \"--verbose\""},
        {"port twice", {portArgument, portArgument}, nullptr, "more than once"},
        {"same port twice", {portArgument, "--secureport=" + std::to_string(port)}, nullptr, "same port"},
        {"backlog of no bytes", {portArgument, "--backlogbytes=0"}, nullptr, "invalid byte count"},
        {"backlog not a number", {portArgument, "--backlogbytes=1M"}, nullptr, "invalid byte count"},
        {"port in use", {"--port=" + std::to_string(busy)}, nullptr, "cannot listen on 127.0.0.1:"},
        {"secure port in use",
         {portArgument, "--secureport=" + std::to_string(busy)},
         nullptr,
         "cannot listen on 127.0.0.1:"},
        {"no application.json",
         {portArgument},
         [](const fs::path& f) { fs::remove(f / "application.json"); },
         "application.json"},
        {"application.json not JSON", {portArgument}, writeConfig("{\"version\": 1,"), "not a JSON object"},
        {"no bundle identifier", {portArgument}, writeConfig(R"({"version": 1})"), "bundleIdentifier"},
        {"empty bundle identifier",
         {portArgument},
         writeConfig(R"({"bundleIdentifier": ""})"),
         "bundleIdentifier"},
    };
    for (const Case& c : cases) {
        ChildRunner child;
        if (c.prepare)
            c.prepare(child.Folder());
        child.Start(c.arguments);
        const std::optional<int> exitCode = child.WaitForExit();
        ASSERT_TRUE(exitCode) << c.what;
        EXPECT_NE(*exitCode, 0) << c.what;
        EXPECT_NE(child.ErrorOutput().find(c.message), std::string::npos)
            << c.what << ": " << child.ErrorOutput();
    }
}

// The launch secret: with "launchSecret" in its configuration and a secret handed over, the
// child shares that secret with the host; the public bundle identifier no longer makes a code
// it accepts or one it offers. Without the flag, a secret handed over is ignored.
TEST(ChildLaunchSecretTest, TheSecretHandedOverReplacesTheBundleIdentifier) {
    const std::string secret = "4f1c2a9b7e3d5c6a8b9f0e1d2c3b4a5f6e7d8c9b0a1f2e3d4c5b6a7f8e9d0c1b";
    const auto writeConfig = [](const fs::path& folder, bool flag) {
        Json config = Json::parse(readFile(folder / "application.json"));
        config["launchSecret"] = flag;
        std::ofstream(folder / "application.json") << config.dump();
    };
    const auto tokenOf = [](const std::string& key) {
        return HexDigits(std::to_string(TOTP(QString::fromStdString(key)).Generate(QDateTime::currentDateTimeUtc())));
    };
    const auto contents = [](pid_t pid, const char* file) { return readFile(fs::path("/proc") / std::to_string(pid) / file); };

    struct Case {
        const char* what;
        bool flag;
        int statusWithIdentifier;
        int statusWithSecret;
    };
    for (const Case& c : {Case{"asked for", true, 401, 200}, Case{"not asked for", false, 200, 401}}) {
        ChildRunner child;
        writeConfig(child.Folder(), c.flag);
        child.HandOverSecret(secret);
        ASSERT_TRUE(child.StartServing()) << c.what << child.ErrorOutput();
        httplib::Client client("127.0.0.1", child.Port());
        const auto post = [&](const std::string& token) {
            const auto answer = client.Post("/tessavinbundle/s", {{"Bundle-Auth", token}},
                                            R"({"name":"n","data":{}})", "application/json");
            return answer ? answer->status : -1;
        };
        EXPECT_EQ(post(tokenOf(child.BundleIdentifier())), c.statusWithIdentifier) << c.what;
        EXPECT_EQ(post(tokenOf(secret)), c.statusWithSecret) << c.what;

        // The token the page is offered verifies with the key in use.
        const auto offered = client.Get("/bundle/token");
        ASSERT_TRUE(offered && offered->status == 200) << c.what;
        const auto code = TessavinBundle::DecodeAuthToken(Json::parse(offered->body).at("token").get<std::string>());
        ASSERT_TRUE(code) << c.what;
        const TOTP keyInUse(QString::fromStdString(c.flag ? secret : child.BundleIdentifier()));
        EXPECT_TRUE(keyInUse.Verify(*code)) << c.what;

        // Nothing of the secret shows where other processes of the user can look, and the pipe
        // it came through is closed once read.
        EXPECT_EQ(contents(child.Pid(), "cmdline").find(secret), std::string::npos) << c.what;
        EXPECT_EQ(contents(child.Pid(), "environ").find(secret), std::string::npos) << c.what;
        EXPECT_FALSE(child.SecretPipe().empty()) << c.what;
        EXPECT_EQ(child.HoldsSecretPipe(), !c.flag) << c.what;
    }
}

TEST(ChildLaunchSecretTest, ASecretThatCannotBeReadStopsTheStart) {
    struct Case {
        const char* what;
        std::string secret;
        std::optional<std::string> variable;
        const char* message;
    };
    const Case cases[] = {
        {"descriptor not open", std::string(64, 'a'), "987", "names no open descriptor"},
        {"not a number", std::string(64, 'a'), "three", "names no open descriptor"},
        {"too short", std::string(63, 'a'), std::nullopt, "not 64 hexadecimal characters"},
        {"too long", std::string(65, 'a'), std::nullopt, "not 64 hexadecimal characters"},
        {"not hexadecimal", std::string(64, 'g'), std::nullopt, "not 64 hexadecimal characters"},
    };
    for (const Case& c : cases) {
        ChildRunner child;
        child.HandOverSecret(c.secret, c.variable);
        child.Start({"--port=" + std::to_string(FreePort())});
        const std::optional<int> exitCode = child.WaitForExit();
        ASSERT_TRUE(exitCode) << c.what;
        EXPECT_NE(*exitCode, 0) << c.what;
        EXPECT_NE(child.ErrorOutput().find(c.message), std::string::npos) << c.what << ": " << child.ErrorOutput();
    }
}

TEST(ChildTlsTest, CertificateNamesLoopbackAndIsKeptAcrossStarts) {
    ChildRunner child;
    ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
    const fs::path certificate = child.TlsFolder() / "certificate.pem";
    const fs::path key = child.TlsFolder() / "private_key.pem";
    EXPECT_EQ(modeOf(key), 0600u);
    // Trusting exactly this certificate, both names it carries verify.
    EXPECT_TRUE(trustedHead("127.0.0.1", child.SecurePort(), certificate));
    EXPECT_TRUE(trustedHead("localhost", child.SecurePort(), certificate));
    const std::string certificateText = readFile(certificate);
    const std::string keyText = readFile(key);

    child.Signal(SIGTERM);
    ASSERT_EQ(child.WaitForExit(), std::optional<int>(0));
    ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
    EXPECT_EQ(readFile(certificate), certificateText);
    EXPECT_EQ(readFile(key), keyText);
    EXPECT_TRUE(trustedHead("127.0.0.1", child.SecurePort(), certificate));
}

TEST(ChildTlsTest, ReplacesAnIdentityItCannotUse) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    const Case cases[] = {
        {"certificate missing", [](const fs::path& tls) { fs::remove(tls / "certificate.pem"); }},
        {"key missing", [](const fs::path& tls) { fs::remove(tls / "private_key.pem"); }},
        {"certificate garbage",
         [](const fs::path& tls) { std::ofstream(tls / "certificate.pem") << "garbage"; }},
        {"certificate expired", writeExpiredIdentity},
        {"key readable by others",
         [](const fs::path& tls) {
             fs::permissions(tls / "private_key.pem", fs::perms::others_read, fs::perm_options::add);
         }},
    };
    ChildRunner child;
    for (const Case& c : cases) {
        ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
        child.Signal(SIGTERM);
        ASSERT_EQ(child.WaitForExit(), std::optional<int>(0));
        c.damage(child.TlsFolder());
        const std::string before = readFile(child.TlsFolder() / "certificate.pem");

        ASSERT_TRUE(child.StartServing()) << c.what << ": " << child.ErrorOutput();
        EXPECT_NE(readFile(child.TlsFolder() / "certificate.pem"), before) << c.what;
        EXPECT_EQ(modeOf(child.TlsFolder() / "private_key.pem"), 0600u) << c.what;
        EXPECT_TRUE(trustedHead("127.0.0.1", child.SecurePort(), child.TlsFolder() / "certificate.pem"))
            << c.what;
        child.Signal(SIGTERM);
        ASSERT_EQ(child.WaitForExit(), std::optional<int>(0));
    }
}

} // namespace
