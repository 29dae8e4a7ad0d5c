// The file channel's server on its own, reached over real loopback sockets: who may connect
// (another local user never, even from the port of a connection of the user's), what idle and
// surplus connections get, that its sockets stay with the host when it starts a program, that an
// answer a client leaves unread holds up no other connection, what a streamed save's messages
// must be for the target to change (with a fuzzer of them), and a save in HTTP pieces.
//
// The fuzzer is seeded; the seed is printed. Reproduce a run with TESSAVINBUNDLE_FUZZ_SEED=<seed>;
// TESSAVINBUNDLE_FUZZ_MESSAGES=<n> changes how many saves are tried.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../bridge/request_generator.h"
#include "core/json.h"
#include "files/byte_channel.h"
#include "platform/peer_user.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString Site = QStringLiteral("http://127.0.0.1:4242/");
const std::string SiteOrigin = "http://127.0.0.1:4242";
// Every wait on the server ends well before the suite's time-out; none is expected to come near.
constexpr int WaitMs = 60000;

// A connected TCP socket of the test's own, closed with it.
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : mFd(fd) {}
    Connection(Connection&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Connection& operator=(Connection&& other) noexcept {
        std::swap(mFd, other.mFd);
        return *this;
    }
    ~Connection() {
        if (mFd >= 0)
            ::close(mFd);
    }
    int Fd() const { return mFd; }
    bool IsOpen() const { return mFd >= 0; }

    quint16 LocalPort() const {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size);
        return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    }
    bool Send(const std::string& bytes) const {
        return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Everything the server sends until it closes its end (or resets it).
    std::string ReadToEnd() const {
        std::string received;
        char piece[4096];
        for (;;) {
            pollfd ready{mFd, POLLIN, 0};
            if (::poll(&ready, 1, WaitMs) != 1)
                return received + "<no end within the wait>";
            const ssize_t count = ::recv(mFd, piece, sizeof piece, 0);
            if (count <= 0)
                return received;
            received.append(piece, size_t(count));
        }
    }

private:
    int mFd = -1;
};

// The address of 127.0.0.1 or another loopback address, as IPv4 or as its IPv4-mapped IPv6 form.
struct Address {
    const char* Host;
    bool Mapped;
};

sockaddr_storage socketAddress(const Address& address, quint16 port, socklen_t& size) {
    sockaddr_storage storage{};
    if (address.Mapped) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        const std::string mapped = std::string("::ffff:") + address.Host;
        ::inet_pton(AF_INET6, mapped.c_str(), &v6.sin6_addr);
        size = sizeof v6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        ::inet_pton(AF_INET, address.Host, &v4.sin_addr);
        size = sizeof v4;
    }
    return storage;
}

// A connection to the channel's port from the address and port given (0: the system's choice).
Connection connectTo(quint16 port, Address from = {"127.0.0.1", false}, quint16 fromPort = 0) {
    const int fd = ::socket(from.Mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Connection connection(fd);
    socklen_t size = 0;
    const sockaddr_storage local = socketAddress(from, fromPort, size);
    const sockaddr_storage remote = socketAddress({"127.0.0.1", from.Mapped}, port, size);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), size), 0) << std::strerror(errno);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size), 0) << std::strerror(errno);
    return connection;
}

// The HTTP status of an answer, 0 when none came.
int statusOf(const std::string& answer) {
    if (answer.rfind("HTTP/1.1 ", 0) != 0)
        return 0;
    return std::atoi(answer.c_str() + 9);
}

// True once the server has closed the connection; false when it is still open at the deadline.
bool closedByServer(const Connection& connection, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{connection.Fd(), POLLIN, 0};
    if (::poll(&ready, 1, int(std::max<qint64>(left.count(), 0))) != 1)
        return false;
    char byte;
    return ::recv(connection.Fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// A local user made for one test and removed after it; absent when the test does not run as
// root or the system cannot make one.
class TemporaryUser {
public:
    TemporaryUser() {
        if (::geteuid() != 0)
            return;
        mName = QStringLiteral("tbchan%1").arg(::getpid());
        QProcess::execute(QStringLiteral("userdel"), {mName});
        if (QProcess::execute(QStringLiteral("useradd"),
                              {QStringLiteral("--system"), QStringLiteral("--no-create-home"),
                               QStringLiteral("--shell"), QStringLiteral("/usr/sbin/nologin"), mName}) != 0)
            return;
        const passwd* entry = ::getpwnam(mName.toLocal8Bit().constData());
        if (entry) {
            mUser = entry->pw_uid;
            mGroup = entry->pw_gid;
            mMade = true;
        }
    }
    ~TemporaryUser() {
        if (!mName.isEmpty())
            QProcess::execute(QStringLiteral("userdel"), {mName});
    }
    bool Made() const { return mMade; }
    uid_t User() const { return mUser; }
    gid_t Group() const { return mGroup; }

private:
    QString mName;
    uid_t mUser = 0;
    gid_t mGroup = 0;
    bool mMade = false;
};

// What a request sent as another user brought back.
struct Outcome {
    int Step = 0; // 0: it got as far as reading; else the step that failed, with its errno
    int Error = 0;
    ssize_t Received = 0;
    char Head[64] = {};
};

// A client in a process of another user: bound to from:fromPort, it connects to port, sends
// request and reads what comes back until the other end closes. The process only makes system
// calls (the test process has threads): the identity is changed by the raw calls, which change
// it for the calling thread alone, here the only one.
class ClientAs {
public:
    ClientAs(const TemporaryUser& user, quint16 port, Address from, quint16 fromPort,
             const std::string& request) {
        socklen_t size = 0;
        const sockaddr_storage local = socketAddress(from, fromPort, size);
        const sockaddr_storage remote = socketAddress({"127.0.0.1", from.Mapped}, port, size);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return;
        mReport = report[0];
        mChild = ::fork();
        if (mChild == 0) {
            ::close(report[0]);
            run(user, from.Mapped, local, remote, size, request, report[1]);
        }
        ::close(report[1]);
    }
    ~ClientAs() { Finish(); }

    // What the client brought back, once it has ended.
    Outcome Finish() {
        if (mChild > 0) {
            if (::read(mReport, &mOutcome, sizeof mOutcome) != ssize_t(sizeof mOutcome))
                mOutcome = {-2, 0, 0, {}};
            int status = 0;
            ::waitpid(mChild, &status, 0);
            mChild = -1;
        }
        if (mReport >= 0)
            ::close(mReport);
        mReport = -1;
        return mOutcome;
    }

private:
    [[noreturn]] static void run(const TemporaryUser& user, bool mapped, const sockaddr_storage& local,
                                 const sockaddr_storage& remote, socklen_t size, const std::string& request,
                                 int report) {
        Outcome outcome;
        const auto failed = [&](int step) {
            outcome.Step = step;
            outcome.Error = errno;
            (void)!::write(report, &outcome, sizeof outcome);
            ::_exit(0);
        };
        if (::syscall(SYS_setgroups, 0, nullptr) != 0)
            failed(1);
        if (::syscall(SYS_setresgid, user.Group(), user.Group(), user.Group()) != 0)
            failed(2);
        if (::syscall(SYS_setresuid, user.User(), user.User(), user.User()) != 0)
            failed(3);
        const int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            failed(4);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), size) != 0)
            failed(5);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), size) != 0)
            failed(6);
        // A refused connection may be closed before the request is out: what counts is the answer.
        (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        for (;;) {
            char piece[4096];
            const ssize_t count = ::recv(fd, piece, sizeof piece, 0);
            if (count <= 0)
                break;
            if (outcome.Received < ssize_t(sizeof outcome.Head))
                std::memcpy(outcome.Head + outcome.Received, piece,
                            std::min(size_t(count), sizeof outcome.Head - size_t(outcome.Received)));
            outcome.Received += count;
        }
        (void)!::write(report, &outcome, sizeof outcome);
        ::_exit(0);
    }

    pid_t mChild = -1;
    int mReport = -1;
    Outcome mOutcome{-1, 0, 0, {}};
};

// A listening socket of the test's own on 127.0.0.1.
struct Listener {
    Connection Socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    quint16 Port = 0;

    Listener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(Socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(Socket.Fd(), 16), 0);
        Port = Socket.LocalPort();
    }
    Connection Accept() const { return Connection(::accept4(Socket.Fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
};

TEST(LoopbackPeerTest, TheOwnerIsTheUserOfTheSocketWithBothEnds) {
    TemporaryUser other;
    if (!other.Made())
        GTEST_SKIP() << "needs root to make a second local user (useradd)";
    const Listener listener;
    // The user's own connection from 127.0.0.1:P, and another user's from 127.0.0.2:P (as IPv4,
    // and from an IPv6 socket as its mapped form), open side by side.
    const Connection own = connectTo(listener.Port);
    const Connection ownAccepted = listener.Accept();
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "IPv4-mapped" : "IPv4");
        ClientAs client(other, listener.Port, {"127.0.0.2", mapped}, own.LocalPort(), "");
        const Connection accepted = listener.Accept();
        ASSERT_TRUE(accepted.IsOpen()) << std::strerror(errno);
        const struct {
            const char* Name;
            Platform::PeerOwner (*Lookup)(int);
        } lookups[] = {{"asked", Platform::LoopbackPeerOwner},
                       {"from the tables", Platform::LoopbackPeerOwnerFromTables}};
        for (const auto& lookup : lookups) {
            SCOPED_TRACE(lookup.Name);
            const Platform::PeerOwner theirs = lookup.Lookup(accepted.Fd());
            EXPECT_EQ(theirs.Kind, Platform::PeerOwner::Found);
            EXPECT_EQ(theirs.User, other.User());
            const Platform::PeerOwner ours = lookup.Lookup(ownAccepted.Fd());
            EXPECT_EQ(ours.Kind, Platform::PeerOwner::Found);
            EXPECT_EQ(ours.User, Platform::ProcessUser());
        }
        // The other end is gone: no socket of a process has it any more.
        ::shutdown(accepted.Fd(), SHUT_RDWR);
        EXPECT_EQ(client.Finish().Step, 0);
        for (const auto& lookup : lookups)
            EXPECT_EQ(lookup.Lookup(accepted.Fd()).Kind, Platform::PeerOwner::NotFound) << lookup.Name;
    }
}

class ByteChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel.SetSite(QUrl(Site));
        channel.SetFolders({env.Path(QStringLiteral("resources")), env.Path(QStringLiteral("data")), {}});
        port = quint16(QUrl(channel.Origin()).port());
        target = env.WriteFile(QStringLiteral("home/target.txt"), "the old content");
    }

    std::string readRequest(const std::string& name = "target.txt") const {
        return "GET /read?path=%7Bhome%7D%2F" + name +
               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + SiteOrigin + "\r\n" +
               ByteChannel::SecretHeader + ": " + channel.Secret().toStdString() +
               "\r\nConnection: close\r\n\r\n";
    }

    QByteArray targetContent() const { return ReadAll(target); }
    QStringList hiddenParts() const {
        return QFileInfo(target).dir().entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
    }

    TempEnvironment env;
    ByteChannel channel;
    quint16 port = 0;
    QString target;
};

TEST_F(ByteChannelTest, AnotherUserIsRefusedEvenFromThePortOfTheUsersOwnConnection) {
    TemporaryUser other;
    if (!other.Made())
        GTEST_SKIP() << "needs root to make a second local user (useradd)";
    ASSERT_EQ(QFileInfo(target).dir().dirName(), QStringLiteral("home"));
    // The user's own connection from 127.0.0.1:P stays open while another user connects from
    // another loopback address with the same port P: only the whole pair of ends tells them apart.
    for (const bool mapped : {false, true}) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            SCOPED_TRACE(testing::Message()
                         << (mapped ? "IPv4-mapped, " : "IPv4, ") << "attempt " << attempt);
            const Connection own = connectTo(port);
            const quint16 ownPort = own.LocalPort();
            const Outcome outcome =
                ClientAs(other, port, {"127.0.0.2", mapped}, ownPort, readRequest()).Finish();
            ASSERT_EQ(outcome.Step, 0) << "the other user's client failed at step " << outcome.Step << ": "
                                       << std::strerror(outcome.Error);
            EXPECT_EQ(outcome.Received, 0) << "answered: " << std::string(outcome.Head, sizeof outcome.Head);
        }
    }
    // The same request from the same address and port, made by the user, is served: the user
    // was refused, not the address.
    const Connection own = connectTo(port);
    const Connection same = connectTo(port, {"127.0.0.2", true}, own.LocalPort());
    ASSERT_TRUE(same.Send(readRequest()));
    EXPECT_EQ(statusOf(same.ReadToEnd()), 200);
}

TEST_F(ByteChannelTest, IdleConnectionsAreClosedAndLeaveThePagesRequestServed) {
    // Far more idle connections from one address than the channel serves at once, some silent,
    // some stopping in the middle of their request head.
    std::vector<Connection> idle;
    for (int i = 0; i < ByteChannel::MaxConnections + 20; ++i) {
        idle.push_back(connectTo(port, {"127.0.0.2", false}));
        if (i % 2 == 1) {
            ASSERT_TRUE(idle.back().Send("GET /read?path=x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        }
    }
    // The page's own connection, from 127.0.0.1, while they are all still open.
    const Connection page = connectTo(port);
    ASSERT_TRUE(page.Send(readRequest()));
    const std::string answer = page.ReadToEnd();
    EXPECT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("the old content"), std::string::npos);
    // None of them is kept: those past the address's share at once, the rest once their head
    // has not come in time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(closedByServer(idle[i], deadline)) << "connection " << i << " is still open";
}

// The descriptors of this process that are TCP sockets bound to the channel's port.
struct ChannelSocket {
    int Fd;
    bool Listening;
    bool CloseOnExec;
};

std::vector<ChannelSocket> channelSockets(quint16 port) {
    std::vector<ChannelSocket> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return found;
    while (const dirent* entry = ::readdir(folder)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(folder))
            continue;
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port)
            continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
        found.push_back({fd, listening != 0, (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
    }
    ::closedir(folder);
    return found;
}

TEST_F(ByteChannelTest, ItsSocketsAreClosedWhenTheHostStartsAProgram) {
    // A connection the server holds, waiting for the rest of its head.
    const Connection waiting = connectTo(port);
    ASSERT_TRUE(waiting.Send("GET /read"));
    std::vector<ChannelSocket> sockets;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sockets = channelSockets(port);
            return sockets.size() >= 2;
        },
        WaitMs))
        << "the listening socket and the accepted connection";
    int listening = 0;
    for (const ChannelSocket& socket : sockets) {
        SCOPED_TRACE(testing::Message()
                     << "descriptor " << socket.Fd << (socket.Listening ? " (listening)" : ""));
        listening += socket.Listening ? 1 : 0;
        EXPECT_TRUE(socket.CloseOnExec);
    }
    EXPECT_EQ(listening, 1);
}

// A streamed save as a page's WebSocket makes it: the messages sent in order, then everything
// the host says until it closes.
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

struct Message {
    bool Binary;
    std::string Bytes;
};

// Shuts a socket down should the test's wait on it run out: a server that neither answers nor
// closes fails the test instead of holding it.
class WaitGuard {
public:
    explicit WaitGuard(int fd)
        : mThread([this, fd] {
              std::unique_lock held(mLock);
              if (!mEnded.wait_for(held, std::chrono::milliseconds(WaitMs), [this] { return mFinished; })) {
                  mTimedOut = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    ~WaitGuard() { Stop(); }
    // True when the wait ran out.
    bool Stop() {
        {
            const std::lock_guard held(mLock);
            mFinished = true;
        }
        mEnded.notify_all();
        if (mThread.joinable())
            mThread.join();
        return mTimedOut;
    }

private:
    std::mutex mLock;
    std::condition_variable mEnded;
    bool mFinished = false;
    bool mTimedOut = false;
    std::thread mThread;
};

std::vector<Json> streamSave(quint16 port, const std::vector<Message>& messages) {
    asio::io_context context;
    websocket::stream<asio::ip::tcp::socket> socket(context);
    boost::system::error_code error;
    socket.next_layer().connect({asio::ip::address_v4::loopback(), port}, error);
    if (error)
        return {Json("connect: " + error.message())};
    socket.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(boost::beast::http::field::origin, SiteOrigin);
    }));
    socket.handshake("127.0.0.1:" + std::to_string(port), "/save-stream", error);
    if (error)
        return {Json("handshake: " + error.message())};
    WaitGuard guard(socket.next_layer().native_handle());
    std::vector<Json> heard;
    const auto hear = [&] {
        boost::beast::flat_buffer buffer;
        socket.read(buffer, error);
        if (error)
            return false;
        heard.push_back(Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false));
        return true;
    };
    // The opening is answered before the bytes are sent, as the page client waits for it.
    for (size_t i = 0; i < messages.size(); ++i) {
        socket.binary(messages[i].Binary);
        socket.write(asio::buffer(messages[i].Bytes), error);
        if (error)
            break;
        if (i == 0 && !hear())
            break;
    }
    while (hear()) {
    }
    if (guard.Stop())
        heard.push_back("<neither an answer nor the end within the wait>");
    return heard;
}

TEST_F(ByteChannelTest, AStreamedSaveCommitsOnlyOnTheJsonTrueWithTheLengthThatCame) {
    const std::string secret = channel.Secret().toStdString();
    const std::string opening = Json{{"secret", secret}, {"path", "{home}/target.txt"}}.dump();
    const std::string bytes = "new";
    const struct {
        const char* Commit;
        int Status; // 0: committed
    } cases[] = {
        {R"({"commit": true})", 400},
        {R"({"commit": false, "length": 3})", 400},
        {R"({"commit": "true", "length": 3})", 400},
        {R"({"commit": 1, "length": 3})", 400},
        {R"({"length": 3})", 400},
        {R"({"commit": true, "length": "3"})", 400},
        {R"({"commit": true, "length": 3.0})", 400},
        {R"({"commit": true, "length": null})", 400},
        {R"({"commit": true, "length": -3})", 400},
        {R"({"commit": true, "length": 18446744073709551615})", 400},
        {R"({"commit": true, "length": 4})", 400},
        {R"([true, 3])", 400},
        {R"({"commit": true, "length": 3)", 400},
        {R"({"commit": true, "length": 3})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Commit);
        const std::vector<Json> heard =
            streamSave(port, {{false, opening}, {true, bytes}, {false, c.Commit}});
        ASSERT_EQ(heard.size(), 2u) << Json(heard).dump();
        EXPECT_EQ(heard[0]["written"], 0);
        if (c.Status == 0) {
            EXPECT_EQ(heard[1]["result"], true) << heard[1].dump();
            EXPECT_EQ(targetContent(), QByteArray("new"));
        } else {
            EXPECT_EQ(heard[1]["result"], false) << heard[1].dump();
            EXPECT_EQ(heard[1]["status"], c.Status);
            EXPECT_EQ(targetContent(), QByteArray("the old content"));
        }
    }
    // The opening's fields are read with their types as well.
    const struct {
        Json Opening;
        int Status;
    } openings[] = {
        {Json{{"secret", 5}, {"path", "{home}/target.txt"}}, 401},
        {Json{{"secret", secret}, {"path", Json::array({"{home}/target.txt"})}}, 400},
        {Json{{"secret", secret}, {"path", "{home}/target.txt"}, {"size", "3"}}, 400},
        {Json{{"secret", secret}, {"path", "{home}/target.txt"}, {"size", -1}}, 400},
        {Json{{"secret", secret}, {"path", "{home}/target.txt"}, {"size", 2.5}}, 400},
    };
    for (const auto& o : openings) {
        SCOPED_TRACE(o.Opening.dump());
        const std::vector<Json> heard = streamSave(port, {{false, o.Opening.dump()}});
        ASSERT_EQ(heard.size(), 1u) << Json(heard).dump();
        EXPECT_EQ(heard[0]["result"], false);
        EXPECT_EQ(heard[0]["status"], o.Status);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return hiddenParts().isEmpty(); }, WaitMs))
        << hiddenParts().join(' ').toStdString();
}

// Generated messages of a streamed save: openings and commits with fields missing, of every
// JSON type, out of range, texts that are no JSON at all, and bytes where text belongs. None of
// them is a valid commit of the bytes sent.
class SaveMessages {
public:
    SaveMessages(quint64 seed, std::string secret) : mRandom(seed), mSecret(std::move(secret)) {}

    std::vector<Message> Next(bool& validOpening) {
        std::vector<Message> messages;
        validOpening = chance(3, 4);
        messages.push_back(validOpening ? Message{false, opening()} : brokenOpening());
        qint64 sent = 0;
        for (int pieces = pick(0, 3); pieces > 0; --pieces) {
            const std::string bytes = randomBytes(pick(0, 700));
            sent += qint64(bytes.size());
            messages.push_back({true, bytes});
        }
        for (int texts = pick(1, 2); texts > 0; --texts)
            messages.push_back({false, brokenCommit(sent)});
        return messages;
    }

private:
    bool chance(int in, int of) { return std::uniform_int_distribution<int>(1, of)(mRandom) <= in; }
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(mRandom); }

    std::string randomBytes(int count) {
        std::string bytes(size_t(count), '\0');
        for (char& byte : bytes)
            byte = char(pick(0, 255));
        return bytes;
    }

    std::string opening() {
        Json message{{"secret", mSecret}, {"path", "{home}/target.txt"}};
        if (chance(1, 3))
            message["size"] = pick(0, 2000);
        return message.dump();
    }

    // A value of any JSON type but the one wanted, or an out-of-range number.
    Json anyValue(qint64 near) {
        switch (pick(0, 11)) {
        case 0:
            return nullptr;
        case 1:
            return chance(1, 2);
        case 2:
            return std::to_string(near);
        case 3:
            return double(near) + 0.5;
        case 4:
            return double(near);
        case 5:
            return -near - 1;
        case 6:
            return std::numeric_limits<std::uint64_t>::max();
        case 7:
            return Json::array({near});
        case 8:
            return Json{{"length", near}};
        case 9:
            return near + pick(1, 5);
        case 10:
            return std::numeric_limits<double>::max();
        default:
            return "";
        }
    }

    Message brokenOpening() {
        switch (pick(0, 4)) {
        case 0:
            return {true, randomBytes(pick(0, 50))};
        case 1:
            return {false, garbled(opening())};
        case 2: {
            Json message{{"secret", mSecret}, {"path", "{home}/target.txt"}};
            const std::string keys[] = {"secret", "path", "size"};
            const std::string& key = keys[pick(0, 2)];
            Json value = anyValue(pick(0, 10));
            // Not a value of the type the key wants: another path, or a size the host takes.
            if ((key == "path" && value.is_string()) ||
                (key == "size" && value.is_number_unsigned() &&
                 value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max())))
                value = Json::array();
            message[key] = value;
            return {false, message.dump()};
        }
        case 3: {
            Json message{{"secret", mSecret}, {"path", "{home}/target.txt"}};
            message.erase(chance(1, 2) ? "secret" : "path");
            return {false, message.dump()};
        }
        default:
            return {false, anyValue(3).dump()};
        }
    }

    // The text cut short, a character changed or a byte added: mostly no JSON any more.
    std::string garbled(std::string text) {
        switch (pick(0, 2)) {
        case 0:
            text.resize(size_t(pick(0, int(text.size()) - 1)));
            break;
        case 1:
            text[size_t(pick(0, int(text.size()) - 1))] = char(pick(1, 127));
            break;
        default:
            text.insert(size_t(pick(0, int(text.size()))), 1, char(pick(1, 255)));
        }
        return text;
    }

    // Never the one valid commit: should a garbling have left it whole (a blank added, a character
    // put back), a stray brace after it breaks it.
    std::string brokenCommit(qint64 sent) {
        const std::string text = commitLike(sent);
        const Json message = Json::parse(text, nullptr, false);
        const bool valid = message.is_object() && message.value("commit", Json()) == Json(true) &&
                           message.value("length", Json()).is_number_integer() && message["length"] == sent;
        return valid ? text + "}" : text;
    }

    std::string commitLike(qint64 sent) {
        Json message = Json::object();
        switch (pick(0, 6)) {
        case 0: // commit missing or not the JSON true, with the right length
            if (chance(1, 2))
                message["commit"] = chance(1, 2) ? Json(false) : anyValue(1);
            message["length"] = sent;
            break;
        case 1: // the JSON true without a usable length
            message["commit"] = true;
            if (chance(3, 4))
                message["length"] = anyValue(sent);
            break;
        case 2: // both wrong
            message["commit"] = anyValue(1);
            message["length"] = anyValue(sent);
            break;
        case 3:
            return garbled(Json{{"commit", true}, {"length", sent}}.dump());
        case 4:
            return anyValue(sent).dump();
        case 5: // deeply nested
            return std::string(size_t(pick(1, 5000)), '[') + std::string(size_t(pick(0, 5000)), ']');
        default:
            return randomBytes(pick(0, 100));
        }
        // Never the one valid commit: the JSON true and the whole number of bytes sent.
        const auto length = message.find("length");
        if (message.value("commit", Json()) == Json(true) && length != message.end() &&
            length->is_number_integer() && *length == sent)
            message["length"] = sent + 1;
        return message.dump();
    }

    std::mt19937_64 mRandom;
    std::string mSecret;
};

TEST_F(ByteChannelTest, FuzzedSaveMessagesLeaveTheTargetAsItWas) {
    const quint64 seed = FuzzSetting("TESSAVINBUNDLE_FUZZ_SEED", std::random_device()());
    const quint64 count = FuzzSetting("TESSAVINBUNDLE_FUZZ_MESSAGES", 300);
    std::printf("file channel fuzz: seed %llu (TESSAVINBUNDLE_FUZZ_SEED), %llu saves\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    SaveMessages generate(seed, channel.Secret().toStdString());
    int opened = 0;
    for (quint64 i = 0; i < count; ++i) {
        bool validOpening = false;
        const std::vector<Message> messages = generate.Next(validOpening);
        const std::vector<Json> heard = streamSave(port, messages);
        ASSERT_EQ(targetContent(), QByteArray("the old content"))
            << "save " << i << ": " << Json(heard).dump() << "\nafter " << messages.back().Bytes;
        // A save ends in a refusal, or in the socket's close where the message broke the protocol
        // (a text that is no UTF-8); never in a result.
        for (const Json& said : heard)
            EXPECT_FALSE(said.is_object() && said.contains("result") && said["result"] != false)
                << "save " << i << ": " << Json(heard).dump();
        if (validOpening && heard.size() == 2)
            ++opened;
    }
    // The commits were reached, not only the openings refused.
    EXPECT_GE(opened, int(count / 2)) << "saves that got past their opening";
    EXPECT_TRUE(QTest::qWaitFor([&] { return hiddenParts().isEmpty(); }, WaitMs))
        << hiddenParts().join(' ').toStdString();
}

// What a request sent on a connection of its own brought back, the body read as JSON.
struct Answer {
    int Status;
    Json Body;
};

Answer ask(const ByteChannel& channel, const std::string& method, const std::string& target,
           const std::string& fields = {}, const std::string& body = {}) {
    const QUrl origin(channel.Origin());
    const Connection connection = connectTo(quint16(origin.port()));
    const bool sent = connection.Send(
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
        "\r\nOrigin: " + SiteOrigin + "\r\n" + ByteChannel::SecretHeader + ": " +
        channel.Secret().toStdString() + "\r\n" + fields + "Content-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(sent) << method << " " << target;
    const std::string answer = connection.ReadToEnd();
    const size_t head = answer.find("\r\n\r\n");
    return {statusOf(answer),
            head == std::string::npos ? Json() : Json::parse(answer.substr(head + 4), nullptr, false)};
}

TEST_F(ByteChannelTest, ASaveInPiecesTakesThemInOrderAndCommitsOnce) {
    const std::string save = "/save?path=%7Bhome%7D%2Ftarget.txt";
    const std::string size = std::string(ByteChannel::SizeHeader) + ": ";
    EXPECT_EQ(ask(channel, "POST", save, size + "11x\r\n").Status, 400);
    const Answer begun = ask(channel, "POST", save, size + "11\r\n");
    ASSERT_EQ(begun.Status, 201) << begun.Body.dump();
    const std::string pieces = "/save/" + begun.Body.value("save", std::string());
    const struct {
        const char* Query;
        const char* Bytes;
        int Status;
        qint64 Written; // after the piece, when it was taken
    } steps[] = {
        {"?at=4", "new ", 409, -1}, // not the next piece
        {"", "new ", 400, -1},      // no offset
        {"?at=0", "new ", 200, 4},  //
        {"?at=0", "new ", 409, -1}, // that piece came already
        {"?at=4", "content", 200, 11},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.Query << " " << step.Bytes);
        const Answer answer = ask(channel, "PUT", pieces + step.Query, {}, step.Bytes);
        EXPECT_EQ(answer.Status, step.Status) << answer.Body.dump();
        if (step.Written >= 0) {
            EXPECT_EQ(answer.Body.value("written", qint64(-1)), step.Written);
        }
    }
    EXPECT_EQ(targetContent(), QByteArray("the old content")) << "nothing changes before the commit";
    const Answer committed = ask(channel, "POST", pieces + "/commit");
    EXPECT_EQ(committed.Status, 200) << committed.Body.dump();
    EXPECT_EQ(committed.Body.value("result", false), true);
    EXPECT_EQ(committed.Body.value("length", qint64(-1)), 11);
    EXPECT_EQ(targetContent(), QByteArray("new content"));
    EXPECT_EQ(ask(channel, "POST", pieces + "/commit").Status, 404) << "a save commits once";
    EXPECT_EQ(ask(channel, "PUT", pieces + "?at=11", {}, "more").Status, 404);

    // A save dropped after a piece leaves the target as it was, and no hidden file.
    const Answer other = ask(channel, "POST", save);
    ASSERT_EQ(other.Status, 201) << other.Body.dump();
    const std::string dropped = "/save/" + other.Body.value("save", std::string());
    EXPECT_EQ(ask(channel, "PUT", dropped + "?at=0", {}, "gone").Status, 200);
    EXPECT_EQ(ask(channel, "DELETE", dropped).Status, 204);
    EXPECT_EQ(ask(channel, "POST", dropped + "/commit").Status, 404);
    EXPECT_EQ(targetContent(), QByteArray("new content"));
    EXPECT_TRUE(hiddenParts().isEmpty()) << hiddenParts().join(' ').toStdString();
}

// The server's end of the connection whose client end is bound to clientPort: a descriptor of
// this process, as the channel runs in it; -1 until the channel has accepted it.
int serverEndOf(quint16 port, quint16 clientPort) {
    for (const ChannelSocket& socket : channelSockets(port)) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (!socket.Listening && ::getpeername(socket.Fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
            ntohs(peer.sin_port) == clientPort)
            return socket.Fd;
    }
    return -1;
}

// Whether a thread of this process is blocked writing to fd, as /proc/self/task/*/syscall tells
// (the call's number, then its first argument); nothing where the system does not tell.
std::optional<bool> aThreadWritesTo(int fd) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return std::nullopt;
    bool told = false;
    bool writing = false;
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream call(std::string("/proc/self/task/") + entry->d_name + "/syscall");
        long number = -1;
        std::string first;
        // A running thread shows "running": only a blocked one names its call.
        if (entry->d_name[0] == '.' || !(call >> number >> first))
            continue;
        told = true;
        const bool write =
            number == SYS_write || number == SYS_writev || number == SYS_sendto || number == SYS_sendmsg;
        writing = writing || (write && std::strtol(first.c_str(), nullptr, 16) == fd);
    }
    ::closedir(tasks);
    return told ? std::optional<bool>(writing) : std::nullopt;
}

TEST_F(ByteChannelTest, AnAnswerLeftUnreadHoldsUpNoOtherConnection) {
    // A client that asks and never reads: its connection's thread ends up blocked writing an
    // answer. A small receive buffer gets it there sooner.
    Connection stuck(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ASSERT_EQ(::setsockopt(stuck.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    socklen_t size = 0;
    const sockaddr_storage remote = socketAddress({"127.0.0.1", false}, port, size);
    ASSERT_EQ(::connect(stuck.Fd(), reinterpret_cast<const sockaddr*>(&remote), size), 0)
        << std::strerror(errno);
    int serverEnd = -1;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (serverEnd = serverEndOf(port, stuck.LocalPort())) >= 0; }, WaitMs));
    // Revoking a ticket is the answer to leave unread: it is written right after the table of
    // tickets was looked at.
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests += "DELETE /ticket/none HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nOrigin: " + SiteOrigin + "\r\n" + ByteChannel::SecretHeader + ": " +
                    channel.Secret().toStdString() + "\r\n\r\n";
    std::thread sender([&] {
        while (stuck.Send(requests)) {
        }
    });
    std::optional<bool> writing;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            writing = aThreadWritesTo(serverEnd);
            return !writing || *writing;
        },
        WaitMs));
    if (writing) {
        // Meanwhile the page's other connections are served, tickets and reads alike.
        EXPECT_EQ(ask(channel, "POST", "/ticket?path=%7Bhome%7D%2Ftarget.txt").Status, 201);
        const Connection page = connectTo(port);
        ASSERT_TRUE(page.Send(readRequest()));
        EXPECT_EQ(statusOf(page.ReadToEnd()), 200);
    }
    ::shutdown(stuck.Fd(), SHUT_RDWR);
    sender.join();
    if (!writing)
        GTEST_SKIP() << "the system does not show what a thread is blocked in (/proc/self/task/*/syscall)";
}

} // namespace
