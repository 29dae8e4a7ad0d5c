// What the child holds for clients that misbehave: deep JSON, connections that stall, many
// of them at once, and more backlog than it keeps. Each runs against the real child process.

#include <atomic>
#include <csignal>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDateTime>

#include "child_client.h"

using namespace TessavinBundle::Testing;
using Json = nlohmann::json;

namespace {

std::string nestedArrays(size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// Open sockets that the test feeds a little at a time, as a slow or stalled client would.
class StalledClients {
public:
    ~StalledClients() {
        stopFeeding();
        for (const int fd : mSockets)
            ::close(fd);
    }

    // Connects and sends bytes once; false when the connection failed.
    bool Open(int port, const std::string& bytes = {}) {
        const int fd = ConnectLoopback(port);
        if (fd < 0)
            return false;
        if (!bytes.empty())
            ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        mSockets.push_back(fd);
        return true;
    }
    // Sends trickle on every socket opened so far, once a second, until stopped.
    void StartFeeding(const std::string& trickle) {
        mFeeder = std::thread([this, trickle, sockets = mSockets] {
            while (!mStop) {
                for (const int fd : sockets)
                    ::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL);
                ++mRounds;
                for (int tick = 0; tick < 10 && !mStop; ++tick)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    // Waits until the feeder has sent rounds rounds of trickle; false when it does not in time.
    bool Fed(int rounds, std::chrono::seconds within = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (mRounds < rounds && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return mRounds >= rounds;
    }
    int Rounds() const { return mRounds; }
    // How many of the sockets from first to last (exclusive) the child has closed within the
    // time given (whatever they received before the end).
    size_t ClosedByPeer(size_t first, size_t last, std::chrono::seconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<bool> closed(last - first, false);
        size_t count = 0;
        while (count < closed.size() && std::chrono::steady_clock::now() < deadline) {
            for (size_t i = first; i < last; ++i) {
                if (closed[i - first])
                    continue;
                char chunk[4096];
                ssize_t n;
                while ((n = ::recv(mSockets[i], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    closed[i - first] = true;
                    ++count;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return count;
    }
    void stopFeeding() {
        mStop = true;
        if (mFeeder.joinable())
            mFeeder.join();
    }

private:
    std::vector<int> mSockets;
    std::thread mFeeder;
    std::atomic<bool> mStop = false;
    std::atomic<int> mRounds = 0;
};

// A HEAD / as the host's heartbeat sends it: a fresh connection and a one-second time-out.
template <typename Client> bool probe(Client& client) {
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    const auto answer = client.Head("/");
    return answer && answer->status == 200;
}

} // namespace

TEST_F(ChildServerTest, DeeplyNestedJsonIsRefused) {
    const std::string deepObject = [] {
        std::string text;
        for (int i = 0; i < 50000; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(50000, '}');
    }();
    const std::string reasonable = nestedArrays(500);
    struct Case {
        const char* what;
        std::string body;
        bool systemData;
        int status;
    };
    const Case cases[] = {
        {"message with arrays 50,000 deep", "{\"name\": \"deep\", \"data\": " + nestedArrays(50000) + "}",
         false, 400},
        {"message with objects 50,000 deep", "{\"name\": \"deep\", \"data\": " + deepObject + "}", false,
         400},
        {"system data 30,000 deep", "{\"a\": " + nestedArrays(30000) + "}", true, 400},
        {"system data above 64 KiB", Json{{"a", std::string(size_t(64) << 10, 'x')}}.dump(), true, 413},
        {"deep but reasonable", "{\"name\": \"reasonable\", \"data\": " + reasonable + "}", false, 200},
        // The message's own object is a level: 1,000 in all are taken, 1,001 are not.
        {"message 1,001 levels deep", "{\"name\": \"deep\", \"data\": " + nestedArrays(1000) + "}", false,
         400},
        {"message 1,000 levels deep", "{\"name\": \"limit\",\"data\":" + nestedArrays(999) + "}", false, 200},
        // Beyond what the quick check takes, still JSON.
        {"number beyond 64 bits", "{\"name\":\"big\",\"data\":123456789012345678901234567890}", false, 200},
        {"brackets inside a text",
         "{\"name\": \"text\", \"data\": [\"" + std::string(50000, '[') + "\\\"{{\"]}", false, 200},
    };
    for (const Case& c : cases) {
        httplib::Headers headers{{"Bundle-Auth", token()}};
        if (c.systemData)
            headers.emplace("Bundle-Data", "True");
        EXPECT_EQ(post("s", c.body, headers), c.status) << c.what;
    }

    const auto head = plain->Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    const auto events = ReadEvents(child.Port(), "/bundle/events/s", 4);
    ASSERT_EQ(MessageNames(events), (std::vector<std::string>{"reasonable", "limit", "big", "text"}));
    EXPECT_EQ(Json::parse(events[0].Data).at("data"), Json::parse(reasonable));
    EXPECT_EQ(Json::parse(events[1].Data).at("data"), Json::parse(nestedArrays(999)));
    EXPECT_EQ(Json::parse(events[2].Data).at("data").get<double>(), 123456789012345678901234567890.0);
    EXPECT_EQ(Json::parse(events[3].Data).at("data").at(0), std::string(50000, '[') + "\"{{");
}

// The host is gone when it sends SIGTERM: whatever clients still do, the child must end.
TEST(ChildLifecycleTest, StopsPromptlyWhileClientsStall) {
    ChildRunner child;
    ASSERT_TRUE(child.StartServing()) << child.ErrorOutput();
    const TessavinBundle::TOTP totp(QString::fromStdString(child.BundleIdentifier()));
    const std::string token = HexDigits(std::to_string(totp.Generate(QDateTime::currentDateTimeUtc())));

    StalledClients clients;
    // A request head that never ends, a message body that never ends, a TLS handshake that
    // never starts, and a page's open event stream.
    ASSERT_TRUE(clients.Open(child.Port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    ASSERT_TRUE(clients.Open(child.Port(),
                             "POST /tessavinbundle/s HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token +
                                 "\r\nContent-Length: 100000\r\n\r\n{"));
    clients.StartFeeding("X-Slow: 1\r\n");
    ASSERT_TRUE(clients.Open(child.SecurePort()));
    const int page = OpenEventStream(child.Port(), "/bundle/events/open");
    ASSERT_GE(page, 0);
    ASSERT_TRUE(clients.Fed(2)); // a line or two has trickled in

    child.Signal(SIGTERM);
    EXPECT_EQ(child.WaitForExit(std::chrono::seconds(4)), std::optional<int>(0)) << child.ErrorOutput();
    clients.stopFeeding();
    child.Signal(SIGKILL); // only when the check above failed
    EXPECT_TRUE(ReadUntilClosed(page));
    ::close(page);
}

TEST_F(ChildServerTest, ProbesAreAnsweredWhileManyClientsStall) {
    constexpr size_t SlowHeads = 200;
    constexpr size_t SlowBodies = 100;
    constexpr size_t SilentTls = 60;
    constexpr size_t Streams = 40;
    StalledClients clients;
    for (size_t i = 0; i < SlowHeads; ++i)
        ASSERT_TRUE(clients.Open(child.Port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")) << i;
    for (size_t i = 0; i < SlowBodies; ++i)
        ASSERT_TRUE(clients.Open(
            child.Port(), "POST /tessavinbundle/s HTTP/1.1\r\nHost: 127.0.0.1\r\nBundle-Auth: " + token() +
                              "\r\nContent-Length: 100000\r\n\r\n"))
            << i;
    clients.StartFeeding("X-Slow: 1\r\n"); // a line of the head, or a few bytes of the body
    for (size_t i = 0; i < SilentTls; ++i)
        ASSERT_TRUE(clients.Open(child.SecurePort())) << i;
    // Event streams that a client opens and never reads.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(child.Port());
    for (size_t i = 0; i < Streams; ++i)
        ASSERT_TRUE(clients.Open(child.Port(), "GET /bundle/events/p" + std::to_string(i) + " HTTP/1.1\r\n" +
                                                   host + "\r\n\r\n"))
            << i;

    // Beats of the heartbeat, each after a further round of trickle from the stalled clients.
    for (int beat = 0; beat < 4; ++beat) {
        ASSERT_TRUE(clients.Fed(clients.Rounds() + 1)) << "beat " << beat;
        httplib::Client plainProbe("127.0.0.1", child.Port());
        httplib::SSLClient secureProbe("127.0.0.1", child.SecurePort());
        secureProbe.enable_server_certificate_verification(false);
        EXPECT_TRUE(probe(plainProbe)) << "beat " << beat;
        EXPECT_TRUE(probe(secureProbe)) << "beat " << beat;
    }
    EXPECT_EQ(postMessage("s", "delivered"), 200);
    EXPECT_EQ(MessageNames(ReadEvents(child.Port(), "/bundle/events/s", 1)),
              std::vector<std::string>{"delivered"});

    // Heads and bodies that never end are not waited for long, and the oldest streams made
    // way for newer ones.
    const size_t firstStream = SlowHeads + SlowBodies + SilentTls;
    EXPECT_EQ(clients.ClosedByPeer(0, firstStream, std::chrono::seconds(15)), firstStream);
    EXPECT_GT(clients.ClosedByPeer(firstStream, firstStream + Streams, std::chrono::seconds(5)), 0u);
}

// Made small here so that a few messages exceed it.
class SmallBacklogTest : public ChildServerTest {
protected:
    std::vector<std::string> ExtraArguments() const override { return {"--backlogbytes=250000"}; }

    // A message of about size bytes of JSON text.
    int postSized(const std::string& sessionId, const std::string& name, size_t size) {
        return post(sessionId, Json{{"name", name}, {"data", {{"fill", std::string(size, 'x')}}}}.dump(),
                    {{"Bundle-Auth", token()}});
    }
    std::vector<std::string> firstNames(const std::string& sessionId, size_t count) {
        return MessageNames(ReadEvents(child.Port(), "/bundle/events/" + sessionId, count));
    }
};

TEST_F(SmallBacklogTest, TheOldestEventsGoWhenAllSessionsTogetherHoldTooMuch) {
    ASSERT_EQ(postSized("one", "a1", 100000), 200);
    ASSERT_EQ(postSized("two", "b1", 100000), 200);
    // Sent to both pages, it counts once: all three still fit.
    ASSERT_EQ(postSized("", "both", 40000), 200);
    EXPECT_EQ(firstNames("one", 2), (std::vector<std::string>{"a1", "both"}));

    // One more is too much: the oldest of all goes, in whichever session it was.
    ASSERT_EQ(postSized("two", "b2", 100000), 200);
    EXPECT_EQ(firstNames("one", 1), std::vector<std::string>{"both"});
    EXPECT_EQ(firstNames("two", 3), (std::vector<std::string>{"b1", "both", "b2"}));

    // The newest is kept whatever its size.
    ASSERT_EQ(postSized("three", "big", 300000), 200);
    EXPECT_EQ(firstNames("three", 1), std::vector<std::string>{"big"});
    EXPECT_EQ(postMessage("two", "small"), 200);
    EXPECT_EQ(firstNames("two", 1), std::vector<std::string>{"small"});
}

// An announced message stays fetchable for its page after the backlog has let it go, until it
// is fetched or newer announcements push it out.
TEST_F(SmallBacklogTest, AnAnnouncedMessageOutlivesTheBacklogUntilFetchedOrPushedOut) {
    const size_t large = (size_t(1) << 20) + 1000;
    const auto announce = [&](const std::string& sessionId, const std::string& name) {
        EXPECT_EQ(postSized(sessionId, name, large), 200);
        const auto events = ReadEvents(child.Port(), "/bundle/events/" + sessionId + "?large=fetch", 1);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() || events[0].Type != "largeMessage" ? std::string() : events[0].Id;
    };
    const auto fetch = [&](const std::string& sessionId, const std::string& id) {
        const auto answer = plain->Get("/bundle/message/" + sessionId + "/" + id);
        return answer ? answer->status : -1;
    };
    // Each message is above the total bound, so a newer one takes the older from the backlog.
    // Each goes to a session of its own: a stream read before may still be open on the
    // child's side and announce what comes to its session.
    const std::string first = announce("p", "first");
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(postSized("q", "second", large), 200);
    EXPECT_EQ(fetch("p", first), 200);
    EXPECT_EQ(fetch("p", first), 404); // fetched: no longer kept

    const std::string third = announce("r", "third");
    const std::string fourth = announce("s", "fourth");
    EXPECT_EQ(fetch("r", third), 404); // pushed out by the newer announcement
    EXPECT_EQ(fetch("s", fourth), 200);
}
