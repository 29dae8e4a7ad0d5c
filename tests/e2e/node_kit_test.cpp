// A child written for Node on the kit (kits/node, installed as the package
// node_modules/tessavinbundle-kit beside the script), an executable script with a shebang run by
// a real bundle window: the page client's round trip through it, plain and secure, how it ends,
// its command line, its bounds and the launch secret. The protocol it shares with the other
// children (the host's token, the handshake, the resumable event stream, who may take tokens,
// malformed requests) is checked in child/child_protocol_test.cpp against each of them.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUrl>

#include <csignal>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "../bundle/view_test_support.h"
#include "kit_support.h"
#include "page_support.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString BundleIdentifier = QStringLiteral("com.example.nodekit");
const QString ScriptName = QStringLiteral("nodechild");
const QString PageTitle = QStringLiteral("Client fixture");
const QString SecretVariable = QStringLiteral("TESSAVINBUNDLE_LAUNCH_SECRET_FD");

// The child: the kit, plus endpoints of its own and an answer to the "ping" message.
// /api/env: the environment a process the child starts inherits.
const char* const ChildScript = R"(#!/usr/bin/env node
import("tessavinbundle-kit").then(async ({ Child }) => {
  const { execFileSync } = await import("node:child_process");
  const child = new Child({
    onMessage(sessionId, name, data) {
      if (name === "ping") child.publish(sessionId, "pong", { n: data.n + 1 });
    },
  });
  child.route("GET", "/api/hello", () => [200, "text/plain", "hello from node"]);
  child.route("GET", "/api/env", () => [200, "text/plain", execFileSync("env")]);
  process.exit(await child.run());
});
)";

// A child whose backlogs together hold little, so that their bound shows with a few messages;
// /api/hold answers only once its client hangs up (a request served at length).
const QString BoundScriptName = QStringLiteral("boundchild");
constexpr int TotalBacklogBytes = 32 << 20;
constexpr int TotalBacklogEvents = 200;
const char* const BoundScript = R"(#!/usr/bin/env node
import("tessavinbundle-kit").then(async ({ Child, SessionHub }) => {
  const child = new Child({ hub: new SessionHub({ totalBytes: %1, totalEvents: %2 }) });
  child.route("GET", "/api/hold", (request) =>
    new Promise((resolve) => request.socket.once("close", () => resolve([200, "text/plain", "held"]))));
  process.exit(await child.run());
});
)";

// The kit's figures (docs/node-kit.md): per server.
constexpr int MaxConnections = 128;
constexpr int MaxStreams = 16;

class NodeKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        // Installed ahead of the window: the host then copies nothing and runs the script.
        const QString package = folder() + QStringLiteral("/node_modules/tessavinbundle-kit");
        ASSERT_TRUE(QDir().mkpath(folder() + QStringLiteral("/www")));
        ASSERT_TRUE(QDir().mkpath(package));
        for (const QString& file : {QStringLiteral("package.json"), QStringLiteral("index.js")})
            ASSERT_TRUE(
                copyFile(QStringLiteral(KITS_DIR "/node/") + file, package + QLatin1Char('/') + file));
        ASSERT_TRUE(copyFile(QStringLiteral(KITS_DIR "/js/tessavinbundle-client.js"),
                             folder() + QStringLiteral("/www/tessavinbundle-client.js")));
        ASSERT_TRUE(copyFile(QStringLiteral(FIXTURES_DIR "/client_page.html"),
                             folder() + QStringLiteral("/www/index.html")));
        writeConfig(false);
        writeScript(ScriptName, ChildScript);
        recordAsUpdated(folder(), 1);
    }

    void TearDown() override {
        for (const QString& name : {ScriptName, BoundScriptName})
            for (const qint64 pid : scriptProcesses(folder() + QLatin1Char('/') + name))
                ::kill(pid_t(pid), SIGKILL);
    }

    void writeScript(const QString& name, const QByteArray& text) const {
        writeFile(name, text);
        QFile(folder() + QLatin1Char('/') + name)
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void writeBoundScript() const {
        writeScript(BoundScriptName,
                    QString::fromLatin1(BoundScript).arg(TotalBacklogBytes).arg(TotalBacklogEvents).toUtf8());
    }
    void writeConfig(bool launchSecret, bool listenSockets = false) const {
        writeFile(QStringLiteral("application.json"),
                  QStringLiteral(R"({"version": 1, "bundleIdentifier": "%1"%2%3})")
                      .arg(BundleIdentifier,
                           launchSecret ? QStringLiteral(R"(, "launchSecret": true)") : QString(),
                           listenSockets ? QStringLiteral(R"(, "listenSockets": true)") : QString())
                      .toUtf8());
    }

    // The kit run by the test as the host runs it (no window), on a free port; with
    // `secretVariable`, TESSAVINBUNDLE_LAUNCH_SECRET_FD set to it.
    struct Kit {
        std::unique_ptr<QProcess> Process = std::make_unique<QProcess>();
        int Port = freePort();
        int SecurePort = 0;
        qint64 Pid() const { return Process->processId(); }
        // Ends it with SIGTERM; its exit code, -1 when it did not end normally.
        int Stop() {
            Process->terminate();
            if (!Process->waitForFinished(10000) || Process->exitStatus() != QProcess::NormalExit)
                return -1;
            return Process->exitCode();
        }
    };
    std::unique_ptr<Kit> startKit(const QString& name,
                                  const std::optional<QString>& secretVariable = std::nullopt,
                                  bool secure = false) {
        auto kit = std::make_unique<Kit>();
        QStringList arguments{QStringLiteral("--port=%1").arg(kit->Port)};
        if (secure) {
            do
                kit->SecurePort = freePort();
            while (kit->SecurePort == kit->Port);
            arguments << QStringLiteral("--secureport=%1").arg(kit->SecurePort);
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(SecretVariable);
        if (secretVariable)
            environment.insert(SecretVariable, *secretVariable);
        kit->Process->setProcessEnvironment(environment);
        kit->Process->start(folder() + QLatin1Char('/') + name, arguments);
        return kit;
    }
    // Waits until the kit answers; false when it ended instead.
    static bool ready(Kit& kit) {
        httplib::Client http("127.0.0.1", kit.Port);
        WaitFor([&] {
            if (kit.Process->state() == QProcess::NotRunning)
                return true;
            const auto answer = http.Head("/");
            return answer && answer->status == 200;
        });
        return kit.Process->state() == QProcess::Running;
    }
    static int post(httplib::Client& http, const std::string& session, const QString& key,
                    const std::string& data = "1") {
        const auto answer =
            http.Post("/tessavinbundle/" + session, {{"Bundle-Auth", tokenFor(key).toStdString()}},
                      R"({"name": "n", "data": )" + data + "}", "application/json");
        return answer ? answer->status : 0;
    }

    QString folder() const {
        return env.DataHome() + QLatin1Char('/') + BundleIdentifier + QStringLiteral("/application");
    }
    QString script() const { return folder() + QLatin1Char('/') + ScriptName; }
    void writeFile(const QString& name, const QByteArray& content) const {
        QFile file(folder() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    std::unique_ptr<RecordingView> open(bool secure) {
        auto view = std::make_unique<RecordingView>(QCoreApplication::applicationDirPath() +
                                                        QStringLiteral("/resources"),
                                                    [secure](RecordingView& v) {
                                                        v.Project().BundleID = BundleIdentifier;
                                                        v.Project().ExecutableName = ScriptName;
                                                        v.Project().Secure = secure;
                                                    });
        EXPECT_TRUE(WaitFor([&] { return view->ReadyCount > 0 && view->windowTitle() == PageTitle; }, 30000));
        return view;
    }

    // The page's round trip: the handshake's system data, a setting written and read through
    // the host, the host application's message answered by the child's hook, and an endpoint of
    // the child's own.
    void expectRoundTrip(RecordingView& view, int n) {
        ASSERT_NE(view.Viewer(), nullptr);
        QWebEnginePage* page = view.Viewer()->page();
        EXPECT_EQ(PageValue(page, QStringLiteral("client.ready")), true);
        EXPECT_EQ(PageValue(page, QStringLiteral("client.systemData.then((data) => data.name)")),
                  "TessavinBundle");
        const Json setting = PageValue(page, QStringLiteral(R"((async () => {
            await client.call("internal_settingWrite", {name: "node.theme", value: "dark%1"});
            return client.call("internal_settingRead", {name: "node.theme", value: "light"});
          })())")
                                                 .arg(n));
        EXPECT_EQ(setting, (Json{{"name", "node.theme"}, {"value", "dark" + std::to_string(n)}}));
        view.SendMessage(QStringLiteral("ping"), Json{{"n", n}});
        EXPECT_EQ(PageValue(page, QStringLiteral(R"((async () => {
            while (!seen.all.includes("pong"))
              await new Promise((r) => setTimeout(r, 20));
            return seen.all.filter((name) => name === "ping" || name === "pong");
          })())")),
                  Json::parse(R"(["ping", "pong"])"));
        EXPECT_EQ(PageValue(page, QStringLiteral("fetch('/api/hello').then((r) => r.text())")),
                  "hello from node");
    }

    TempEnvironment env;
};

class NodeKitRoundTrip : public NodeKitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NodeKitRoundTrip, ThePageReachesTheHostThroughTheNodeChild) {
    const bool secure = GetParam();
    auto view = open(secure);
    EXPECT_TRUE(view->BaseURL().startsWith(secure ? QStringLiteral("https://") : QStringLiteral("http://")));
    expectRoundTrip(*view, 1);
    if (secure) {
        // Made by the kit at this first HTTPS start, its key for the user alone.
        const QString key = folder() + QStringLiteral("/data/tls/private_key.pem");
        EXPECT_TRUE(QFile::exists(key));
        EXPECT_EQ(QFile::permissions(key) & (QFile::ReadGroup | QFile::ReadOther | QFile::ReadOwner),
                  QFile::ReadOwner);
    }
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, NodeKitRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// A script's process runs the interpreter, not the script's file: the window stops the process it
// started all the same.
TEST_F(NodeKitTest, AScriptChildIsStoppedWhenItsWindowCloses) {
    {
        auto view = open(false);
        ASSERT_EQ(scriptProcesses(script()).size(), 1);
        view->close();
    }
    EXPECT_TRUE(WaitFor([&] { return scriptProcesses(script()).isEmpty(); }, 10000));
}

TEST_F(NodeKitTest, ExitCodesOfTheCommandLine) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString busy = QString::number(probe.serverPort());
    const struct {
        QStringList arguments;
        QByteArray config; // application.json, when not the usual one
        int exitCode;
    } cases[] = {
        {{}, {}, 2},
        {{QStringLiteral("--port=x")}, {}, 2},
        {{QStringLiteral("--port=1"), QStringLiteral("--secureport=1")}, {}, 2},
        {{QStringLiteral("--port=0")}, {}, 2},
        {{QStringLiteral("--port=70000")}, {}, 2},
        {{QStringLiteral("--port=1"), QStringLiteral("--other")}, {}, 2},
        {{QStringLiteral("--port=") + busy}, {}, 1},
        {{QStringLiteral("--port=1")}, "{}", 1},
        {{QStringLiteral("--port=1")}, "not json", 1},
    };
    for (const auto& c : cases) {
        if (!c.config.isEmpty())
            writeFile(QStringLiteral("application.json"), c.config);
        QProcess child;
        child.start(script(), c.arguments);
        ASSERT_TRUE(child.waitForFinished(15000)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(child.exitCode(), c.exitCode)
            << c.arguments.join(' ').toStdString() << ": " << child.readAllStandardError().toStdString();
        writeConfig(false);
    }

    // Started by hand, it serves until a stop signal and then ends with 0, its streams ended.
    probe.close();
    for (const int stop : {SIGTERM, SIGINT, SIGHUP}) {
        const auto kit = startKit(ScriptName);
        ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
        RawClient stream(kit->Port);
        ASSERT_TRUE(stream.Send(
            "GET /bundle/events/s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(kit->Port) + "\r\n\r\n"));
        ASSERT_TRUE(stream.ReadUntil("retry: 1000\n\n"));
        ::kill(pid_t(kit->Pid()), stop);
        ASSERT_TRUE(kit->Process->waitForFinished(10000)) << stop;
        EXPECT_EQ(kit->Process->exitStatus(), QProcess::NormalExit) << stop;
        EXPECT_EQ(kit->Process->exitCode(), 0) << stop;
        EXPECT_TRUE(stream.WaitClosed({}, 5000)) << stop;
    }
}

// --- The kit's bounds, on the kit run directly ---------------------------------------------

TEST_F(NodeKitTest, TheBacklogsTogetherKeepWithinTheirBoundDroppingTheOldestFirst) {
    writeBoundScript();
    const auto kit = startKit(BoundScriptName);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    const qint64 before = procStatus(kit->Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    httplib::Client http("127.0.0.1", kit->Port);
    const std::string fill(8 << 20, 'x');
    // The engine collects what a message leaves behind when it sees fit, so the high-water mark
    // is taken twice: after a third of the large messages, and after all of them.
    constexpr int LargeSessions = 72; // 576 MiB in all, eighteen times the bound in bytes
    qint64 atAThird = 0;
    const struct {
        std::string prefix;
        int sessions;
        int perSession;
        bool large;
    } cases[] = {
        {"large", LargeSessions, 1, true},
        {"small", 30, 10, false}, // 300 events, half as many again as the bound in events
    };
    for (const auto& c : cases) {
        for (int session = 0; session < c.sessions; ++session) {
            for (int event = 0; event < c.perSession; ++event)
                ASSERT_EQ(post(http, c.prefix + std::to_string(session), BundleIdentifier,
                               c.large
                                   ? R"({"s": )" + std::to_string(session) + R"(, "fill": ")" + fill + "\"}"
                                   : R"({"s": )" + std::to_string(session) + R"(, "e": )" +
                                         std::to_string(event) + "}"),
                          200);
            if (c.large && session + 1 == LargeSessions / 3)
                atAThird = procStatus(kit->Pid(), "VmHWM");
        }
        // The newest session keeps all its events.
        const std::string newest = c.prefix + std::to_string(c.sessions - 1);
        const std::string kept = readEvents(http, "/bundle/events/" + newest, c.perSession);
        EXPECT_NE(kept.find(R"("s":)" + std::to_string(c.sessions - 1)), std::string::npos) << c.prefix;
        if (!c.large) {
            EXPECT_NE(kept.find(R"("e":0})"), std::string::npos) << c.prefix;
            EXPECT_NE(kept.find(R"("e":9})"), std::string::npos) << c.prefix;
        }
        // The oldest session's events went: its page gets what is left, the newest only.
        ASSERT_EQ(post(http, c.prefix + "0", BundleIdentifier, R"("marker")"), 200);
        const std::string left = readEvents(http, "/bundle/events/" + c.prefix + "0", 1);
        EXPECT_NE(left.find(R"(data: {"name":"n","data":"marker"})"), std::string::npos)
            << left.substr(0, 200);
        EXPECT_EQ(left.find(R"("s":0,)"), std::string::npos) << c.prefix;
    }
    // Without the bound the kit would hold all 576 MiB, 384 of them posted after the first
    // mark. With it, the memory stops growing: the bound, the message being handled (a few
    // copies of it on its way) and what the engine has not collected yet.
    const qint64 atTheEnd = procStatus(kit->Pid(), "VmHWM");
    EXPECT_LT(atTheEnd - atAThird, 96 * 1024) << "kB";
    EXPECT_LT(atTheEnd - before, (TotalBacklogBytes >> 10) + 256 * 1024) << "kB";
    RecordProperty("VmHWMGrowthKiB", std::to_string(atTheEnd - before));
    EXPECT_EQ(kit->Stop(), 0);
}

TEST_F(NodeKitTest, ConnectionsAndEventStreamsBeyondTheirCapsAreRefused) {
    writeBoundScript();
    const auto kit = startKit(BoundScriptName);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    httplib::Client http("127.0.0.1", kit->Port);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kit->Port) + "\r\n";
    const int baseSockets = openSockets(kit->Pid());

    // One stream more than the cap ends the oldest; the others go on.
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int n = 0; n <= MaxStreams; ++n) {
        streams.push_back(std::make_unique<RawClient>(kit->Port));
        ASSERT_TRUE(streams.back()->Send("GET /bundle/events/cap" + std::to_string(n) + " HTTP/1.1\r\n" +
                                         host + "\r\n"));
        ASSERT_TRUE(streams.back()->ReadUntil("retry: 1000\n\n")) << n;
    }
    EXPECT_TRUE(streams.front()->WaitClosed());
    for (const int n : {1, MaxStreams}) {
        const std::string text = "\"for " + std::to_string(n) + "\"";
        ASSERT_EQ(post(http, "cap" + std::to_string(n), BundleIdentifier, text), 200);
        EXPECT_TRUE(streams[size_t(n)]->ReadUntil(text)) << n;
    }

    // Connections waiting for a request (here: heads that never end) make way for a new one.
    {
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (int n = 0; n < MaxConnections - MaxStreams; ++n) {
            waiting.push_back(std::make_unique<RawClient>(kit->Port));
            ASSERT_TRUE(waiting.back()->Send("GET / HTTP/1.1\r\n"));
        }
        const auto answer = http.Head("/");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_LE(openSockets(kit->Pid()), baseSockets + MaxConnections + 1);
    }

    // Connections being served do not: one more is answered 503 and closed at once. ("100
    // Continue" shows each request being served.)
    std::vector<std::unique_ptr<RawClient>> held;
    for (int n = 0; n < MaxConnections - MaxStreams; ++n) {
        held.push_back(std::make_unique<RawClient>(kit->Port));
        ASSERT_TRUE(held.back()->Send("GET /api/hold HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n\r\n"));
        ASSERT_TRUE(held.back()->ReadUntil("100 Continue")) << n << ": " << held.back()->Received;
    }
    for (int extra = 0; extra < 5; ++extra) {
        RawClient refused(kit->Port);
        ASSERT_TRUE(refused.Connected());
        EXPECT_TRUE(refused.WaitClosed());
        EXPECT_EQ(refused.Received.rfind("HTTP/1.1 503 ", 0), 0u) << refused.Received;
    }
    EXPECT_LE(openSockets(kit->Pid()), baseSockets + MaxConnections + 1);
    const auto busy = http.Head("/");
    EXPECT_TRUE(!busy || busy->status == 503);

    // A connection that ends frees its place for the next client.
    held.front().reset();
    EXPECT_TRUE(WaitFor([&] {
        const auto answer = http.Head("/");
        return answer && answer->status == 200;
    }));
    held.clear();
    streams.clear();
    EXPECT_EQ(kit->Stop(), 0);
}

// Each slow or silent client is cut off after its own time (docs/node-kit.md): a trickle of bytes
// does not stretch it.
TEST_F(NodeKitTest, SlowAndIdleClientsAreCutOff) {
    const auto kit = startKit(ScriptName, std::nullopt, true);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kit->Port) + "\r\n";
    const struct {
        const char* name;
        std::string start;
        std::string trickle; // sent a few times a second, each time nothing came back
        int limitMs;         // the kit's time for it, with a second for a busy machine
        bool secure = false;
    } clients[] = {
        {"a head a byte at a time", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", "x", 2000 + 5000 + 1000},
        {"a body a byte at a time",
         "POST /tessavinbundle/slow HTTP/1.1\r\n" + host +
             "Bundle-Auth: " + tokenFor(BundleIdentifier).toStdString() +
             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
         " ", 5000 + 2000 + 1000},
        // Its time in all would be half an hour: each wait for the next piece has its own limit.
        {"a large body that stops coming",
         "POST /tessavinbundle/slow HTTP/1.1\r\n" + host +
             "Bundle-Auth: " + tokenFor(BundleIdentifier).toStdString() +
             "\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{",
         "", 5000 + 1000},
        {"a kept-alive connection without a next request", "HEAD / HTTP/1.1\r\n" + host + "\r\n", "",
         2000 + 1000},
        {"a connection without a request", "", "", 2000 + 1000},
        // On the HTTPS port: the first bytes of a TLS record, then nothing more than a trickle.
        {"a TLS handshake that never ends", std::string("\x16\x03\x01\x02\x00\x01", 6), std::string(1, '\0'),
         5000 + 1000, true},
    };
    for (const auto& client : clients) {
        RawClient slow(client.secure ? kit->SecurePort : kit->Port);
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(client.start.empty() || slow.Send(client.start));
        qint64 took = 0;
        EXPECT_TRUE(slow.WaitClosed(client.trickle, 30000, &took)) << client.name;
        EXPECT_LT(took, client.limitMs) << client.name;
    }
    EXPECT_EQ(kit->Stop(), 0);
}

// The host holds the kit's ports from the draw on and hands them over; the kit serves them. The
// host keeps each port until the child has it, so a kit that bound its port itself could not
// start: the page showing is the proof that it served the handed sockets.
TEST_F(NodeKitTest, AKitThatAsksForItsSocketsServesTheOnesTheHostHandsOver) {
    writeConfig(true, true);
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "plain");
        auto view = open(secure);
        ASSERT_NE(view->Viewer(), nullptr);
        if (!secure) {
            // Programs the child starts do not take the sockets for their own.
            httplib::Client http("127.0.0.1", QUrl(view->BaseURL()).port());
            const auto inherited = http.Get("/api/env");
            ASSERT_TRUE(inherited && inherited->status == 200);
            EXPECT_EQ(inherited->body.find("LISTEN_FDS"), std::string::npos);
            EXPECT_EQ(inherited->body.find("LISTEN_PID"), std::string::npos);
        }
    }
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// --- The launch secret -------------------------------------------------------------------------

TEST_F(NodeKitTest, WithTheLaunchSecretTheCodesAreKeyedByIt) {
    writeConfig(true);
    const QByteArray secret = randomSecret();
    SecretPipe pipe(secret);
    ASSERT_TRUE(pipe.Ready());
    const auto kit = startKit(ScriptName, pipe.Number());
    ASSERT_TRUE(kit->Process->waitForStarted());
    pipe.Close(); // the host keeps no copy either
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    httplib::Client http("127.0.0.1", kit->Port);

    EXPECT_EQ(post(http, "s1", BundleIdentifier), 401);
    EXPECT_EQ(post(http, "s1", QString::fromLatin1(secret)), 200);
    const auto token = http.Get("/bundle/token");
    ASSERT_TRUE(token && token->status == 200);
    const auto code = DecodeAuthToken(Json::parse(token->body)["token"].get<std::string>());
    ASSERT_TRUE(code);
    EXPECT_TRUE(TOTP(QString::fromLatin1(secret)).Verify(*code));

    // Nowhere another process could read it, and not handed on.
    EXPECT_FALSE(procFile(kit->Pid(), QStringLiteral("cmdline")).contains(secret));
    EXPECT_FALSE(procFile(kit->Pid(), QStringLiteral("environ")).contains(secret));
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(kit->Pid()));
    ASSERT_TRUE(descriptors.exists());
    for (const QString& fd : descriptors.entryList(QDir::Files | QDir::System))
        EXPECT_NE(QFile::symLinkTarget(descriptors.filePath(fd)).toUtf8(), pipe.Link) << fd.toStdString();
    const auto inherited = http.Get("/api/env");
    ASSERT_TRUE(inherited && inherited->status == 200);
    EXPECT_EQ(inherited->body.find(SecretVariable.toStdString()), std::string::npos);
    EXPECT_NE(inherited->body.find("HOME="), std::string::npos);
    EXPECT_EQ(kit->Stop(), 0);
}

// With the real host: it hands the secret over, and both directions keep working with it.
TEST_F(NodeKitTest, TheHostAndThePageWorkThroughAChildKeyedByTheLaunchSecret) {
    writeConfig(true);
    auto view = open(false);
    expectRoundTrip(*view, 41);
    // The bundle identifier no longer makes a code the child takes.
    httplib::Client http("127.0.0.1", QUrl(view->BaseURL()).port());
    EXPECT_EQ(post(http, "s1", BundleIdentifier), 401);
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(NodeKitTest, WithoutTheLaunchSecretTheBundleIdentifierKeysTheCodes) {
    const QByteArray secret = randomSecret();
    const struct {
        const char* name;
        bool flag;
        bool handedOver;
        int notices; // of the fallback, on stderr
    } cases[] = {
        {"no flag: a variable is ignored", false, true, 0},
        {"the flag, started by hand without a secret", true, false, 1},
    };
    for (const auto& c : cases) {
        writeConfig(c.flag);
        SecretPipe pipe(secret);
        ASSERT_TRUE(pipe.Ready());
        const auto kit = startKit(ScriptName, c.handedOver ? std::optional(pipe.Number()) : std::nullopt);
        ASSERT_TRUE(ready(*kit)) << c.name << ": " << kit->Process->readAllStandardError().toStdString();
        httplib::Client http("127.0.0.1", kit->Port);
        EXPECT_EQ(post(http, "s1", BundleIdentifier), 200) << c.name;
        EXPECT_EQ(post(http, "s1", QString::fromLatin1(secret)), 401) << c.name;
        const auto token = http.Get("/bundle/token");
        ASSERT_TRUE(token && token->status == 200);
        EXPECT_TRUE(TOTP(BundleIdentifier)
                        .Verify(*DecodeAuthToken(Json::parse(token->body)["token"].get<std::string>())));
        EXPECT_EQ(kit->Stop(), 0);
        EXPECT_EQ(
            QString::fromUtf8(kit->Process->readAllStandardError()).count(QStringLiteral("no launch secret")),
            c.notices)
            << c.name;
    }
}

TEST_F(NodeKitTest, ALaunchSecretThatCannotBeHadEndsTheStart) {
    writeConfig(true);
    const struct {
        const char* name;
        std::optional<QByteArray> piped; // else the variable is `variable`
        QString variable;
    } cases[] = {
        {"not a number", std::nullopt, QStringLiteral("three")},
        {"empty", std::nullopt, QString()},
        {"a descriptor that is not open", std::nullopt, QStringLiteral("987")},
        {"too short", randomSecret().left(63), {}},
        {"too long", randomSecret() + "0", {}},
        {"with a newline", randomSecret() + "\n", {}},
        {"not hexadecimal", QByteArray(64, 'g'), {}},
        {"nothing", QByteArray(), {}},
    };
    for (const auto& c : cases) {
        SecretPipe pipe(c.piped.value_or(QByteArray()));
        ASSERT_TRUE(pipe.Ready());
        const auto kit = startKit(ScriptName, c.piped ? pipe.Number() : c.variable);
        ASSERT_TRUE(kit->Process->waitForFinished(15000)) << c.name;
        const QString error = QString::fromUtf8(kit->Process->readAllStandardError());
        EXPECT_EQ(kit->Process->exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(kit->Process->exitCode(), 1) << c.name << ": " << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("launch secret"))) << c.name << ": " << error.toStdString();
    }
}

} // namespace
