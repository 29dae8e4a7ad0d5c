/*
 * Exercises the Updater worker and FetchManifest against a loopback server whose fixture routes
 * give a full body, error statuses, a body paused halfway behind a gate, a chunked body of unknown
 * length, a slow body and an endless one. Each test builds an Updater from a URL, a destination
 * file and optional Options (byte limit, stall limit, trusted certificates, hashing), then runs it
 * either with RunToEnd, passing a progress callback and a stop predicate, or with start() and
 * wait(). The checks read Result, Failure, PercentComplete and the destination, which must be
 * absent after every failure. The gate holds the /half handler until a test or TearDown opens it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include <sys/resource.h>

#include <QFileInfo>
#include <QTest>

#include "support/free_port.h"
#include "support/self_signed.h"
#include "support/temp_environment.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/updater.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// A gate a handler waits at until the test opens it (or the server shuts down).
class Gate {
public:
    // The flag is set under the lock before notifying, so a waiter cannot miss an Open that
    // happens between its check and its wait.
    void Open() {
        std::lock_guard guard(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    // Returns true once opened, or false when the limit passes first; the predicate also returns
    // at once if Open already happened.
    bool WaitOpen(std::chrono::milliseconds limit) {
        std::unique_lock guard(mLock);
        return mChanged.wait_for(guard, limit, [this] { return mOpen; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
};

// Members are destroyed in reverse order, so the server, whose handlers use body, release and
// endlessSent, goes away before them.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.ServeBytes("/payload.bin", body);
        server.ServeBytes("/missing", "<h1>Not Found</h1>", 404, "text/html");
        // A 500 status over a valid zip body checks that the status decides, not the content.
        server.ServeFile("/error.zip", FixturePath(QStringLiteral("good.zip")), 500);
        // Half of a 1,000-byte body, then nothing until the gate opens.
        server.Http->Get("/half", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The first call, at offset 0, sends 500 of the
                                              // announced 1000 bytes; the next call, at offset
                                              // 500, waits at the gate for up to 10 s before
                                              // sending the rest.
                                              if (offset == 0)
                                                  return sink.write(body.data(), 500);
                                              release.WaitOpen(10s);
                                              return sink.write(body.data() + offset, 1000 - offset);
                                          });
        });
        // No announced length: the body comes in chunks.
        server.Http->Get("/unsized", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this](size_t offset, httplib::DataSink& sink) {
                                                      // Ten calls of 100 bytes cover the 1000-byte body;
                                                      // the next call, at offset 1000, ends the chunked
                                                      // reply.
                                                      if (offset >= body.size()) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      return sink.write(body.data() + offset, 100);
                                                  });
        });
        // A slow line: a piece every 100 ms, the whole taking far longer than the stall limit.
        server.Http->Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              // Ten 100-byte pieces, each after 100 ms, take about
                                              // a second in all.
                                              std::this_thread::sleep_for(100ms);
                                              return sink.write(body.data() + offset, 100);
                                          });
        });
        server.ServeEndless("/endless", endlessSent);
        server.Start();
    }
    // Opening the gate frees a /half handler still waiting, so stopping the server need not wait
    // out its 10 s limit.
    void TearDown() override { release.Open(); }

    static constexpr size_t EndlessBytes = UpdateServer::EndlessBytes;
    std::atomic<size_t> endlessSent{0};

    std::string body = std::string(1000, 'x');
    Gate release;
    UpdateServer server;
    TempEnvironment env;
    // The destination lies under application/ inside the temporary environment.
    QString destination = env.Path(QStringLiteral("application/update.bin"));
};

TEST_F(UpdaterTest, A200AnswerIsStreamedToTheFileAndProgressRisesTo100) {
    Updater worker(server.Url(QStringLiteral("/payload.bin")), destination);
    std::vector<double> seen;
    // An empty stop predicate is passed, so nothing stops the transfer early.
    EXPECT_TRUE(worker.RunToEnd([&](double percent) { seen.push_back(percent); }, {}));
    EXPECT_TRUE(worker.Result());
    EXPECT_EQ(worker.PercentComplete(), 100);
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    // One record per whole percent at most.
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// A TLS server with a fresh self-signed identity is not trusted by default, which makes the
// untrusted-certificate case fail.
TEST_F(UpdaterTest, EveryFailureEndsTheWorkerWithResultFalseAndNoFileLeft) {
    TempEnvironment tlsEnv;
    SelfSigned identity(tlsEnv, QStringLiteral("update"));
    ASSERT_TRUE(identity.Made);
    UpdateServer tls(identity.Server());
    tls.ServeBytes("/payload.bin", body);
    tls.Start();

    struct Case {
        const char* what;
        QString url;
        const char* failure;
    };
    // An empty failure text matches any message, so those cases check only the result, the
    // worker's end and the missing file. FreePort() gives a port nobody listens on, so the
    // connection is refused.
    const std::vector<Case> cases = {
        {"not found", server.Url(QStringLiteral("/missing")), "status 404"},
        {"an error page that is a zip", server.Url(QStringLiteral("/error.zip")), "status 500"},
        {"refused", QStringLiteral("http://127.0.0.1:%1/x").arg(FreePort()), ""},
        {"no such host", QStringLiteral("http://no-such-host.invalid/x"), ""},
        {"untrusted certificate", tls.Url(QStringLiteral("/payload.bin"), QStringLiteral("https")), ""},
        {"no address", QString(), "nothing to download"},
    };
    for (const Case& c : cases) {
        Updater worker(c.url, destination);
        EXPECT_FALSE(worker.RunToEnd({}, {})) << c.what;
        EXPECT_TRUE(worker.isFinished()) << c.what;
        EXPECT_FALSE(worker.Result()) << c.what;
        EXPECT_TRUE(worker.Failure().contains(QString::fromLatin1(c.failure)))
            << c.what << ": " << worker.Failure().toStdString();
        EXPECT_FALSE(QFileInfo::exists(destination)) << c.what;
    }

    // The same server's certificate, once trusted, is accepted: it is checked, not skipped.
    Updater::Options trusting;
    trusting.TrustedCertificates = {identity.Certificate};
    // The same URL succeeds once the certificate is in TrustedCertificates.
    Updater worker(tls.Url(QStringLiteral("/payload.bin"), QStringLiteral("https")), destination, trusting);
    EXPECT_TRUE(worker.RunToEnd({}, {}));
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
}

TEST_F(UpdaterTest, AFailedWriteEndsTheTransferAndRemovesTheFile) {
    // The file-size limit makes the system refuse writes past 500 bytes, as a full disk would.
    struct SizeLimit {
        // The soft limit is set to 500 bytes and SIGXFSZ is ignored, so a write past the limit
        // fails with an error instead of the signal ending the process.
        SizeLimit() {
            getrlimit(RLIMIT_FSIZE, &saved);
            previous = std::signal(SIGXFSZ, SIG_IGN);
            rlimit small = saved;
            small.rlim_cur = 500;
            setrlimit(RLIMIT_FSIZE, &small);
        }
        ~SizeLimit() {
            setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, previous);
        }
        rlimit saved{};
        void (*previous)(int) = nullptr;
    };
    Updater worker(server.Url(QStringLiteral("/payload.bin")), destination);
    {
        SizeLimit limit;
        EXPECT_FALSE(worker.RunToEnd({}, {}));
    }
    EXPECT_TRUE(worker.Failure().startsWith(QStringLiteral("cannot write")))
        << worker.Failure().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
}

// The file is already there before each run, so creating the destination must fail.
TEST_F(UpdaterTest, AnExistingFileIsNeverTruncatedReplacedOrRemoved) {
    env.WriteFile(QStringLiteral("application/update.bin"), "the child's own file");
    for (const char* path : {"/payload.bin", "/missing"}) {
        Updater worker(server.Url(QString::fromLatin1(path)), destination);
        EXPECT_FALSE(worker.RunToEnd({}, {})) << path;
        EXPECT_TRUE(worker.Failure().startsWith(QStringLiteral("cannot create")))
            << worker.Failure().toStdString();
        EXPECT_EQ(ReadAll(destination), QByteArray("the child's own file")) << path;
    }
    // No request reached /payload.bin, so the existing destination is detected before any
    // connection is made.
    EXPECT_EQ(server.Requests("/payload.bin"), 0);
}

TEST_F(UpdaterTest, AByteLimitEndsAnEndlessBodyWhileItStreams) {
    Updater::Options options;
    // The limit is 1 MiB, against an endless body of up to 64 MiB.
    options.MaxBytes = 1 << 20;
    Updater worker(server.Url(QStringLiteral("/endless")), destination, options);
    EXPECT_FALSE(worker.RunToEnd({}, {}));
    EXPECT_EQ(worker.Failure(), QStringLiteral("the body is larger than its limit of 1048576 bytes"));
    EXPECT_FALSE(QFileInfo::exists(destination));
    // Ended while streaming, not after: the server got rid of only a fraction of its body (what
    // the connection's buffers took before the transfer was abandoned).
    EXPECT_LT(endlessSent.load(), EndlessBytes / 2);

    // An announced length above the limit ends the transfer before a byte is written; a body
    // of exactly the limit is whole.
    options.MaxBytes = body.size() - 1;
    Updater announced(server.Url(QStringLiteral("/payload.bin")), destination, options);
    EXPECT_FALSE(announced.RunToEnd({}, {}));
    EXPECT_EQ(announced.Failure(), QStringLiteral("the body is larger than its limit of 999 bytes"));
    EXPECT_FALSE(QFileInfo::exists(destination));
    // With the limit exactly 1000, the body fits; hashing is on so the digest can be compared with
    // one computed directly from body.
    options.MaxBytes = body.size();
    options.HashSha256 = true;
    Updater exact(server.Url(QStringLiteral("/payload.bin")), destination, options);
    EXPECT_TRUE(exact.RunToEnd({}, {})) << exact.Failure().toStdString();
    EXPECT_EQ(exact.Received(), body.size());
    Sha256Hash expected;
    expected.Add(body.data(), qsizetype(body.size()));
    EXPECT_EQ(exact.Sha256(), expected.Result());
}

TEST_F(UpdaterTest, HalfOfAKnownLengthReads50AndAStallEndsTheTransfer) {
    Updater::Options options;
    // 700 ms is far below the gate's 10 s wait, so after the first 500 bytes the transfer stalls
    // and ends with a "no data for" failure.
    options.StallLimit = 700ms;
    Updater worker(server.Url(QStringLiteral("/half")), destination, options);
    // start() runs the worker on its own thread, so PercentComplete can be polled while it waits.
    worker.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.PercentComplete() == 50; }, 5000));
    EXPECT_TRUE(worker.wait(QDeadlineTimer(10000)));
    EXPECT_FALSE(worker.Result());
    EXPECT_TRUE(worker.Failure().startsWith(QStringLiteral("no data for"))) << worker.Failure().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST_F(UpdaterTest, TheStallLimitCountsTimeWithoutDataNotTheWholeTransfer) {
    Updater::Options options;
    // 400 ms is above each 100 ms gap but below the whole second, so a limit counting total time
    // would fail this.
    options.StallLimit = 400ms; // the whole takes about a second, each piece comes after 100 ms
    Updater worker(server.Url(QStringLiteral("/slow")), destination, options);
    EXPECT_TRUE(worker.RunToEnd({}, {})) << worker.Failure().toStdString();
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
}

TEST_F(UpdaterTest, AnUnknownLengthIsIndeterminateUntilTheTransferCompletes) {
    Updater worker(server.Url(QStringLiteral("/unsized")), destination);
    std::vector<double> seen;
    EXPECT_TRUE(worker.RunToEnd([&](double percent) { seen.push_back(percent); }, {}));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    // Every value before the last is either indeterminate or 0, never a percentage, because no
    // length was announced.
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_TRUE(IsIndeterminate(seen[i]) || seen[i] == 0) << seen[i];
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
}

TEST_F(UpdaterTest, TheStopPredicateEndsAWaitingTransfer) {
    Updater worker(server.Url(QStringLiteral("/half")), destination);
    std::atomic<bool> closing{false};
    // Progress reaches 50 when /half pauses at the gate; the callback then sets closing, and the
    // predicate makes the worker end with "stopped" while the server still waits.
    const bool result = worker.RunToEnd(
        [&](double percent) {
            if (percent >= 50)
                closing = true;
        },
        [&] { return closing.load(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(worker.Failure(), QStringLiteral("stopped"));
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST_F(UpdaterTest, TheManifestFetchReturnsAnyAnswersBodyAndGivesUpAfterItsLimit) {
    server.ServeBytes("/version.json", R"({"version": 2})", 200, "application/json");
    FetchOptions options;
    EXPECT_EQ(FetchManifest(server.Url(QStringLiteral("/version.json")), options),
              QByteArray(R"({"version": 2})"));
    // The status is not examined: an error answer's body is still a body.
    EXPECT_EQ(FetchManifest(server.Url(QStringLiteral("/missing")), options),
              QByteArray("<h1>Not Found</h1>"));
    // A refused connection gives no body at all, unlike the 404 above.
    EXPECT_EQ(FetchManifest(QStringLiteral("http://127.0.0.1:%1/v").arg(FreePort()), options), std::nullopt);
    options.Limit = 300ms;
    QElapsedTimer clock;
    clock.start();
    // /half holds back half its body for up to 10 s; with a 300 ms limit, the fetch gives up and
    // returns nothing well under 5 s.
    EXPECT_EQ(FetchManifest(server.Url(QStringLiteral("/half")), options), std::nullopt);
    EXPECT_LT(clock.elapsed(), 5000);
}

} // namespace
