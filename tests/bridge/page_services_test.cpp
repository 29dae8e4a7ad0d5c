// The page services without a web engine: requests as the page bridge hands them over, a window
// that records what it is asked, and answers arriving at a real loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QTest>
#include <QWidget>

#include "bridge/method_table.h"
#include "bridge/page_services.h"
#include "core/json_parameters.h"
#include "files/file_dialog.h"
#include "page_services_fixture.h"
#include "recording_window.h"
#include "support/recording_server.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "totp/auth_token.h"
#include "totp/totp.h"
#include "widgets/message_dialog.h"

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
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> firstAnswered{false};
    server.BeforeAnswer = [&](int index) {
        if (index != 1)
            return;
        // Holds the first answer as a stopped child would, until released (three seconds at most).
        std::unique_lock held(lock);
        released.wait_for(held, std::chrono::seconds(3), [&] { return release; });
        firstAnswered = true;
    };
    const int tokensBefore = TokensMade;
    send(R"({"method":"internal_settingRead","parameters":{"name":"a","value":"1"}})");
    EXPECT_FALSE(firstAnswered) << "the request waited for the child";
    send(R"({"method":"internal_settingRead","parameters":{"name":"b","value":"2"}})");
    EXPECT_FALSE(firstAnswered);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.Arrived == 2; }, 10000));
    EXPECT_EQ(TokensMade, tokensBefore + 1) << "the queued answer's token was made before it left";
    {
        std::lock_guard held(lock);
        release = true;
    }
    released.notify_all();
    const std::vector<Json> got = answers(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"]["name"], "a");
    EXPECT_EQ(got[1]["data"]["name"], "b");
    EXPECT_EQ(TokensMade, tokensBefore + 2);
}

// The table's promises for every internal method, in one place: what is ignored quietly, what is
// dropped with a log line before its service is touched, what each service is handed, and which
// requests are answered, under the row's own spelling of the name.
TEST_F(PageServicesTest, EachMethodIgnoresDropsServesAndAnswersAsDeclared) {
    struct Case {
        const char* Request;
        bool Dropped;
        QStringList Calls; // of the window
    };
    const std::vector<Case> cases{
        // Settings and the window's own state ignore an array, drop null and wrong types.
        {R"({"method":"internal_settingWrite","parameters":[1]})", false, {}},
        {R"({"method":"internal_settingWrite","parameters":null})", true, {}},
        {R"({"method":"internal_settingWrite","parameters":{"name":"k"}})", true, {}},
        {R"({"method":"internal_settingWrite","parameters":{"name":{},"value":"v"}})", true, {}},
        {R"({"method":"INTERNAL_SETTINGREAD","parameters":{"name":1,"value":true}})", false, {"read 1"}},
        {R"({"method":"internal_windowChanged","parameters":[]})", false, {}},
        {R"({"method":"internal_windowChanged","parameters":{"value":[true]}})", true, {}},
        {R"({"method":"internal_windowChanged","parameters":{"value":"true"}})", false, {"modified 1"}},
        {R"({"method":"internal_quit","parameters":{"value":1e300}})", true, {}},
        {R"({"method":"internal_quit","parameters":{"value":18446744073709551615}})", true, {}},
        {R"({"method":"internal_quit","parameters":{"value":"7 days"}})", false, {"quit 7"}},
        // A window verb wants an object: an array is malformed, an unknown verb does nothing.
        {R"({"method":"internal_windowMessage","parameters":[]})", true, {}},
        {R"({"method":"internal_windowMessage","parameters":{"value":"explode"}})", false, {}},
        // Dialogs: a request that does not fit is dropped before anything shows.
        {R"({"method":"internal_messageDialog","parameters":{"sessionId":{},"id":"1"}})", true, {}},
        {R"({"method":"internal_messageDialog","parameters":{"sessionId":"s","id":"1","cancelButton":"x"}})",
         true,
         {}},
        {R"({"method":"internal_messageDialog","parameters":{"sessionId":"s","id":"1",
             "actionButton":{"default":{}}}})",
         true,
         {}},
        {R"({"method":"internal_messageDialog","parameters":{"sessionId":"s","id":2,"icon":"1"}})",
         false,
         {}},
        {R"({"method":"internal_fileSelect","parameters":{"sessionId":1}})", true, {}},
        {R"({"method":"internal_fileSelect","parameters":{"sessionId":{},"id":3,"followAlias":0}})",
         false,
         {}},
        {R"({"method":"internal_fileSaveDialog","parameters":{"sessionId":1,"id":4,"data":{}}})", true, {}},
        {R"({"method":"internal_folderSelect","parameters":{"sessionId":1,"id":5,"allowMultipleSelections":{}}})",
         false,
         {}},
        // Files want an object; an empty path to read is not answered.
        {R"({"method":"internal_fileRead","parameters":[]})", true, {}},
        {R"({"method":"internal_fileRead","parameters":{"path":{}}})", true, {}},
        {R"({"method":"internal_fileRead","parameters":{"path":""}})", false, {}},
        {R"({"method":"internal_fileSave","parameters":{"sessionId":1,"path":"./..","data":[]}})", true, {}},
        {R"({"method":"internal_fileRead","parameters":{"path":"./.."}})", false, {}},
        // This host's own rows: the same shape as a read, but every path answered; a start folder
        // that is no text is passed over, not malformed.
        {R"({"method":"internal_folderSelect","parameters":{"sessionId":1,"id":6,"initialFolder":{}}})",
         false,
         {}},
        {R"({"method":"internal_makeFolder","parameters":[]})", true, {}},
        {R"({"method":"internal_makeFolder","parameters":{"path":""}})", false, {}},
        {R"({"method":"INTERNAL_PATHINFO","parameters":{"path":"./.."}})", false, {}},
        // The user's answers about the page's devices forgotten: an object, or dropped.
        {R"({"method":"internal_mediaPermissionReset","parameters":null})", true, {}},
        {R"({"method":"internal_mediaPermissionReset","parameters":{}})", false, {}},
        // Anything else is the application's, whatever its parameters.
        {R"({"method":"internal_settingsRead","parameters":null})", false, {"message internal_settingsRead"}},
    };
    int messageDialogs = 0;
    int fileDialogs = 0;
    MessageDialog::PresenterOverride messages([&](const MessageDialog& dialog) {
        ++messageDialogs;
        return dialog.Icon;
    });
    FileDialog::PresenterOverride fileChoices([&](const FileDialog&) {
        ++fileDialogs;
        return QStringList();
    });
    static QStringList dropped;
    dropped.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            if (text.startsWith(QLatin1String("Dropped a malformed page request")))
                dropped << text;
        });
    for (const Case& each : cases) {
        SCOPED_TRACE(each.Request);
        window.Calls.clear();
        dropped.clear();
        send(each.Request);
        EXPECT_EQ(dropped.size(), each.Dropped ? 1 : 0) << dropped.join('\n').toStdString();
        EXPECT_EQ(window.Calls, each.Calls);
    }
    qInstallMessageHandler(previous);
    EXPECT_EQ(messageDialogs, 1);
    EXPECT_EQ(fileDialogs, 3);
    EXPECT_TRUE(window.LastParameters.is_null());

    send(R"({"method":"internal_settingRead","parameters":{"name":"last","value":"-"}})");
    const std::vector<Json> got = answers(10);
    std::vector<std::string> texts;
    for (const Json& answer : got)
        texts.push_back(answer.dump());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         R"({"name":"internal_settingRead","data":{"name":"1","value":"true"}})",
                         R"({"name":"internal_messageDialog","data":{"id":"2","button":1}})",
                         R"({"name":"internal_fileSelect","data":{"id":"3","result":false,"paths":[]}})",
                         R"({"name":"internal_folderSelect","data":{"id":"5"}})",
                         R"({"name":"internal_fileRead","data":{"result":false,"path":"./.."}})",
                         R"({"name":"internal_folderSelect","data":{"id":"6"}})",
                         R"({"name":"internal_makeFolder","data":{"result":false,"path":""}})",
                         R"({"name":"internal_pathInfo","data":{"result":false,"path":"./.."}})",
                         R"({"name":"internal_mediaPermissionReset","data":{"result":true}})",
                         R"({"name":"internal_settingRead","data":{"name":"last","value":"-"}})",
                     }));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(PageServicesTest, TheMediaResetForgetsTheUsersAnswersAboutTheDevices) {
    devices.Remember(MediaDevice::Camera, true);
    devices.Remember(MediaDevice::Microphone, false);
    send(R"({"method":"internal_mediaPermissionReset","parameters":{}})");
    EXPECT_EQ(devices.Remembered(MediaDevice::Camera), std::nullopt);
    EXPECT_EQ(devices.Remembered(MediaDevice::Microphone), std::nullopt);
}

TEST_F(PageServicesTest, RequestsAfterCloseAreDropped) {
    services.Close();
    send(R"({"method":"internal_settingWrite","parameters":{"name":"k","value":"v"}})");
    EXPECT_TRUE(window.Calls.isEmpty());
}

// The file rows resolve with the folders of the file services they were handed.
TEST_F(PageServicesTest, PathsResolveWithTheWindowsFolders) {
    files.Paths().SetFolders(
        {QStringLiteral("/res"), QStringLiteral("/data/app"), QStringLiteral("/data/app/child")});
    send(R"({"method":"internal_pathInfo","parameters":{"path":"{appuser}/x.txt"}})");
    send(R"({"method":"internal_pathInfo","parameters":{"path":"./.."}})");
    const std::vector<Json> got = answers(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["data"].value("actualPath", std::string()), "/data/app/x.txt") << got[0].dump();
    EXPECT_EQ(got[1].dump(), R"({"name":"internal_pathInfo","data":{"result":false,"path":"./.."}})");
}

// The table on its own: shapes checked before a handler runs, answers sent under the row's
// name, as data, as text, or later through the row's reply.
TEST(MethodTable, ShapesAdmitWhatTheDeclaredReadsCanReadAndNothingElse) {
    using T = Shape::Type;
    const Shape shape = Shape::Object({Shape::Required("text", T::Text), Shape::Optional("flag", T::Boolean),
                                       Shape::Optional("count", T::Integer),
                                       Shape::Optional("button", {Shape::Required("caption", T::Text)}),
                                       Shape::Required("any", T::Any)});
    const auto admits = [&](const char* text) { return shape.Admits(Json::parse(text)); };
    for (const char* fits :
         {R"({"text":"t","any":{}})", R"({"text":1.5,"flag":"yes","count":"12 apples","any":[]})",
          R"({"text":null,"flag":0,"count":true,"button":{"caption":7},"any":null})",
          R"({"text":false,"count":-9200000000000000000,"any":1,"extra":{}})"})
        EXPECT_TRUE(admits(fits)) << fits;
    for (const char* malformed :
         {R"({"any":1})", R"({"text":"t"})", R"({"text":{},"any":1})", R"({"text":[],"any":1})",
          R"({"text":"t","flag":{},"any":1})", R"({"text":"t","count":[1],"any":1})",
          R"({"text":"t","count":18446744073709551615,"any":1})", R"({"text":"t","count":1e300,"any":1})",
          R"({"text":"t","button":"OK","any":1})", R"({"text":"t","button":{},"any":1})",
          R"({"text":"t","button":{"caption":{}},"any":1})", "null", "[]", "\"text\"", "3"})
        EXPECT_THROW(admits(malformed), MalformedRequest) << malformed;

    const Shape lenient = Shape::ObjectIgnoringArrays({Shape::Required("value", T::Integer)});
    EXPECT_FALSE(lenient.Admits(Json::array({1})));
    EXPECT_THROW(lenient.Admits(Json()), MalformedRequest);
    EXPECT_THROW(lenient.Admits(Json::object()), MalformedRequest);
    EXPECT_TRUE(Shape::Any().Admits(Json()));
}

TEST(MethodTable, AnswersGoUnderTheRowsOwnNameAsDataTextOrLater) {
    using T = Shape::Type;
    std::vector<std::string> sent;
    const auto send = [&](const QString& name, const Json& data) {
        sent.push_back(name.toStdString() + " " + data.dump());
    };
    std::optional<MethodTable::Reply> later;
    const auto addRows = [&](MethodTable& table) {
        table.Add("internal_data", Shape::Object({Shape::Required("v", T::Integer)}),
                  [](const Json& p) -> Answer {
                      return Json{{"v", Parameters::Integer(p, "v") + 1}};
                  });
        table.Add("internal_none", Shape::Any(), [](const Json&) { return Answer(); });
        table.Add("internal_text", Shape::Any(), [](const Json&) {
            return Answer::Text([](QByteArray& out) { out.append(R"({"b":[1,2]})"); });
        });
        table.AddReplying("internal_later", Shape::Any(),
                          [&](const Json&, const MethodTable::Reply& reply) { later = reply; });
    };

    MethodTable table(send, [&](const QString& name, const Answer::TextWriter& write) {
        QByteArray out("text ");
        write(out);
        sent.push_back(name.toStdString() + " " + out.toStdString());
    });
    addRows(table);
    EXPECT_TRUE(table.Dispatch("INTERNAL_DATA", Json{{"v", "41"}}));
    EXPECT_TRUE(table.Dispatch("internal_none", Json::object()));
    EXPECT_TRUE(table.Dispatch("Internal_Text", Json::array()));
    EXPECT_TRUE(table.Dispatch("internal_later", Json()));
    EXPECT_EQ(sent,
              (std::vector<std::string>{R"(internal_data {"v":42})", R"(internal_text text {"b":[1,2]})"}));
    ASSERT_TRUE(later.has_value());
    (*later)(Json{{"done", true}});
    EXPECT_EQ(sent.back(), R"(internal_later {"done":true})");
    EXPECT_THROW(table.Dispatch("internal_data", Json::array()), MalformedRequest);
    EXPECT_EQ(sent.size(), 3u) << "a request that does not fit its row ran it";

    // Without a text sender a text answer is handed over as data; without senders none may answer.
    sent.clear();
    MethodTable plain(send);
    addRows(plain);
    plain.Dispatch("internal_text", Json());
    EXPECT_EQ(sent, std::vector<std::string>{R"(internal_text {"b":[1,2]})"});
    MethodTable silent;
    addRows(silent);
    EXPECT_NO_THROW(silent.Dispatch("internal_none", Json()));
    EXPECT_THROW(silent.Dispatch("internal_data", Json{{"v", 1}}), std::logic_error);
}

} // namespace
