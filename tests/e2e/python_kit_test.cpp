// A child written in Python on the kit (kits/python/tessavinbundle_kit.py), installed as a
// script with a shebang and run by a real bundle window: the page client's round trip
// through it, its checks on the host's posts and on who may take tokens, its resumable
// event stream, and how it ends.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QUrl>

#include <csignal>

#include <httplib.h>

#include "../bundle/view_test_support.h"
#include "page_support.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString BundleIdentifier = QStringLiteral("com.example.pykit");
const QString ScriptName = QStringLiteral("pychild");
const QString PageTitle = QStringLiteral("Client fixture");

// The child: the kit, plus an endpoint of its own and an answer to the "ping" message.
const char* const ChildScript = R"(#!/usr/bin/env python3
import sys
import tessavinbundle_kit

def on_message(session_id, name, data):
    if name == "ping":
        child.publish(session_id, "pong", {"n": data["n"] + 1})

child = tessavinbundle_kit.Child(on_message=on_message)
child.route("GET", "/api/hello", lambda request: (200, "text/plain", "hello from python"))
sys.exit(child.run())
)";

bool copyFile(const QString& from, const QString& to) {
    QFile::remove(to);
    return QFile::copy(from, to);
}

// Process ids of the processes whose command line names the file (a script's executable is
// its interpreter, so the process table shows the script only there).
QList<qint64> scriptProcesses(const QString& script) {
    QList<qint64> found;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().split('\0').contains(script.toUtf8()))
            found << pid;
    }
    return found;
}

QString currentToken() {
    return EncodeAuthToken(TOTP(BundleIdentifier).Generate(QDateTime::currentDateTimeUtc()));
}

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
    }

    void TearDown() override {
        for (const qint64 pid : scriptProcesses(script()))
            ::kill(pid_t(pid), SIGKILL);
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

TEST_F(PythonKitTest, TheChildChecksTheHostsTokenAndGivesTokensOnlyToItsOwnPage) {
    auto view = open(false);
    const int port = QUrl(view->BaseURL()).port();
    const std::string own = "127.0.0.1:" + std::to_string(port);
    httplib::Client http("127.0.0.1", port);

    EXPECT_EQ(http.Head("/")->status, 200);

    const std::string message = R"({"name": "note", "data": {"text": "hi"}})";
    const struct {
        std::string auth;
        int status;
    } posts[] = {
        {currentToken().toStdString(), 200},
        {"", 401},
        {"3030", 401},                             // a code, but not the current one
        {"zz", 401},                               // not hex
        {currentToken().toStdString() + "4", 401}, // odd length
    };
    for (const auto& post : posts) {
        const auto answer =
            http.Post("/tessavinbundle/s1", {{"Bundle-Auth", post.auth}}, message, "application/json");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, post.status) << post.auth;
    }
    const auto badBody = http.Post("/tessavinbundle/s1", {{"Bundle-Auth", currentToken().toStdString()}},
                                   R"({"data": 1})", "application/json");
    EXPECT_EQ(badBody->status, 400);

    const struct {
        httplib::Headers headers;
        int status;
    } asks[] = {
        {{}, 200},
        {{{"Origin", "http://" + own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {{{"Host", "localhost:" + std::to_string(port)}}, 200},
        {{{"Origin", "http://evil.example"}}, 403},
        {{{"Origin", "https://" + own}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
        {{{"Host", "evil.example:" + std::to_string(port)}}, 403}, // DNS rebinding
    };
    for (const auto& ask : asks) {
        const auto answer = http.Get("/bundle/token", ask.headers);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, ask.status);
        if (answer->status == 200) {
            const Json token = Json::parse(answer->body);
            const auto code = DecodeAuthToken(token["token"].get<std::string>());
            ASSERT_TRUE(code) << answer->body;
            EXPECT_TRUE(TOTP(BundleIdentifier).Verify(*code));
            EXPECT_TRUE(token["validFor"].get<int>() > 0 && token["validFor"].get<int>() <= 60);
        }
    }
}

TEST_F(PythonKitTest, TheEventStreamResumesAfterTheLastEventSeen) {
    auto view = open(false);
    httplib::Client http("127.0.0.1", QUrl(view->BaseURL()).port());
    for (int n = 1; n <= 3; ++n)
        ASSERT_EQ(http.Post("/tessavinbundle/s2", {{"Bundle-Auth", currentToken().toStdString()}},
                            QStringLiteral(R"({"name": "n", "data": %1})").arg(n).toStdString(),
                            "application/json")
                      ->status,
                  200);

    // Reads the stream until it holds `events` events.
    const auto read = [&](const httplib::Headers& headers, const std::string& path, int events) {
        std::string text;
        http.Get(path, headers, [&](const char* data, size_t length) {
            text.append(data, length);
            size_t count = 0;
            for (size_t at = text.find("\n\nid: "); at != std::string::npos;
                 at = text.find("\n\nid: ", at + 1))
                ++count;
            return int(count) < events || text.size() < 2 || text.compare(text.size() - 2, 2, "\n\n") != 0;
        });
        return text;
    };
    const std::string all = read({}, "/bundle/events/s2", 3);
    EXPECT_NE(all.find("event: message\ndata: {\"name\":\"n\",\"data\":3}\n\n"), std::string::npos) << all;
    const size_t second = all.find("id: ", all.find("id: ") + 1);
    const std::string secondId = all.substr(second + 4, all.find('\n', second) - second - 4);

    for (const auto& [headers, path] :
         {std::pair{httplib::Headers{{"Last-Event-ID", secondId}}, std::string("/bundle/events/s2")},
          std::pair{httplib::Headers{}, "/bundle/events/s2?after=" + secondId}}) {
        const std::string resumed = read(headers, path, 1);
        EXPECT_EQ(resumed.find("\"data\":1}"), std::string::npos) << resumed;
        EXPECT_EQ(resumed.find("\"data\":2}"), std::string::npos) << resumed;
        EXPECT_NE(resumed.find("\"data\":3}"), std::string::npos) << resumed;
    }
}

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

} // namespace
