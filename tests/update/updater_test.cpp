#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QFileInfo>
#include <QTest>

#include "support/free_port.h"
#include "support/self_signed.h"
#include "support/temp_environment.h"
#include "update/manifest.h"
#include "update/updater.h"
#include "update_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

// A gate a handler waits at until the test opens it (or the server shuts down).
class Gate {
public:
    void Open() {
        std::lock_guard guard(mLock);
        mOpen = true;
        mChanged.notify_all();
    }
    bool WaitOpen(std::chrono::milliseconds limit) {
        std::unique_lock guard(mLock);
        return mChanged.wait_for(guard, limit, [this] { return mOpen; });
    }

private:
    std::mutex mLock;
    std::condition_variable mChanged;
    bool mOpen = false;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.ServeBytes("/payload.bin", body);
        server.ServeBytes("/missing", "<h1>Not Found</h1>", 404, "text/html");
        server.ServeFile("/error.zip", FixturePath(QStringLiteral("good.zip")), 500);
        // Half of a 1,000-byte body, then nothing until the gate opens.
        server.Http->Get("/half", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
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
                                              std::this_thread::sleep_for(100ms);
                                              return sink.write(body.data() + offset, 100);
                                          });
        });
        server.Start();
    }
    void TearDown() override { release.Open(); }

    std::string body = std::string(1000, 'x');
    Gate release;
    UpdateServer server;
    TempEnvironment env;
    QString destination = env.Path(QStringLiteral("application/update.bin"));
};

TEST_F(UpdaterTest, A200AnswerIsStreamedToTheFileAndProgressRisesTo100) {
    Updater worker(server.Url(QStringLiteral("/payload.bin")), destination);
    std::vector<double> seen;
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

TEST_F(UpdaterTest, EveryFailureEndsTheWorkerWithResultFalseAndNoFileLeft) {
    TempEnvironment tlsEnv;
    SelfSigned identity(tlsEnv, QStringLiteral("update"));
    ASSERT_TRUE(identity.Made);
    UpdateServer tls(identity.Server());
    tls.ServeBytes("/payload.bin", body);
    tls.Start();
    // A disk that is full: the destination leads to /dev/full.
    const QString full = env.Path(QStringLiteral("full/update.bin"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), full));

    struct Case {
        const char* what;
        QString url, file;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"not found", server.Url(QStringLiteral("/missing")), destination, "status 404"},
        {"an error page that is a zip", server.Url(QStringLiteral("/error.zip")), destination, "status 500"},
        {"refused", QStringLiteral("http://127.0.0.1:%1/x").arg(FreePort()), destination, ""},
        {"no such host", QStringLiteral("http://no-such-host.invalid/x"), destination, ""},
        {"untrusted certificate", tls.Url(QStringLiteral("/payload.bin"), QStringLiteral("https")),
         destination, ""},
        {"disk full", server.Url(QStringLiteral("/payload.bin")), full, "cannot write"},
        {"no address", QString(), destination, "nothing to download"},
    };
    for (const Case& c : cases) {
        Updater worker(c.url, c.file);
        EXPECT_FALSE(worker.RunToEnd({}, {})) << c.what;
        EXPECT_TRUE(worker.isFinished()) << c.what;
        EXPECT_FALSE(worker.Result()) << c.what;
        EXPECT_TRUE(worker.Failure().contains(QString::fromLatin1(c.failure)))
            << c.what << ": " << worker.Failure().toStdString();
        EXPECT_FALSE(QFileInfo::exists(destination)) << c.what;
    }
    EXPECT_FALSE(QFileInfo(full).isSymLink()); // the failed file is removed, /dev/full is not touched
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/dev/full")));

    // The same server's certificate, once trusted, is accepted: it is checked, not skipped.
    Updater::Options trusting;
    trusting.TrustedCertificates = {identity.Certificate};
    Updater worker(tls.Url(QStringLiteral("/payload.bin"), QStringLiteral("https")), destination, trusting);
    EXPECT_TRUE(worker.RunToEnd({}, {}));
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
}

TEST_F(UpdaterTest, HalfOfAKnownLengthReads50AndAStallEndsTheTransfer) {
    Updater::Options options;
    options.StallLimit = 700ms;
    Updater worker(server.Url(QStringLiteral("/half")), destination, options);
    worker.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.PercentComplete() == 50; }, 5000));
    EXPECT_TRUE(worker.wait(QDeadlineTimer(10000)));
    EXPECT_FALSE(worker.Result());
    EXPECT_TRUE(worker.Failure().startsWith(QStringLiteral("no data for"))) << worker.Failure().toStdString();
    EXPECT_FALSE(QFileInfo::exists(destination));
}

TEST_F(UpdaterTest, TheStallLimitCountsTimeWithoutDataNotTheWholeTransfer) {
    Updater::Options options;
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
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_TRUE(IsIndeterminate(seen[i]) || seen[i] == 0) << seen[i];
    EXPECT_EQ(ReadAll(destination).toStdString(), body);
}

TEST_F(UpdaterTest, TheStopPredicateEndsAWaitingTransfer) {
    Updater worker(server.Url(QStringLiteral("/half")), destination);
    std::atomic<bool> closing{false};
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
    EXPECT_EQ(FetchManifest(QStringLiteral("http://127.0.0.1:%1/v").arg(FreePort()), options), std::nullopt);
    options.Limit = 300ms;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(FetchManifest(server.Url(QStringLiteral("/half")), options), std::nullopt);
    EXPECT_LT(clock.elapsed(), 5000);
}

} // namespace
