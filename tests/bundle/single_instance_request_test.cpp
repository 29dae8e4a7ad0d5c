// What a later start hands the running instance through its socket: the request arrives whole
// and in order, and the socket takes nothing beyond its bounds (size, arguments, connections,
// time) nor from another user.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bundle/single_instance.h"
#include "platform/local_peer.h"
#include "support/temp_environment.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

constexpr auto BundleId = "com.example.requesttest";

struct Heard {
    int Activations = 0;
    QList<OpenRequest> Requests;
};

void listen(SingleInstance& instance, Heard& heard) {
    QObject::connect(&instance, &SingleInstance::ActivationRequested, [&heard] { ++heard.Activations; });
    QObject::connect(&instance, &SingleInstance::OpenRequested, [&heard](const OpenRequest& request) {
        // Raised after the activation of the same request.
        EXPECT_EQ(heard.Activations, heard.Requests.size() + 1);
        heard.Requests << request;
    });
}

// Sends payload on a connection of its own and returns what came back before the running
// instance closed it.
QByteArray exchange(const QString& socketPath, const QByteArray& payload) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    EXPECT_TRUE(socket.waitForConnected(5000));
    socket.write(payload);
    QByteArray answer;
    QObject::connect(&socket, &QLocalSocket::readyRead, [&] { answer += socket.readAll(); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 10000));
    return answer + socket.readAll();
}

class SingleInstanceRequest : public ::testing::Test {
protected:
    TempEnvironment env;
};

TEST_F(SingleInstanceRequest, ALaterStartsRequestArrivesWholeAndInOrder) {
    SingleInstance running(QString::fromLatin1(BundleId));
    ASSERT_TRUE(running.IsRunningInstance());
    Heard heard;
    listen(running, heard);

    SingleInstance later(QString::fromLatin1(BundleId));
    ASSERT_FALSE(later.IsRunningInstance());
    const OpenRequest request{{QStringLiteral("myapp://a?b=1"), QStringLiteral("line\nbreak \"quoted\".md"),
                               QStringLiteral("Grüße ✓"), QString()},
                              QStringLiteral("/some/folder")};
    // The later start waits for the answer, which the running instance gives from its event loop.
    for (const OpenRequest& sent : {request, OpenRequest()}) {
        std::atomic<bool> taken = false;
        std::atomic<bool> done = false;
        std::thread start([&] {
            taken = later.AskRunningInstanceToOpen(sent, 10000);
            done = true;
        });
        const int before = heard.Activations;
        EXPECT_TRUE(QTest::qWaitFor([&] { return done && heard.Activations > before; }, 15000));
        start.join();
        EXPECT_TRUE(taken);
    }
    // The request without arguments only brought the window forward.
    EXPECT_EQ(heard.Activations, 2);
    ASSERT_EQ(heard.Requests.size(), 1);
    EXPECT_EQ(heard.Requests[0].Arguments, request.Arguments);
    EXPECT_EQ(heard.Requests[0].Directory, request.Directory);

    // Too many arguments are refused by the start itself, before anything is sent.
    OpenRequest tooMany;
    for (int i = 0; i <= SingleInstance::MaxArguments; ++i)
        tooMany.Arguments << QString::number(i);
    EXPECT_FALSE(later.AskRunningInstanceToOpen(tooMany, 10000));
}

TEST_F(SingleInstanceRequest, RequestsBeyondItsBoundsOrMalformedAreRefusedWhole) {
    SingleInstance running(QString::fromLatin1(BundleId));
    ASSERT_TRUE(running.IsRunningInstance());
    Heard heard;
    listen(running, heard);

    QByteArray manyArguments = "open {\"directory\":\"/\",\"arguments\":[";
    for (int i = 0; i <= SingleInstance::MaxArguments; ++i)
        manyArguments += (i ? ",\"" : "\"") + QByteArray::number(i) + '"';
    manyArguments += "]}\n";
    const struct {
        const char* name;
        QByteArray payload;
        QByteArray answer;
    } cases[] = {
        {"unknown verb", "hello\n", "refused\n"},
        {"not JSON", "open {directory:\n", "refused\n"},
        {"argument no text", "open {\"directory\":\"/\",\"arguments\":[1]}\n", "refused\n"},
        {"directory missing", "open {\"arguments\":[\"a\"]}\n", "refused\n"},
        {"too many arguments", manyArguments, "refused\n"},
        // A line longer than the bound is not read to its end: the connection goes, unanswered.
        {"line too long", "open " + QByteArray(SingleInstance::MaxRequestBytes + 10, 'x'), ""},
        {"too long, then a line break", "open " + QByteArray(SingleInstance::MaxRequestBytes, 'x') + "\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(running.SocketPath(), c.payload), c.answer);
    }
    EXPECT_EQ(heard.Activations, 0);
    // One request per connection: a second line on the same one is not read.
    EXPECT_EQ(exchange(running.SocketPath(), "activate\nopen {\"directory\":\"/\",\"arguments\":[\"x\"]}\n"),
              "ok\n");
    EXPECT_EQ(heard.Activations, 1);
    EXPECT_TRUE(heard.Requests.isEmpty());
}

TEST_F(SingleInstanceRequest, IdleConnectionsNeverLockALaterStartOut) {
    SingleInstance running(QString::fromLatin1(BundleId));
    ASSERT_TRUE(running.IsRunningInstance());
    Heard heard;
    listen(running, heard);

    // More idle connections than the bound: the oldest make room for the newer ones.
    constexpr int Extra = 8;
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < SingleInstance::MaxConnections + Extra; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(running.SocketPath());
        // From the event loop, where the running instance takes each connection.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return idle.back()->state() == QLocalSocket::ConnectedState; }, 5000));
    }
    const auto closed = [](const std::unique_ptr<QLocalSocket>& s) {
        return s->state() == QLocalSocket::UnconnectedState;
    };

    // A later start, while they hold their places, still hands its request over.
    const OpenRequest request{{QStringLiteral("myapp://after-the-idle-ones")}, QStringLiteral("/")};
    std::atomic<bool> taken = false;
    std::atomic<bool> done = false;
    std::thread start([&] {
        taken = running.AskRunningInstanceToOpen(request, SingleInstance::HandOverTimeoutMs);
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 30000));
    start.join();
    EXPECT_TRUE(taken);
    ASSERT_EQ(heard.Requests.size(), 1);
    EXPECT_EQ(heard.Requests[0].Arguments, request.Arguments);

    // No idle connection outlives its time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::all_of(idle.begin(), idle.end(), closed); },
                                SingleInstance::RequestTimeoutMs + 10000));
}

// Warnings logged while a test runs.
QStringList* capturedWarnings = nullptr;
QtMessageHandler previousHandler = nullptr;
void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (capturedWarnings && type == QtWarningMsg)
        capturedWarnings->append(message);
    previousHandler(type, context, message);
}

TEST_F(SingleInstanceRequest, ALaterStartThatCannotHandOverGivesUpInTimeAndSaysSo) {
    // The running instance holds the lock, but its socket is out of reach: in its place one that
    // takes connections and never answers (a hung instance), or none at all (an instance that
    // went away without its lock, or has yet to listen).
    SingleInstance running(QString::fromLatin1(BundleId));
    ASSERT_TRUE(running.IsRunningInstance());
    const QByteArray path = QFile::encodeName(running.SocketPath());
    ASSERT_EQ(::unlink(path.constData()), 0);
    auto* app = TestApplication::Instance();

    for (const bool listens : {true, false}) {
        SCOPED_TRACE(listens ? "a socket that never answers" : "no socket");
        int mute = -1;
        if (listens) {
            mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(mute, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
            ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(mute, 16), 0);
        }
        QStringList warnings;
        capturedWarnings = &warnings;
        previousHandler = qInstallMessageHandler(captureWarnings);
        // The start as an application makes it, with a link of its own. It blocks until it
        // gives up: nothing here answers.
        app->TakeOpenRequests();
        app->QueueOpenRequest({{QStringLiteral("myapp://lost")}, QStringLiteral("/")});
        const bool ensured = app->EnsureSingleInstance(QString::fromLatin1(BundleId));
        qInstallMessageHandler(previousHandler);
        capturedWarnings = nullptr;
        if (mute >= 0) {
            ::close(mute);
            ::unlink(path.constData());
        }

        EXPECT_FALSE(ensured);
        EXPECT_EQ(app->HandOverExitCode(), Application::HandOverFailedExitCode);
        const QStringList why =
            warnings.filter(QStringLiteral("did not take this start's request within 5 s"));
        ASSERT_EQ(why.size(), 1) << warnings.join('\n').toStdString();
        // With nobody listening it tries again; a connection that stays open is waited on, never
        // sent twice.
        EXPECT_EQ(why[0].contains(QStringLiteral("attempts: 1;")), listens) << why[0].toStdString();
        const QStringList end = warnings.filter(QStringLiteral("This start ends without opening anything"));
        ASSERT_EQ(end.size(), 1);
        EXPECT_TRUE(end[0].contains(QStringLiteral("myapp://lost"))) << end[0].toStdString();
    }
}

// The peer's user comes from the kernel: a process of another user is told apart from one of
// this user on the same kind of socket.
TEST(LocalPeer, TellsThisUserFromAnother) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    // A server in the abstract namespace, which no folder's permissions close to the other user.
    const QString name = QStringLiteral("tessavinbundle-peer-test-%1").arg(::getpid());
    QLocalServer server;
    server.setSocketOptions(QLocalServer::AbstractNamespaceOption);
    ASSERT_TRUE(server.listen(name));

    for (const bool other : {false, true}) {
        SCOPED_TRACE(other ? "another user" : "this user");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child connects, as "nobody" when asked, and waits for the parent to close.
            if (other && ::setuid(65534) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // An abstract name: a zero byte, then the name, and the address exactly that long.
            const QByteArray bytes = QFile::encodeName(name);
            std::memcpy(address.sun_path + 1, bytes.constData(), size_t(bytes.size()));
            const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(bytes.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
                ::_exit(3);
            char byte = 0;
            (void)!::read(fd, &byte, 1);
            ::_exit(0);
        }
        ASSERT_TRUE(server.waitForNewConnection(10000));
        QLocalSocket* peer = server.nextPendingConnection();
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(Platform::LocalPeerIsThisUser(peer->socketDescriptor()), !other);
        delete peer;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

} // namespace
