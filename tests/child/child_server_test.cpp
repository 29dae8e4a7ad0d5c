// The demo child application as the host and its page meet it: a real process on loopback
// ports, spoken to over plain HTTP, HTTPS and raw sockets. What every child must do alike
// (the host's token, the handshake, the event stream, who may take tokens, malformed
// requests) is in child_protocol_test.cpp, run against this child and the Python kit; here is
// what is the demo child's own.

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

// Reads the whole file in binary, so PEM text and /proc contents compare byte for byte; a file
// that cannot be opened yields an empty string.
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
    // The child's certificate is self-signed, so naming it as the only CA makes it its own trust
    // anchor; any other certificate fails the handshake.
    client.set_ca_cert_path(certificate.string().c_str());
    client.enable_server_certificate_verification(true);
    // A HEAD of the root needs no body. A failed handshake, a name mismatch or a non-200 status
    // all come out as false.
    const auto answer = client.Head("/");
    return answer && answer->status == 200;
}

// A key and a self-signed certificate for 127.0.0.1 and localhost that expired yesterday.
void writeExpiredIdentity(const fs::path& folder) {
    // A fresh P-256 key on every call, so the identity written here never equals one the child
    // made before.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    // The certificate is valid from three days ago until one day ago (86400 seconds per day), so
    // it is well-formed but already expired.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), -86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate self-signed, as the child's own is.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate serves as both issuer and subject in the extension context, since there is
    // no separate CA.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(certificate, names, -1);
    X509_EXTENSION_free(names);
    // It is signed with its own key, which matches the self-signed issuer set above.
    X509_sign(certificate, key, EVP_sha256());

    // The file names match those the tests read from the child's TLS folder, so the child finds
    // this identity in place of its own.
    FILE* keyFile = std::fopen((folder / "private_key.pem").c_str(), "w");
    PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(keyFile);
    // The key is left at 0600, so that the permission check plays no part in this case.
    fs::permissions(folder / "private_key.pem", fs::perms::owner_read | fs::perms::owner_write);
    FILE* certificateFile = std::fopen((folder / "certificate.pem").c_str(), "w");
    PEM_write_X509(certificateFile, certificate);
    std::fclose(certificateFile);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// Masking with 0777 keeps only the permission bits, so the result compares directly with 0600. If
// stat fails, the zeroed struct gives 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

// The probe's answer and the paths outside the page folder: child_protocol_test.cpp.
TEST_F(ChildServerTest, ServesItsPageFiles) {
    // Each case is a path, the status it must get and a text the body must contain. Checking for a
    // substring lets the page change without breaking the test.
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
    };
    // Every page file is fetched once over plain HTTP and once over HTTPS, and both must serve the
    // same content.
    for (const bool useSecure : {false, true}) {
        const auto get = [&](const char* path) { return useSecure ? secure->Get(path) : plain->Get(path); };
        for (const Case& c : cases) {
            const auto answer = get(c.path);
            ASSERT_TRUE(answer) << c.path;
            EXPECT_EQ(answer->status, c.status) << c.path << " secure " << useSecure;
            EXPECT_NE(answer->body.find(c.contains), std::string::npos) << c.path;
        }
        // Plain whatever encodings the client accepts: compressing gains nothing on this machine.
        const httplib::Headers offers{{"Accept-Encoding", "gzip, deflate, br"}};
        // All three common encodings are offered, yet the answer must come back uncompressed and
        // still contain the script text.
        const auto offered = useSecure ? secure->Get("/app.js", offers) : plain->Get("/app.js", offers);
        ASSERT_TRUE(offered);
        EXPECT_FALSE(offered->has_header("Content-Encoding"))
            << offered->get_header_value("Content-Encoding");
        EXPECT_NE(offered->body.find("./tessavinbundle-client.js"), std::string::npos);
    }
}

// A body already in the page's form goes on to the page byte for byte; how other forms are
// written out again is in child_protocol_test.cpp.
TEST_F(ChildServerTest, AMessageInThePagesFormIsSentOnAsItCame) {
    const std::string compact = R"({"name":"a","data":{"z":[1,2.5,"\u00e9\n"],"a":null}})";
    ASSERT_EQ(post("shapes", compact, {{"Bundle-Auth", token()}}), 200);
    // The stream is opened after the post, so the event comes from what the child kept for the
    // "shapes" session.
    const auto events = ReadEvents(child.Port(), "/bundle/events/shapes", 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Data, compact);
}

TEST_F(ChildServerTest, MessagesWithoutSessionIdReachEveryPage) {
    ASSERT_EQ(postMessage("pageA", "a"), 200);
    ASSERT_EQ(postMessage("pageB", "b"), 200);
    // An empty session id is a message for everyone. Each page's stream must then show its own
    // message first and the shared one second, in the order they were posted.
    ASSERT_EQ(postMessage("", "everyone"), 200);
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/pageA", 2)),
              (std::vector<std::string>{"a", "everyone"}));
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/pageB", 2)),
              (std::vector<std::string>{"b", "everyone"}));
}

// A stream that asks for it announces a large message, and its page fetches the body; the
// session id and the event's id are needed, and only the own page is answered.
TEST_F(ChildServerTest, LargeMessagesAreAnnouncedAndFetchedByTheirPage) {
    // The data string is 1<<20 (1,048,576) plus 10 characters, so the whole body is just over 1
    // MiB, and the stream announces it instead of carrying it.
    const std::string large =
        R"({"name":"read","data":{"data":")" + std::string((size_t(1) << 20) + 10, 'A') + "\"}}";
    ASSERT_EQ(post("big", large, {{"Bundle-Auth", token()}}), 200);
    ASSERT_EQ(postMessage("big", "small"), 200);

    // The "large=fetch" query asks for announcements. Two events are read: the announcement of the
    // big body and the small message posted after it.
    const auto announced = ReadEvents(child.Port(), "/bundle/events/big?large=fetch", 2);
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].Type, "largeMessage");
    // The announcement carries only the byte count of the whole posted body, not the body itself.
    EXPECT_EQ(Json::parse(announced[0].Data), (Json{{"bytes", large.size()}}));
    EXPECT_EQ(announced[1].Type, "message");
    // Without asking, the stream carries the message itself: child_protocol_test.cpp.

    const std::string path = "/bundle/message/big/" + announced[0].Id;
    // The part of the event id before the first '-' is kept, so the "not an id" case below has the
    // child's own prefix but a suffix that is not a number.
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
    // No answer may carry Access-Control-Allow-Origin, so even a 200 cannot be read by a page of
    // another origin.
    for (const auto& c : cases) {
        const auto answer = plain->Get(c.path, c.headers);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.what;
        if (c.status == 200) {
            // EXPECT_TRUE on the comparison keeps a failure from printing both bodies of over 1
            // MiB.
            EXPECT_TRUE(answer->body == large) << c.what;
            EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json") << c.what;
        }
    }
}

// Each stop signal ends the child with exit code 0, also while a page holds its stream open.
TEST(ChildLifecycleTest, StopSignalsEndItCleanly) {
    // Each signal gets a fresh child, since every run ends with the signal.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ChildRunner child;
        ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
        // A page stream is held open while the signal arrives. ReadUntilClosed below then confirms
        // that the child closes the stream as it exits.
        const int page = OpenEventStream(child.Port(), "/bundle/events/open");
        ASSERT_GE(page, 0) << "signal " << signal;
        child.Signal(signal);
        EXPECT_EQ(child.WaitForExit(), std::optional<int>(0)) << "signal " << signal << "\n"
                                                              << child.ErrorOutput();
        EXPECT_TRUE(ReadUntilClosed(page)) << "signal " << signal;
        ::close(page);
    }
}

TEST(ChildLifecycleTest, RefusesToStartWithoutWhatItNeeds) {
    // A free port for cases that must fail for a reason other than the port itself.
    const int port = FreePort();
    const std::string portArgument = "--port=" + std::to_string(port);
    // Something else listens on this one.
    httplib::Server occupant;
    // The occupant stays bound for the whole loop, so both "in use" cases find its port taken.
    const int busy = occupant.bind_to_any_port("127.0.0.1");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::function<void(const fs::path&)> prepare;
        const char* message;
    };
    // Returns a prepare step that overwrites application.json with the given text.
    const auto writeConfig = [](const std::string& text) {
        return [text](const fs::path& folder) { std::ofstream(folder / "application.json") << text; };
    };
    // Each case must end with a nonzero exit code, and its message must appear in the child's
    // error output.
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
        // An empty result fails the case, because the child must exit by itself.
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
    // The secret is 64 characters, the length that the next test shows the child insists on.
    const std::string secret = "4f1f4b27f7154df796424cc30c3549e2c795e7345f0532608e46eca8138763b4";
    // The child's existing configuration is kept, and only "launchSecret" is set or cleared.
    const auto writeConfig = [](const fs::path& folder, bool flag) {
        Json config = Json::parse(readFile(folder / "application.json"));
        config["launchSecret"] = flag;
        std::ofstream(folder / "application.json") << config.dump();
    };
    // The Bundle-Auth value is formed as the host would form it: the TOTP of the key at the
    // current UTC time, passed through HexDigits.
    const auto tokenOf = [](const std::string& key) {
        return HexDigits(
            std::to_string(TOTP(QString::fromStdString(key)).Generate(QDateTime::currentDateTimeUtc())));
    };
    // Reads /proc/<pid>/cmdline or environ, which other processes of the same user can read.
    const auto contents = [](pid_t pid, const char* file) {
        return readFile(fs::path("/proc") / std::to_string(pid) / file);
    };

    struct Case {
        const char* what;
        bool flag;
        int statusWithIdentifier;
        int statusWithSecret;
    };
    // With the flag, a token made from the identifier gets 401 and one made from the secret gets
    // 200. Without the flag, these two results are reversed.
    for (const Case& c : {Case{"asked for", true, 401, 200}, Case{"not asked for", false, 200, 401}}) {
        ChildRunner child;
        writeConfig(child.Folder(), c.flag);
        // The secret is handed over before the start, in both cases, so only the flag decides
        // whether it is used.
        child.HandOverSecret(secret);
        ASSERT_TRUE(child.StartServing()) << c.what << child.ErrorOutput();
        httplib::Client client("127.0.0.1", child.Port());
        // Gives -1 when no answer comes, a value that matches no expected status.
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
        const auto code =
            TessavinBundle::DecodeAuthToken(Json::parse(offered->body).at("token").get<std::string>());
        ASSERT_TRUE(code) << c.what;
        const TOTP keyInUse(QString::fromStdString(c.flag ? secret : child.BundleIdentifier()));
        EXPECT_TRUE(keyInUse.Verify(*code)) << c.what;

        // Nothing of the secret shows where other processes of the user can look, and the pipe
        // it came through is closed once read.
        EXPECT_EQ(contents(child.Pid(), "cmdline").find(secret), std::string::npos) << c.what;
        EXPECT_EQ(contents(child.Pid(), "environ").find(secret), std::string::npos) << c.what;
        // The pipe exists in both cases. Only when the flag is on does the child read it and close
        // its end.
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
    // The first two cases hand over a well-formed secret but name a bad descriptor. The last three
    // use the default descriptor with a secret of 63 or 65 characters, or one with 'g', which is
    // not a hexadecimal digit.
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
        // A free port, so that the failure can come only from the secret.
        child.Start({"--port=" + std::to_string(FreePort())});
        const std::optional<int> exitCode = child.WaitForExit();
        ASSERT_TRUE(exitCode) << c.what;
        EXPECT_NE(*exitCode, 0) << c.what;
        EXPECT_NE(child.ErrorOutput().find(c.message), std::string::npos)
            << c.what << ": " << child.ErrorOutput();
    }
}

TEST(ChildTlsTest, CertificateNamesLoopbackAndIsKeptAcrossStarts) {
    ChildRunner child;
    ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
    const fs::path certificate = child.TlsFolder() / "certificate.pem";
    const fs::path key = child.TlsFolder() / "private_key.pem";
    // The generated key must be readable and writable by its owner alone.
    EXPECT_EQ(modeOf(key), 0600u);
    // Trusting exactly this certificate, both names it carries verify.
    EXPECT_TRUE(trustedHead("127.0.0.1", child.SecurePort(), certificate));
    EXPECT_TRUE(trustedHead("localhost", child.SecurePort(), certificate));
    const std::string certificateText = readFile(certificate);
    const std::string keyText = readFile(key);

    // A clean stop and a restart on the same folder must leave the certificate and key unchanged,
    // byte for byte.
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
             // The permission is added rather than replaced, so the owner bits stay and only the
             // group of others gains read access.
             fs::permissions(tls / "private_key.pem", fs::perms::others_read, fs::perm_options::add);
         }},
    };
    // One runner serves every case, so each case starts from the identity that the previous start
    // left in place.
    ChildRunner child;
    for (const Case& c : cases) {
        // A first start makes sure a working identity exists before it is damaged.
        ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
        child.Signal(SIGTERM);
        ASSERT_EQ(child.WaitForExit(), std::optional<int>(0));
        c.damage(child.TlsFolder());
        // Read after the damage. For a missing certificate this is an empty string, so any new
        // certificate differs from it.
        const std::string before = readFile(child.TlsFolder() / "certificate.pem");

        ASSERT_TRUE(child.StartServing()) << c.what << ": " << child.ErrorOutput();
        EXPECT_NE(readFile(child.TlsFolder() / "certificate.pem"), before) << c.what;
        // A replaced key must again be limited to its owner, including after the "readable by
        // others" case.
        EXPECT_EQ(modeOf(child.TlsFolder() / "private_key.pem"), 0600u) << c.what;
        EXPECT_TRUE(trustedHead("127.0.0.1", child.SecurePort(), child.TlsFolder() / "certificate.pem"))
            << c.what;
        child.Signal(SIGTERM);
        ASSERT_EQ(child.WaitForExit(), std::optional<int>(0));
    }
}

} // namespace
