// A child written in Python on the kit (kits/python/tessavinbundle_kit.py), installed as a
// script with a shebang and run by a real bundle window: the page client's round trip
// through it, how it ends, its command line, its bounds and the launch secret. The protocol
// it shares with the demo child (the host's token, the handshake, the resumable event stream,
// who may take tokens, malformed requests) is checked in child/child_protocol_test.cpp against
// both children.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QUrl>

#include <QElapsedTimer>
#include <QProcessEnvironment>
#include <QRandomGenerator>

#include <csignal>

#include <fcntl.h>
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

const QString BundleIdentifier = QStringLiteral("com.example.pykit");
const QString ScriptName = QStringLiteral("pychild");
const QString PageTitle = QStringLiteral("Client fixture");

// The child: the kit, plus endpoints of its own and an answer to the "ping" message.
// /api/env: the environment a process the child starts inherits.
const char* const ChildScript = R"(#!/usr/bin/env python3
import subprocess
import sys
import tessavinbundle_kit

def on_message(session_id, name, data):
    if name == "ping":
        child.publish(session_id, "pong", {"n": data["n"] + 1})

child = tessavinbundle_kit.Child(on_message=on_message)
child.route("GET", "/api/hello", lambda request: (200, "text/plain", "hello from python"))
child.route("GET", "/api/env", lambda request: (200, "text/plain", subprocess.run(["env"], capture_output=True).stdout))
sys.exit(child.run())
)";

// A child whose backlogs together hold little, so that their bound shows with a few
// messages; /api/hold answers only once its client hangs up (a request served at length).
const QString BoundScriptName = QStringLiteral("boundchild");
constexpr int TotalBacklogBytes = 32 << 20;
constexpr int TotalBacklogEvents = 200;
const char* const BoundScript = R"(#!/usr/bin/env python3
import sys
import tessavinbundle_kit

def hold(request):
    request.connection.settimeout(None)
    request.connection.recv(1)
    return 200, "text/plain", "held"

child = tessavinbundle_kit.Child(hub=tessavinbundle_kit.SessionHub(total_bytes=%1, total_events=%2))
child.route("GET", "/api/hold", hold)
sys.exit(child.run())
)";

// The kit's figures (docs/python-kit.md): per server.
constexpr int MaxConnections = 128;
constexpr int MaxStreams = 16;

QString currentToken() {
    return tokenFor(BundleIdentifier);
}

const QString SecretVariable = QStringLiteral("TESSAVINBUNDLE_LAUNCH_SECRET_FD");

class PythonKitTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        // Installed ahead of the window: the host then copies nothing and runs the script.
        ASSERT_TRUE(QDir().mkpath(folder() + QStringLiteral("/www")));
        ASSERT_TRUE(copyFile(QStringLiteral(KITS_DIR "/python/tessavinbundle_kit.py"),
                             folder() + QStringLiteral("/tessavinbundle_kit.py")));
        ASSERT_TRUE(copyFile(QStringLiteral(KITS_DIR "/js/tessavinbundle-client.js"),
                             folder() + QStringLiteral("/www/tessavinbundle-client.js")));
        ASSERT_TRUE(copyFile(QStringLiteral(FIXTURES_DIR "/client_page.html"),
                             folder() + QStringLiteral("/www/index.html")));
        writeFile(
            QStringLiteral("application.json"),
            QStringLiteral(R"({"version": 1, "bundleIdentifier": "%1"})").arg(BundleIdentifier).toUtf8());
        writeFile(ScriptName, ChildScript);
        QFile(script()).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        recordAsUpdated(folder(), 1);
    }

    void TearDown() override {
        for (const QString& name : {ScriptName, BoundScriptName})
            for (const qint64 pid : scriptProcesses(folder() + QLatin1Char('/') + name))
                ::kill(pid_t(pid), SIGKILL);
    }

    void writeBoundScript() const {
        writeFile(BoundScriptName,
                  QString::fromLatin1(BoundScript).arg(TotalBacklogBytes).arg(TotalBacklogEvents).toUtf8());
        QFile(folder() + QLatin1Char('/') + BoundScriptName)
            .setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
                                  const std::optional<QString>& secretVariable = std::nullopt) {
        auto kit = std::make_unique<Kit>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(SecretVariable);
        if (secretVariable)
            environment.insert(SecretVariable, *secretVariable);
        kit->Process->setProcessEnvironment(environment);
        kit->Process->start(folder() + QLatin1Char('/') + name, {QStringLiteral("--port=%1").arg(kit->Port)});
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

    TempEnvironment env;
};

class PythonKitRoundTrip : public PythonKitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PythonKitRoundTrip, ThePageReachesTheHostThroughThePythonChild) {
    const bool secure = GetParam();
    auto view = open(secure);
    ASSERT_NE(view->Viewer(), nullptr);
    EXPECT_TRUE(view->BaseURL().startsWith(secure ? QStringLiteral("https://") : QStringLiteral("http://")));
    QWebEnginePage* page = view->Viewer()->page();
    EXPECT_EQ(PageValue(page, QStringLiteral("client.ready")), true);
    EXPECT_EQ(PageValue(page, QStringLiteral("client.systemData.then((data) => data.name)")),
              "TessavinBundle");

    const Json setting = PageValue(page, QStringLiteral(R"((async () => {
        await client.call("internal_settingWrite", {name: "py.theme", value: "dark"});
        return client.call("internal_settingRead", {name: "py.theme", value: "light"});
      })())"));
    EXPECT_EQ(setting, Json::parse(R"({"name": "py.theme", "value": "dark"})"));

    // The host application's own message reaches the page, and the child's hook answers it.
    view->SendMessage(QStringLiteral("ping"), Json{{"n", 1}});
    EXPECT_EQ(PageValue(page, QStringLiteral(R"((async () => {
        while (!seen.all.includes("pong"))
          await new Promise((r) => setTimeout(r, 20));
        return seen.all.filter((name) => name === "ping" || name === "pong");
      })())")),
              Json::parse(R"(["ping", "pong"])"));
    EXPECT_EQ(PageValue(page, QStringLiteral("fetch('/api/hello').then((r) => r.text())")),
              "hello from python");
    if (secure) {
        EXPECT_TRUE(QFile::exists(folder() + QStringLiteral("/data/tls/private_key.pem")));
    }
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(PlainAndSecure, PythonKitRoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

// The host stops its child by signalling the processes whose executable is the child's file;
// a script's executable is its interpreter, so closing the window leaves a script child
// running (until the host process ends and the parent-death signal reaches it).
// A script's process runs the interpreter, not the script's file: the window stops the process
// it started all the same.
TEST_F(PythonKitTest, AScriptChildIsStoppedWhenItsWindowCloses) {
    {
        auto view = open(false);
        EXPECT_TRUE(ProcessesRunning(script()).isEmpty());
        ASSERT_EQ(scriptProcesses(script()).size(), 1);
        view->close();
    }
    EXPECT_TRUE(WaitFor([&] { return scriptProcesses(script()).isEmpty(); }, 10000));
}

TEST_F(PythonKitTest, ExitCodesOfTheCommandLine) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const QString busy = QString::number(probe.serverPort());
    const struct {
        QStringList arguments;
        bool breakConfig;
        int exitCode;
    } cases[] = {
        {{}, false, 2},
        {{QStringLiteral("--port=x")}, false, 2},
        {{QStringLiteral("--port=1"), QStringLiteral("--secureport=1")}, false, 2},
        {{QStringLiteral("--port=") + busy}, false, 1},
        {{QStringLiteral("--port=0")}, false, 2},
        {{QStringLiteral("--port=1")}, true, 1},
    };
    for (const auto& c : cases) {
        if (c.breakConfig)
            writeFile(QStringLiteral("application.json"), "{}");
        QProcess child;
        child.start(script(), c.arguments);
        ASSERT_TRUE(child.waitForFinished(15000)) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(child.exitCode(), c.exitCode)
            << c.arguments.join(' ').toStdString() << ": " << child.readAllStandardError().toStdString();
    }

    // Started by hand, it serves until SIGTERM and then ends with 0.
    writeFile(QStringLiteral("application.json"),
              QStringLiteral(R"({"version": 1, "bundleIdentifier": "%1"})").arg(BundleIdentifier).toUtf8());
    probe.close();
    QProcess child;
    child.start(script(), {QStringLiteral("--port=") + busy});
    ASSERT_TRUE(child.waitForStarted());
    httplib::Client http("127.0.0.1", busy.toInt());
    ASSERT_TRUE(WaitFor([&] {
        const auto answer = http.Head("/");
        return answer && answer->status == 200;
    }));
    child.terminate();
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
}

// --- The kit's bounds, on the kit run directly -----------------------------------------

TEST_F(PythonKitTest, TheBacklogsTogetherKeepWithinTheirBoundDroppingTheOldestFirst) {
    writeBoundScript();
    const auto kit = startKit(BoundScriptName);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    const qint64 before = procStatus(kit->Pid(), "VmRSS");
    ASSERT_GT(before, 0);
    httplib::Client http("127.0.0.1", kit->Port);
    const auto post = [&](const std::string& session, const std::string& data) {
        const auto answer =
            http.Post("/tessavinbundle/" + session, {{"Bundle-Auth", currentToken().toStdString()}},
                      R"({"name": "n", "data": )" + data + "}", "application/json");
        return answer ? answer->status : 0;
    };
    const std::string fill(8 << 20, 'x');
    const struct {
        std::string prefix;
        int sessions;
        int perSession;
        bool large;
    } cases[] = {
        {"large", 24, 1, true},   // 192 MiB in all, six times the bound in bytes
        {"small", 30, 10, false}, // 300 events, half as many again as the bound in events
    };
    for (const auto& c : cases) {
        for (int session = 0; session < c.sessions; ++session)
            for (int event = 0; event < c.perSession; ++event)
                ASSERT_EQ(post(c.prefix + std::to_string(session),
                               c.large
                                   ? R"({"s": )" + std::to_string(session) + R"(, "fill": ")" + fill + "\"}"
                                   : R"({"s": )" + std::to_string(session) + R"(, "e": )" +
                                         std::to_string(event) + "}"),
                          200);
        // The newest session keeps all its events.
        const std::string newest = c.prefix + std::to_string(c.sessions - 1);
        const std::string kept = readEvents(http, "/bundle/events/" + newest, c.perSession);
        EXPECT_NE(kept.find(R"("s":)" + std::to_string(c.sessions - 1)), std::string::npos) << c.prefix;
        if (!c.large) {
            EXPECT_NE(kept.find(R"("e":0})"), std::string::npos) << c.prefix;
            EXPECT_NE(kept.find(R"("e":9})"), std::string::npos) << c.prefix;
        }
        // The oldest session's events went: its page gets what is left, the newest only.
        ASSERT_EQ(post(c.prefix + "0", R"("marker")"), 200);
        const std::string left = readEvents(http, "/bundle/events/" + c.prefix + "0", 1);
        EXPECT_NE(left.find(R"(data: {"name":"n","data":"marker"})"), std::string::npos)
            << left.substr(0, 200);
        EXPECT_EQ(left.find(R"("s":0)"), std::string::npos) << c.prefix;
    }
    // Without the bound the kit would hold all 192 MiB; with it, the bound, the message being
    // handled (a few copies of it on its way) and the interpreter's own use come to far less.
    const qint64 grown = procStatus(kit->Pid(), "VmHWM") - before;
    EXPECT_LT(grown, (TotalBacklogBytes >> 10) + 96 * 1024) << "kB";
    RecordProperty("VmHWMGrowthKiB", std::to_string(grown));
    EXPECT_EQ(kit->Stop(), 0);
}

TEST_F(PythonKitTest, ConnectionsAndEventStreamsBeyondTheirCapsAreRefused) {
    writeBoundScript();
    const auto kit = startKit(BoundScriptName);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    httplib::Client http("127.0.0.1", kit->Port);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kit->Port) + "\r\n";
    const auto threads = [&] { return procStatus(kit->Pid(), "Threads"); };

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
        ASSERT_EQ(http.Post("/tessavinbundle/cap" + std::to_string(n),
                            {{"Bundle-Auth", currentToken().toStdString()}},
                            R"({"name": "n", "data": )" + text + "}", "application/json")
                      ->status,
                  200);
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
        EXPECT_LE(threads(), MaxConnections + 4);
    }

    // Connections being served do not: one more is answered 503 and closed at once, without
    // a thread of its own. ("100 Continue" shows each request being served.)
    std::vector<std::unique_ptr<RawClient>> held;
    for (int n = 0; n < MaxConnections - MaxStreams; ++n) {
        held.push_back(std::make_unique<RawClient>(kit->Port));
        ASSERT_TRUE(held.back()->Send("GET /api/hold HTTP/1.1\r\n" + host + "Expect: 100-continue\r\n\r\n"));
        ASSERT_TRUE(held.back()->ReadUntil("100 Continue")) << n << ": " << held.back()->Received;
    }
    const qint64 threadsAtCap = threads();
    EXPECT_LE(threadsAtCap, MaxConnections + 4);
    for (int extra = 0; extra < 5; ++extra) {
        RawClient refused(kit->Port);
        ASSERT_TRUE(refused.Connected());
        EXPECT_TRUE(refused.WaitClosed());
        EXPECT_EQ(refused.Received.rfind("HTTP/1.1 503 ", 0), 0u) << refused.Received;
    }
    EXPECT_LE(threads(), threadsAtCap);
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

TEST_F(PythonKitTest, SlowAndIdleClientsAreCutOff) {
    const auto kit = startKit(ScriptName);
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(kit->Port) + "\r\n";
    const struct {
        const char* name;
        std::string start;
        std::string trickle; // sent a few times a second, each time nothing came back
    } clients[] = {
        {"a head a byte at a time", "GET / HTTP/1.1\r\n" + host + "X-Slow: ", "x"},
        {"a body a byte at a time",
         "POST /tessavinbundle/slow HTTP/1.1\r\n" + host + "Bundle-Auth: " + currentToken().toStdString() +
             "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{",
         " "},
        {"a kept-alive connection without a next request", "HEAD / HTTP/1.1\r\n" + host + "\r\n", ""},
        {"a connection without a request", "", ""},
    };
    for (const auto& client : clients) {
        RawClient slow(kit->Port);
        ASSERT_TRUE(slow.Connected());
        ASSERT_TRUE(client.start.empty() || slow.Send(client.start));
        EXPECT_TRUE(slow.WaitClosed(client.trickle)) << client.name;
    }
    EXPECT_EQ(kit->Stop(), 0);
}

// The host holds the kit's ports from the draw on and hands them over; the kit serves them. The
// host keeps each port until the child has it, so a kit that bound its port itself could not
// start: the page showing is the proof that it served the handed sockets.
TEST_F(PythonKitTest, AKitThatAsksForItsSocketsServesTheOnesTheHostHandsOver) {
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

// --- The launch secret -------------------------------------------------------------------

TEST_F(PythonKitTest, WithTheLaunchSecretTheCodesAreKeyedByIt) {
    writeConfig(true);
    const QByteArray secret = randomSecret();
    SecretPipe pipe(secret);
    ASSERT_TRUE(pipe.Ready());
    const auto kit = startKit(ScriptName, pipe.Number());
    ASSERT_TRUE(kit->Process->waitForStarted());
    pipe.Close(); // the host keeps no copy either
    ASSERT_TRUE(ready(*kit)) << kit->Process->readAllStandardError().toStdString();
    httplib::Client http("127.0.0.1", kit->Port);

    const struct {
        QString key;
        int status;
    } posts[] = {{BundleIdentifier, 401}, {QString::fromLatin1(secret), 200}};
    for (const auto& post : posts) {
        const auto answer = http.Post(
            "/tessavinbundle/s1",
            {{"Bundle-Auth",
              EncodeAuthToken(TOTP(post.key).Generate(QDateTime::currentDateTimeUtc())).toStdString()}},
            R"({"name": "note", "data": 1})", "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, post.status) << post.key.toStdString();
    }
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
TEST_F(PythonKitTest, TheHostAndThePageWorkThroughAChildKeyedByTheLaunchSecret) {
    writeConfig(true);
    auto view = open(false);
    ASSERT_NE(view->Viewer(), nullptr);
    QWebEnginePage* page = view->Viewer()->page();
    EXPECT_EQ(PageValue(page, QStringLiteral("client.ready")), true);
    // A call to the host (the page's token) and the host's message with the child's answer.
    const Json setting = PageValue(page, QStringLiteral(R"((async () => {
        await client.call("internal_settingWrite", {name: "py.secret", value: "kept"});
        return client.call("internal_settingRead", {name: "py.secret", value: ""});
      })())"));
    EXPECT_EQ(setting, Json::parse(R"({"name": "py.secret", "value": "kept"})"));
    view->SendMessage(QStringLiteral("ping"), Json{{"n", 41}});
    EXPECT_EQ(PageValue(page, QStringLiteral(R"((async () => {
        while (!seen.all.includes("pong"))
          await new Promise((r) => setTimeout(r, 20));
        return true;
      })())")),
              true);
    // The bundle identifier no longer makes a code the child takes.
    httplib::Client http("127.0.0.1", QUrl(view->BaseURL()).port());
    const auto answer = http.Post("/tessavinbundle/s1", {{"Bundle-Auth", currentToken().toStdString()}},
                                  R"({"name": "note", "data": 1})", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(PythonKitTest, WithoutTheLaunchSecretTheBundleIdentifierKeysTheCodes) {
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
        for (const auto& [key, status] :
             {std::pair{BundleIdentifier, 200}, std::pair{QString::fromLatin1(secret), 401}}) {
            const auto answer = http.Post(
                "/tessavinbundle/s1",
                {{"Bundle-Auth",
                  EncodeAuthToken(TOTP(key).Generate(QDateTime::currentDateTimeUtc())).toStdString()}},
                R"({"name": "note", "data": 1})", "application/json");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, status) << c.name << ": " << key.toStdString();
        }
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

TEST_F(PythonKitTest, ALaunchSecretThatCannotBeHadEndsTheStart) {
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
