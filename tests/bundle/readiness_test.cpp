// The readiness wait against real loopback servers, plain and with a self-signed certificate.
#include <httplib.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QSignalSpy>

#include "bundle/child_install.h"
#include "bundle/heartbeat.h"
#include "support/loopback_server.h"
#include "support/self_signed.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// A loopback server on a free port, answering "/" with the status the test chooses.
class StatusServer {
public:
    explicit StatusServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : mLoop(std::move(server)) {
        mLoop.Http().Get("/", [this](const httplib::Request& request, httplib::Response& response) {
            ++Requests;
            LastMethod = request.method;
            LastUserAgent = request.get_header_value("User-Agent");
            response.status = Status.load();
        });
        mLoop.Start();
        Port = mLoop.Port;
    }
    int Port = 0;
    std::atomic<int> Status{200};
    std::atomic<int> Requests{0};
    std::string LastMethod;
    std::string LastUserAgent;

private:
    LoopbackServer mLoop;
};

// A stop condition that never stops the wait but tells another thread how far it has come:
// the wait asks it before each attempt, while connecting, while an answer is due and while
// it pauses.
class WaitWatch {
public:
    std::function<bool()> Condition() {
        return [this] {
            {
                std::lock_guard lock(mLock);
                ++mAsked;
            }
            mChanged.notify_all();
            return false;
        };
    }
    // Blocks until the wait has asked at least count times.
    bool AskedAtLeast(int count) {
        std::unique_lock lock(mLock);
        return mChanged.wait_for(lock, 30s, [&] { return mAsked >= count; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    int mAsked = 0;
};

// The limit counts from the whole second the wait began, so it must be above a second to
// guarantee a second attempt.
const ReadinessTiming Quick{1000ms, 50ms, 1500ms};
const auto never = [] { return false; };

TEST(Readiness, ReturnsAtTheFirstAnswerOf200WithTheHostsUserAgent) {
    StatusServer server;
    EXPECT_TRUE(WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.Port)),
                              QStringLiteral("Agent/1.0"), never, Quick));
    EXPECT_EQ(server.Requests, 1);
    EXPECT_EQ(server.LastMethod, "HEAD");
    EXPECT_EQ(server.LastUserAgent, "Agent/1.0");
}

TEST(Readiness, OtherStatusesAndSilenceNeverCountAsReady) {
    StatusServer server;
    for (int status : {404, 500, 204, 301}) {
        server.Status = status;
        server.Requests = 0;
        EXPECT_FALSE(WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server.Port)), QString(),
                                   never, Quick))
            << status;
        EXPECT_GT(server.Requests, 1) << "kept trying until the limit";
    }
    // Nothing listens on the port at all.
    const int closedPort = server.Port;
    server.Status = 200;
    EXPECT_FALSE(WaitForAnswer(
        QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort + 1 == 65536 ? 1 : closedPort + 1)),
        QString(), never, Quick));
}

TEST(Readiness, AServerThatStartsLateIsWaitedFor) {
    // The port is bound, so connections wait in its backlog, but nothing is accepted until the
    // wait is under way: connected, or waiting for its first answer.
    httplib::Server late;
    late.Get("/", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    const int port = late.bind_to_any_port("127.0.0.1");
    WaitWatch watch;
    std::thread serve([&] {
        watch.AskedAtLeast(3);
        late.listen_after_bind();
    });
    EXPECT_TRUE(WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QString(),
                              watch.Condition(), ReadinessTiming{1000ms, 50ms, 5000ms}));
    // stop() reaches only a server whose accept loop has begun.
    while (!late.is_running())
        std::this_thread::yield();
    late.stop();
    serve.join();
}

TEST(Readiness, RefusedProbesAreRepeatedSoonerThanTheInterval) {
    // Nothing listens until the wait has made its first attempt (refused), then the server
    // binds. With a ten-second interval, only the short pauses after refused connections can
    // find it before the interval ends. Requests that do reach a server still wait the whole
    // interval.
    int port = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    auto late = std::make_unique<httplib::Server>();
    late->Get("/", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    std::atomic<bool> bound{false};
    WaitWatch watch;
    std::thread serve([&] {
        // Asked before the first attempt, then again while connecting or pausing after it.
        if (!watch.AskedAtLeast(2))
            return;
        bound = late->bind_to_port("127.0.0.1", port);
        if (bound)
            late->listen_after_bind();
    });
    QElapsedTimer clock;
    clock.start();
    const bool ready = WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), QString(),
                                     watch.Condition(), ReadinessTiming{1000ms, 10000ms, 30000ms});
    const qint64 waited = clock.elapsed();
    late->stop();
    serve.join();
    ASSERT_TRUE(bound) << "the port was taken meanwhile";
    EXPECT_TRUE(ready);
    EXPECT_LT(waited, 10000) << "the answer came only after a whole interval";

    StatusServer busy;
    busy.Status = 503;
    clock.restart();
    EXPECT_FALSE(WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(busy.Port)), QString(), never,
                               ReadinessTiming{1000ms, 400ms, 1100ms}));
    EXPECT_LE(busy.Requests, 6) << "a child that answers is not asked more often than the interval allows";
}

TEST(Readiness, StopEndsTheWaitAtOnce) {
    // Nothing answers on port 9: the wait goes on until it is told to stop, here the third
    // time it asks (once it is past its first attempt).
    int asked = 0;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(
        WaitForAnswer(QUrl(QStringLiteral("http://127.0.0.1:9")), QString(), [&] { return ++asked >= 3; }));
    // Far less than the 30-second limit; the exact time is not the point.
    EXPECT_LT(clock.elapsed(), 20000);
}

TEST(Readiness, ASelfSignedCertificateIsAcceptedOnLoopbackAndReported) {
    TempEnvironment env;
    SelfSigned tls(env, QStringLiteral("child"));
    ASSERT_TRUE(tls.Made);
    StatusServer server(tls.Server());
    QSslCertificate presented;
    EXPECT_TRUE(WaitForAnswer(QUrl(QStringLiteral("https://127.0.0.1:%1").arg(server.Port)), QString(), never,
                              Quick, &presented));
    EXPECT_EQ(presented, tls.Certificate);
    EXPECT_TRUE(WaitForAnswer(QUrl(QStringLiteral("https://localhost:%1").arg(server.Port)), QString(), never,
                              Quick));
}

// The heartbeat checks certificates: a self-signed one passes only when it is exactly the
// certificate pinned at start-up.
TEST(Heartbeat, TrustsOnlyThePinnedCertificate) {
    TempEnvironment env;
    SelfSigned child(env, QStringLiteral("child"));
    SelfSigned other(env, QStringLiteral("other"));
    ASSERT_TRUE(child.Made && other.Made);
    StatusServer server(child.Server());
    const QUrl url(QStringLiteral("https://127.0.0.1:%1").arg(server.Port));
    const QSslCertificate childCertificate = child.Certificate;
    const QSslCertificate otherCertificate = other.Certificate;

    const std::pair<const char*, std::pair<QSslCertificate, bool>> cases[] = {
        {"no pin: the platform's checks reject it", {QSslCertificate(), false}},
        {"pinned: accepted", {childCertificate, true}},
        {"another certificate pinned", {otherCertificate, false}},
    };
    for (const auto& [name, pin] : cases) {
        HeartbeatProbe probe;
        QSignalSpy finished(&probe, &HeartbeatProbe::Finished);
        ASSERT_TRUE(probe.Beat(url, QStringLiteral("Agent"), pin.first));
        EXPECT_FALSE(probe.Beat(url, QStringLiteral("Agent"), pin.first)) << "one beat at a time";
        ASSERT_TRUE(finished.wait(5000)) << name;
        EXPECT_EQ(finished.first().first().toBool(), pin.second) << name;
        EXPECT_FALSE(probe.InFlight());
    }
}

// A child that has ended fails its beat even when its port still answers 200: that answer may be
// another program's.
TEST(Heartbeat, ABeatFailsOnceTheChildHasEndedWhateverThePortAnswers) {
    StatusServer server;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(server.Port));
    for (const bool runs : {true, false}) {
        Heartbeat heartbeat([](qint64) { return true; });
        QSignalSpy beats(&heartbeat, &Heartbeat::BeatFinished);
        heartbeat.SetInterval(std::chrono::milliseconds(20));
        heartbeat.Start(url, QStringLiteral("Agent"), QSslCertificate(), [runs] { return runs; });
        heartbeat.SetEnabled(true);
        ASSERT_TRUE(beats.wait(5000)) << runs;
        EXPECT_EQ(beats.first().first().toBool(), runs);
        heartbeat.Stop();
    }
}

TEST(Heartbeat, StatusesOtherThan200AndRefusedConnectionsFail) {
    StatusServer server;
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(server.Port));
    for (int status : {200, 500, 404}) {
        server.Status = status;
        HeartbeatProbe probe;
        QSignalSpy finished(&probe, &HeartbeatProbe::Finished);
        probe.Beat(url, QStringLiteral("Agent/2.0"));
        ASSERT_TRUE(finished.wait(5000));
        EXPECT_EQ(finished.first().first().toBool(), status == 200) << status;
        EXPECT_EQ(server.LastUserAgent, "Agent/2.0");
    }
    HeartbeatProbe probe;
    QSignalSpy finished(&probe, &HeartbeatProbe::Finished);
    probe.Beat(QUrl(QStringLiteral("http://127.0.0.1:9")), QString());
    ASSERT_TRUE(finished.wait(5000));
    EXPECT_FALSE(finished.first().first().toBool());
}

} // namespace
