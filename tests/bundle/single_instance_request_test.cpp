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
        {"too long, then a line break", "open " + QByteArray(SingleInstance::MaxRequestBytes, 'x') + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(running.SocketPath(), c.payload), c.answer);
    }
    EXPECT_EQ(heard.Activations, 0);
    // One request per connection: a second line on the same one is not read.
    EXPECT_EQ(exchange(running.SocketPath(), "activate\nopen {\"directory\":\"/\",\"arguments\":[\"x\"]}\n"), "ok\n");
    EXPECT_EQ(heard.Activations, 1);
    EXPECT_TRUE(heard.Requests.isEmpty());
}

TEST_F(SingleInstanceRequest, SilentConnectionsHoldAFewPlacesForALimitedTime) {
    SingleInstance running(QString::fromLatin1(BundleId));
    ASSERT_TRUE(running.IsRunningInstance());
    Heard heard;
    listen(running, heard);

    std::vector<std::unique_ptr<QLocalSocket>> silent;
    for (int i = 0; i < SingleInstance::MaxConnections; ++i) {
        silent.push_back(std::make_unique<QLocalSocket>());
        silent.back()->connectToServer(running.SocketPath());
        ASSERT_TRUE(silent.back()->waitForConnected(5000));
    }
    // Every place is taken (once the instance has seen them all): one more is closed at once.
    EXPECT_EQ(exchange(running.SocketPath(), "activate\n"), "");
    EXPECT_EQ(heard.Activations, 0);
    // The silent ones are dropped after their time; then a request gets through again.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return std::all_of(silent.begin(), silent.end(),
                               [](const auto& s) { return s->state() == QLocalSocket::UnconnectedState; });
        },
        SingleInstance::RequestTimeoutMs + 10000));
    EXPECT_EQ(exchange(running.SocketPath(), "activate\n"), "ok\n");
    EXPECT_EQ(heard.Activations, 1);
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
