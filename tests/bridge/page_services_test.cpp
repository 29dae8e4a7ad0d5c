// The page services without a web engine: requests as the page bridge hands them over, a window
// that records what it is asked, and answers arriving at a real loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <QWidget>

#include "bridge/page_services.h"
#include "page_services_fixture.h"
#include "recording_window.h"
#include "support/recording_server.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "totp/auth_token.h"
#include "totp/totp.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString Secret = QStringLiteral("com.example.pageservices");

class PageServicesTest : public PageServicesFixture {
protected:
    PageServicesTest() : PageServicesFixture(Secret) {}

    void send(const std::string& argument) {
        services.Handle(token(), QJsonArray{QString::fromStdString(argument)}, nullptr);
    }

    // The messages the child received after the handshake, waiting for count of them.
    std::vector<Json> answers(size_t count) {
        // Fewer messages than expected show in the callers' checks.
        static_cast<void>(QTest::qWaitFor([&] { return server.Requests().size() >= count + 1; }, 10000));
        std::vector<Json> bodies;
        const auto requests = server.Requests();
        for (size_t i = 1; i < requests.size(); ++i)
            bodies.push_back(Json::parse(requests[i].Body));
        return bodies;
    }
};

TEST_F(PageServicesTest, MalformedRequestsAreDroppedAndALaterRequestIsStillAnswered) {
    QFile file(QStringLiteral(BRIDGE_DATA_DIR "/malformed_requests.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json cases = Json::parse(file.readAll().toStdString());
    ASSERT_FALSE(cases.empty());
    for (const Json& malformed : cases) {
        const Json& request = malformed["request"];
        send(request.is_string() ? request.get<std::string>() : request.dump());
    }
    // Stale, foreign and missing tokens, and an argument that is no text, are ignored whole.
    const std::string write =
        R"({"method":"internal_settingWrite","parameters":{"name":"intruder","value":"in"}})";
    services.Handle(EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc().addSecs(-120))),
                    QJsonArray{QString::fromStdString(write)}, nullptr);
    services.Handle(QStringLiteral("zz"), QJsonArray{QString::fromStdString(write)}, nullptr);
    services.Handle(token(), QJsonArray{42}, nullptr);
    services.Handle(token(), QJsonArray{}, nullptr);
    EXPECT_FALSE(window.Settings.contains(QStringLiteral("intruder")));

    send(R"({"method":"internal_settingRead","parameters":{"name":"intruder","value":"nobody"}})");
    const std::vector<Json> got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].dump(),
              R"({"name":"internal_settingRead","data":{"name":"intruder","value":"nobody"}})");
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(PageServicesTest, EachInternalMethodReachesItsServiceAndOthersGoToTheApplication) {
    send(R"({"method":"INTERNAL_settingWrite","parameters":{"name":"k","value":"v"}})");
    send(R"({"method":"internal_settingRead","parameters":{"name":"k","value":"fallback"}})");
    send(R"({"method":"internal_windowChanged","parameters":{"value":true}})");
    send(R"({"method":"internal_quit","parameters":{"value":"3"}})");
    send(R"({"method":"internal_windowMessage","parameters":{"value":"hide"}})");
    send(R"({"method":"barcode","parameters":[]})");
    // An internal service that needs an object ignores an array.
    send(R"({"method":"internal_settingWrite","parameters":[1,2]})");
    EXPECT_EQ(window.Calls,
              (QStringList{QStringLiteral("write k"), QStringLiteral("read k"), QStringLiteral("modified 1"),
                           QStringLiteral("quit 3"), QStringLiteral("message barcode")}));
    const std::vector<Json> got = answers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["data"]["value"], "v");
    // The answer carries a token the child can check, made with the shared secret.
    const auto requests = server.Requests();
    const auto header = requests[1].Headers.find("Bundle-Auth");
    ASSERT_NE(header, requests[1].Headers.end());
    const auto code = DecodeAuthToken(std::string_view(header->second));
    ASSERT_TRUE(code.has_value());
    EXPECT_TRUE(totp.Verify(*code));
}

// A request that came in pieces has its long plain texts set aside before the parse; each must
// come back where it stood, the longest (which keeps the request's own buffer) as well as one
// before and one after it, keys included.
TEST_F(PageServicesTest, LongTextsOfARequestInPiecesComeBackWhereTheyStood) {
    const std::string key(70000, 'k');
    const std::string before(65536, 'b');
    const std::string longest(200000, 'L');
    const std::string after(80000, 'a');
    std::string text = R"({"method":"internal_settingWrite","parameters":{"name":")" + key +
                       R"(","value":")" + before + R"("}})";
    services.Handle(token(), QJsonArray{QJsonValue()}, &text);
    text = R"({"method":"internal_settingWrite","parameters":{"name":")" + longest + R"(","value":")" +
           after + R"(","x":")" + before + R"("}})";
    services.Handle(token(), QJsonArray{QJsonValue()}, &text);
    text =
        R"({"method":"internal_settingWrite","parameters":{"name":"short","value":")" + longest + R"(\n"}})";
    services.Handle(token(), QJsonArray{QJsonValue()}, &text);
    ASSERT_EQ(window.Settings.size(), 3);
    EXPECT_TRUE(window.Settings.value(QString::fromStdString(key)).toStdString() == before);
    EXPECT_TRUE(window.Settings.value(QString::fromStdString(longest)).toStdString() == after);
    EXPECT_TRUE(window.Settings.value(QStringLiteral("short")).toStdString() == longest + "\n");
}

// A child that stops reading must not hold the window: the answer is queued and the request
// returns; the token of a queued answer is made when it leaves, not when it was queued.
TEST_F(PageServicesTest, AnswersAreQueuedWithoutWaitingAndTokensMadeWhenTheyLeave) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Requests().size() == 1; }, 10000)); // the handshake
    std::atomic<bool> release{false};
    std::atomic<bool> firstAnswered{false};
    server.BeforeAnswer = [&](int index) {
        if (index != 1)
            return;
        // Holds the first answer as a stopped child would, for up to three seconds.
        for (int i = 0; i < 300 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        firstAnswered = true;
    };
    const int tokensBefore = TokensMade;
    send(R"({"method":"internal_settingRead","parameters":{"name":"a","value":"1"}})");
    EXPECT_FALSE(firstAnswered) << "the request waited for the child";
    send(R"({"method":"internal_settingRead","parameters":{"name":"b","value":"2"}})");
    EXPECT_FALSE(firstAnswered);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Arrived == 2; }, 10000));
    EXPECT_EQ(TokensMade, tokensBefore + 1) << "the queued answer's token was made before it left";
    release = true;
    const std::vector<Json> got = answers(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"]["name"], "a");
    EXPECT_EQ(got[1]["data"]["name"], "b");
    EXPECT_EQ(TokensMade, tokensBefore + 2);
}

TEST_F(PageServicesTest, RequestsAfterCloseAreDropped) {
    services.Close();
    send(R"({"method":"internal_settingWrite","parameters":{"name":"k","value":"v"}})");
    EXPECT_TRUE(window.Calls.isEmpty());
}

TEST_F(PageServicesTest, PathsResolveWithTheWindowsFolders) {
    services.SetFolders(
        {QStringLiteral("/res"), QStringLiteral("/data/app"), QStringLiteral("/data/app/child")});
    EXPECT_EQ(services.ResolvePath(QStringLiteral("{appuser}/x.txt")), QStringLiteral("/data/app/x.txt"));
    EXPECT_EQ(services.ResolvePath(QStringLiteral("./..")), std::nullopt);
}

} // namespace
