// The page bridge in the real web engine, with the real demo child serving a bare fixture page
// that introduces itself only when the test says so.
#include <gtest/gtest.h>

#include <QPointer>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebEngineHistory>
#include <QWebEnginePage>

#include <csignal>

#include "../bundle/view_test_support.h"
#include "../child/child_runner.h"
#include "../shell/box_answer.h"
#include "bridge/site_origin.h"
#include "bridge_fixture.h"
#include "bundle/child_install.h"
#include "files/file_dialog.h"
#include "page_support.h"
#include "platform/window_system.h"
#include "support/event_seen.h"
#include "totp/auth_token.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// A request to the child from outside the page; answers the status and the body.
std::pair<int, QByteArray> exchange(const QString& method, const QUrl& url,
                                    const QList<std::pair<QByteArray, QByteArray>>& headers = {},
                                    const QByteArray& body = {}) {
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply* reply = network.sendCustomRequest(request, method.toLatin1(), body);
    // A reply that does not finish in time shows as status 0.
    static_cast<void>(QTest::qWaitFor([&] { return reply->isFinished(); }, 10000));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return {status, answer};
}

TEST_F(BridgeTest, TheHandshakeHappensOnceAndMessagesFollowItsSession) {
    auto view = open();
    PageValue(page, QStringLiteral("fixture.listen('s1')"));
    PageValue(page, QStringLiteral("fixture.listen('s2')"));

    // Before any handshake an answer goes to "/tessavinbundle/", which this child hands to every session.
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'colour', value: 'blue'}"));
    EXPECT_EQ(receivedBy(QStringLiteral("s2"), 1)[0]["data"]["value"], "blue");

    PageValue(page, QStringLiteral("TessavinBundle.request('internal_sessionId')")); // no id: nothing
    PageValue(page, QStringLiteral("TessavinBundle.request('INTERNAL_SESSIONID', 's1', 'ignored')"));
    PageValue(page,
              QStringLiteral("TessavinBundle.request('internal_sessionId', 's2')")); // a second one: ignored
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'colour', value: 'red'}"));

    const Json first = receivedBy(QStringLiteral("s1"), 3);
    ASSERT_EQ(first.size(), 3u) << first.dump();
    EXPECT_EQ(first[0]["data"], Json::parse(R"({"name": "colour", "value": "blue"})"));
    EXPECT_EQ(first[1]["name"], "systemData");
    EXPECT_TRUE(first[1]["data"].contains("system")) << first[1].dump();
    EXPECT_EQ(first[2]["data"]["value"], "red");
    // One more round trip through host, child and page: whatever went to s2 before it has
    // been relayed by now.
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'colour', value: 'green'}"));
    EXPECT_EQ(receivedBy(QStringLiteral("s1"), 4)[3]["data"]["value"], "green");
    EXPECT_EQ(PageValue(page, QStringLiteral("fixture.received.s2.length")), 1)
        << "s2 got more than the broadcast";

    // The handshake carried the system data with "Bundle-Data"; the child kept it for s1 only.
    const QString base = view->BaseURL();
    const auto [status, body] =
        exchange(QStringLiteral("GET"), QUrl(base + QStringLiteral("/bundle/system/s1")));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Json::parse(body.toStdString(), nullptr, false), first[1]["data"]);
    EXPECT_EQ(exchange(QStringLiteral("GET"), QUrl(base + QStringLiteral("/bundle/system/s2"))).first, 404);
}

TEST_F(BridgeTest, TheMethodTableServesSettingsWindowStateAndTheApplication) {
    auto view = open();
    introduce(QStringLiteral("s"));

    // A number written is stored as its text; a read answers under the table's spelling, keys in order.
    call(QStringLiteral("internal_settingWrite"), QStringLiteral("{name: 'count', value: 12}"));
    EXPECT_EQ(view->SettingRead(QStringLiteral("count"), QString()).toString(), QStringLiteral("12"));
    call(QStringLiteral("INTERNAL_SETTINGREAD"), QStringLiteral("{name: 'count', value: '0'}"));
    call(QStringLiteral("internal_settingRead"),
         QStringLiteral("[{name: 'count', value: '0'}]")); // an array: ignored
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'unset', value: 'fallback'}"));
    const Json got = receivedBy(QStringLiteral("s"), 3);
    ASSERT_EQ(got.size(), 3u) << got.dump();
    EXPECT_EQ(got[1]["name"], "internal_settingRead");
    EXPECT_EQ(got[1]["data"], Json::parse(R"({"name": "count", "value": "12"})"));
    EXPECT_EQ(got[2]["data"], Json::parse(R"({"name": "unset", "value": "fallback"})"));
    EXPECT_EQ(PageValue(page, QStringLiteral("Object.keys(fixture.received.s[1].data)")),
              Json::parse(R"(["name", "value"])"));

    call(QStringLiteral("internal_windowChanged"), QStringLiteral("{value: true}"));
    EXPECT_TRUE(view->IsModified());
    EXPECT_EQ(view->windowTitle(), FixtureTitle + QStringLiteral("[*]"));
    call(QStringLiteral("internal_windowChanged"), QStringLiteral("{value: false}"));
    EXPECT_FALSE(view->IsModified());

    // Names outside the table go to the application, with their parameters as they came.
    call(QStringLiteral("barcode"), QStringLiteral("{format: 'qr'}"));
    call(QStringLiteral("Ping"), QStringLiteral("null"));
    call(QStringLiteral("ping"), QStringLiteral("[1, 2]"));
    // The file services are rows of the table, never the application's.
    const FileDialog::PresenterOverride cancelled([](const FileDialog&) { return QStringList(); });
    const QString path = env.Path(QStringLiteral("x"));
    for (const char* row : {"internal_fileSelect", "internal_fileSaveDialog", "internal_fileSave",
                            "internal_folderSelect", "internal_directoryListing", "INTERNAL_FILEREAD"})
        call(QLatin1String(row),
             QStringLiteral("{sessionId: 's', id: '1', path: %1, data: ''}").arg(ScriptText(path)));
    ASSERT_EQ(view->MessagesReceived.size(), 3u);
    EXPECT_EQ(view->MessagesReceived[0].first, "barcode");
    EXPECT_EQ(view->MessagesReceived[0].second, Json::parse(R"({"format": "qr"})"));
    EXPECT_EQ(view->MessagesReceived[1].first, "Ping");
    EXPECT_TRUE(view->MessagesReceived[1].second.is_null());
    EXPECT_EQ(view->MessagesReceived[2].second, Json::parse("[1, 2]"));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(BridgeTest, WindowVerbsApplyInAnyLetterCase) {
    auto view = open();
    introduce(QStringLiteral("s"));
    const auto verb = [&](const char* method, const char* value) {
        call(QLatin1String(method), QStringLiteral("{value: '%1'}").arg(QLatin1String(value)));
    };
    verb("INTERNAL_WINDOWMESSAGE", "HIDE");
    EXPECT_TRUE(view->isHidden());
    verb("internal_windowMessage", "show");
    EXPECT_TRUE(view->isVisible());
    verb("internal_windowMessage", "minimize");
    if (Platform::MinimisedStateIsReported()) {
        EXPECT_TRUE(view->isMinimized());
        verb("internal_windowMessage", "Restore");
        EXPECT_FALSE(view->isMinimized());
    } else {
        // Wayland: the compositor is asked and never says whether it did; "restore" shows the
        // window anew, which brings it back.
        EventSeen shown(view.get(), QEvent::Show);
        verb("internal_windowMessage", "Restore");
        EXPECT_FALSE(view->isMinimized());
        EXPECT_TRUE(view->isVisible());
        EXPECT_GE(shown.Count, 1);
    }
    verb("internal_windowMessage", "maximize");
    EXPECT_TRUE(view->isMaximized());
    verb("internal_windowMessage", "restore");
    EXPECT_FALSE(view->isMaximized());
    verb("internal_windowMessage", "fly away");
    EXPECT_TRUE(view->isVisible());

    // "close" goes through the closing confirmation, which may keep the window.
    view->VetoClose = true;
    verb("internal_windowMessage", "close");
    EXPECT_EQ(view->CancelRequests, 1);
    EXPECT_TRUE(view->isVisible());
    view->VetoClose = false;
    page->runJavaScript(QStringLiteral("fixture.call('internal_windowMessage', {value: 'close'})"));
    EXPECT_EQ(RunEventLoop(), 0);
    EXPECT_EQ(view->ClosingCount, 1);
    EXPECT_TRUE(WaitUntilNoneRunning(applicationFolder() + QLatin1Char('/') + ChildName));
}

TEST_F(BridgeTest, MalformedAndUnauthenticatedRequestsAreDroppedAndLaterOnesStillWork) {
    auto view = open();
    introduce(QStringLiteral("s"));

    QFile file(QStringLiteral(BRIDGE_DATA_DIR "/malformed_requests.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json cases = Json::parse(file.readAll().toStdString());
    for (const Json& malformed : cases) {
        const Json outcome =
            PageEvaluate(page, QStringLiteral("fixture.send(%1)")
                                   .arg(ScriptText(QString::fromStdString(malformed["request"].dump()))));
        EXPECT_TRUE(outcome.value("ok", false)) << malformed["why"];
    }

    // A token from outside the accepted time window, argument 0 that is no JSON or no text,
    // and no argument at all: all ignored.
    TOTP totp(BundleIdentifier);
    const QString stale = EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc().addSecs(-120)));
    const QString write = QStringLiteral(
        "JSON.stringify({method: 'internal_settingWrite', parameters: {name: 'intruder', value: 'in'}})");
    PageValue(page, QStringLiteral("TessavinBundle.request(%1, %2)").arg(ScriptText(stale), write));
    PageValue(page, QStringLiteral("TessavinBundle.request('zz', %1)").arg(write));
    PageValue(page, QStringLiteral("fixture.send('{\"method\": \"internal_settingWrite\", parameters: ')"));
    PageValue(page,
              QStringLiteral("fixture.token().then((t) => TessavinBundle.request(t, {method: "
                             "'internal_settingWrite', parameters: {name: 'intruder', value: 'in'}}))"));
    PageValue(page, QStringLiteral("fixture.token().then((t) => TessavinBundle.request(t))"));

    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'intruder', value: 'nobody'}"));
    // A second read after it: the requests before it have all been judged by then, and any
    // answer to them has reached the page ahead of this one.
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'intruder', value: 'still nobody'}"));
    const Json got = receivedBy(QStringLiteral("s"), 3);
    const Json all = PageValue(page, QStringLiteral("fixture.received.s"));
    ASSERT_EQ(all.size(), 3u) << all.dump();
    EXPECT_EQ(all[1]["data"]["value"], "nobody");
    EXPECT_EQ(all[2]["data"]["value"], "still nobody");
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(view->IsModified());
    EXPECT_TRUE(view->MessagesReceived.empty());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(BridgeTest, MessageDialogsAreShownThroughTheDialogSeamAndAnswered) {
    auto view = open();
    introduce(QStringLiteral("s"));
    std::vector<MessageDialog> shown;
    std::vector<int> answers{0, 1, 0, 2};
    MessageDialog::PresenterOverride presenter([&](const MessageDialog& dialog) {
        shown.push_back(dialog);
        return answers[shown.size() - 1];
    });

    call(QStringLiteral("internal_messageDialog"), QStringLiteral("{sessionId: 'x', id: 'a'}"));
    call(QStringLiteral("internal_messageDialog"),
         QStringLiteral("{sessionId: 'x', id: 'b', cancelButton: {caption: 'Stop'}}"));
    call(QStringLiteral("Internal_MessageDialog"),
         QStringLiteral("{sessionId: 'x', id: '', title: 'T', message: 'M', explanation: 'E', icon: 1, "
                        "alternateButton: {visible: false}}"));
    call(QStringLiteral("internal_messageDialog"),
         QStringLiteral("{sessionId: 'x', id: 7, alternateButton: {caption: 'Later'}}"));

    const Json got = receivedBy(QStringLiteral("s"), 5);
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].Title, "");
    EXPECT_TRUE(shown[0].ActionButton.Visible);
    EXPECT_FALSE(shown[0].CancelButton.Visible);
    EXPECT_EQ(shown[0].Parent, nullptr);
    EXPECT_EQ(shown[1].CancelButton.Caption, "Stop");
    EXPECT_TRUE(shown[1].CancelButton.Visible && shown[1].CancelButton.Default &&
                !shown[1].CancelButton.Cancel);
    EXPECT_EQ(shown[2].Message, "M");
    EXPECT_EQ(shown[2].Icon, MessageDialog::CautionIcon);
    EXPECT_FALSE(shown[2].AlternateButton.Visible);
    const Json expected = Json::parse(R"([{"id": "a", "button": 0}, {"id": "b", "button": 1},
                                          {"id": "", "button": 0}, {"id": "7", "button": 2}])");
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i + 1]["name"], "internal_messageDialog");
        EXPECT_EQ(got[i + 1]["data"], expected[i]);
    }
    EXPECT_EQ(PageValue(page, QStringLiteral("Object.keys(fixture.received.s[1].data)")),
              Json::parse(R"(["id", "button"])"));
}

// The heartbeat's "Quit" or SIGTERM may close the window while a page's dialog is open: the
// viewer, its bridge and channel must outlive the request whose dialog turns the event loop.
TEST_F(BridgeTest, ClosingWhileAPageDialogIsOpenKeepsTheViewerUntilTheRequestHasReturned) {
    auto view = open();
    introduce(QStringLiteral("s"));
    QPointer<QWebEngineView> web = view->Viewer();
    bool viewerLivedThroughTheDialog = false;
    MessageDialog::PresenterOverride presenter([&](const MessageDialog&) {
        view->close();
        // Deferred deletions run in this nested loop, as they would under a real dialog: once
        // one posted after the close has run, those the close posted have run too.
        QPointer<QObject> marker = new QObject;
        marker->deleteLater();
        EXPECT_TRUE(QTest::qWaitFor([&] { return marker.isNull(); }, 10000));
        viewerLivedThroughTheDialog = !web.isNull();
        return 0;
    });
    page->runJavaScript(QStringLiteral("fixture.call('internal_messageDialog', {sessionId: 'x', id: 'a'})"));
    // The close ends the application's event loop, as it does for a real window.
    EXPECT_EQ(RunEventLoop(), 0);
    ASSERT_TRUE(WaitFor([&] { return web.isNull(); }, 15000)) << "the viewer was never let go";
    EXPECT_TRUE(viewerLivedThroughTheDialog);
    EXPECT_EQ(view->ClosingCount, 1);
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// The web channel cannot carry values nested about a thousand deep: such a request is refused
// in the page with a clear error, and the requests after it are still served.
TEST_F(BridgeTest, ATooDeeplyNestedArgumentRejectsItsRequestAndTheQueueMovesOn) {
    auto view = open();
    introduce(QStringLiteral("s"));
    const Json refused = PageEvaluate(
        page,
        QStringLiteral("fixture.token().then((t) => { let a = []; for (let i = 0; i < 1100; ++i) a = [a]; "
                       "return TessavinBundle.request(t, '{}', a); })"));
    EXPECT_FALSE(refused.value("ok", true));
    EXPECT_NE(refused.value("error", std::string()).find("nested"), std::string::npos) << refused.dump();
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'after', value: 'served'}"));
    EXPECT_EQ(receivedBy(QStringLiteral("s"), 2)[1]["data"]["value"], "served");
}

TEST_F(BridgeTest, TheRealMessageBoxIsShownAndItsButtonAnswers) {
    auto view = open();
    introduce(QStringLiteral("s"));
    QString seenTitle;
    QStringList seenButtons;
    BoxAnswer person([&](QMessageBox& box) {
        seenTitle = box.windowTitle();
        seenButtons = ButtonTexts(box);
        EXPECT_EQ(box.windowModality(), Qt::ApplicationModal);
        Click(box, QStringLiteral("Later"));
    });
    call(QStringLiteral("internal_messageDialog"),
         QStringLiteral("{sessionId: 's', id: 'real', title: 'Real box', message: 'Now?', "
                        "cancelButton: {caption: 'Never', default: false, cancel: true}, "
                        "alternateButton: {caption: 'Later', default: false}}"));
    EXPECT_TRUE(person.Seen());
    EXPECT_EQ(seenTitle, "Real box");
    EXPECT_EQ(seenButtons, (QStringList{"Later", "Never", "OK"}));
    EXPECT_EQ(receivedBy(QStringLiteral("s"), 2)[1]["data"], Json::parse(R"({"id": "real", "button": 2})"));
}

TEST_F(BridgeTest, QuitEndsTheApplicationWithTheGivenCode) {
    auto view = open();
    introduce(QStringLiteral("s"));
    page->runJavaScript(QStringLiteral("fixture.call('internal_quit', {value: 3})"));
    EXPECT_EQ(RunEventLoop(), 3);
    EXPECT_EQ(view->ClosingCount, 1);
    EXPECT_TRUE(WaitUntilNoneRunning(applicationFolder() + QLatin1Char('/') + ChildName));
}

TEST_F(BridgeTest, NavigationLeavesTheSiteOnlyThroughLinkPressedAndHashtagsAreReported) {
    auto view = open();
    const QString base = view->BaseURL();
    const QUrl start = view->Viewer()->url();
    const auto go = [&](const QString& url) {
        PageValue(page, QStringLiteral("(location.href = %1, 0)").arg(ScriptText(url)));
    };

    go(QStringLiteral("https://example.com/away"));
    ASSERT_TRUE(WaitFor([&] { return view->LinksPressed.size() == 1; }));
    EXPECT_EQ(view->LinksPressed[0], "https://example.com/away");
    // An address that merely starts with the child's address text is another site.
    const QString lookalike = base + QStringLiteral("@example.com/");
    go(lookalike);
    ASSERT_TRUE(WaitFor([&] { return view->LinksPressed.size() == 2; }));
    EXPECT_EQ(QUrl(view->LinksPressed[1]), QUrl(lookalike));

    // The same site written in capitals is inside; a second "#" ends the hashtag.
    const int ready = view->ReadyCount;
    go(base.toUpper() + QStringLiteral("/index.html?n=1#a#b"));
    ASSERT_TRUE(WaitFor([&] { return view->ReadyCount > ready && view->Hashtags.size() == 1; }));
    // Neither address outside the site was ever shown: the page came straight from the start.
    EXPECT_EQ(view->Viewer()->history()->count(), 2);
    EXPECT_EQ(view->Viewer()->history()->backItem().url(), start);
    EXPECT_EQ(view->Hashtags, QStringList{"a"});
    // Changes within the document: an equal hashtag in other capitals raises nothing.
    PageValue(page, QStringLiteral("(location.hash = 'A', 0)"));
    PageValue(page, QStringLiteral("(location.hash = 'c', 0)"));
    ASSERT_TRUE(WaitFor([&] { return view->Hashtags.size() == 2; }));
    PageValue(page, QStringLiteral("(location.href = location.href.replace(/#.*$/, '#'), 0)"));
    ASSERT_TRUE(WaitFor([&] { return view->Hashtags.size() == 3; }));
    EXPECT_EQ(view->Hashtags, (QStringList{"a", "c", ""}));
    EXPECT_EQ(view->LastHashtag, "");
    EXPECT_EQ(view->LinksPressed.size(), 2);
}

// The unsaved mark belongs to the document that set it: a new main document (a reload, as a
// development run makes, or another page of the site) starts without it, while a hashtag change
// or a navigation that never happened leaves it.
TEST_F(BridgeTest, TheUnsavedMarkGoesWithTheDocumentThatSetIt) {
    auto view = open();
    introduce(QStringLiteral("s"));
    const auto mark = [&] {
        call(QStringLiteral("internal_windowChanged"), QStringLiteral("{value: true}"));
        ASSERT_TRUE(view->IsModified());
    };
    const auto loaded = [&](const std::function<void()>& navigate) {
        const int ready = view->ReadyCount;
        navigate();
        return WaitFor([&] { return view->ReadyCount > ready; }, 20000);
    };
    mark();

    // The same document: the part after "#" changes.
    PageValue(page, QStringLiteral("(location.hash = 'chapter-2', 0)"));
    ASSERT_TRUE(WaitFor([&] { return view->Hashtags.contains(QStringLiteral("chapter-2")); }));
    EXPECT_TRUE(view->IsModified());
    // A link out of the site starts a load that is cancelled: the document stays, and its mark.
    ASSERT_TRUE(
        loaded([&] { PageValue(page, QStringLiteral("(location.href = 'https://example.com/away', 0)")); }));
    EXPECT_EQ(view->LinksPressed, QStringList{"https://example.com/away"});
    EXPECT_TRUE(view->IsModified());
    EXPECT_EQ(view->windowTitle(), FixtureTitle + QStringLiteral("[*]"));

    // The reload of a development run: a new document, no mark, nothing to ask before closing.
    ASSERT_TRUE(loaded([&] { page->triggerAction(QWebEnginePage::ReloadAndBypassCache); }));
    EXPECT_FALSE(view->IsModified());
    // Marked again by the new document, then another page of the site.
    introduce(QStringLiteral("s2"));
    mark();
    ASSERT_TRUE(
        loaded([&] { PageValue(page, QStringLiteral("(location.href = '/index.html?page=2', 0)")); }));
    EXPECT_FALSE(view->IsModified());
}

TEST_F(BridgeTest, OnlyTheMainFrameOfTheChildsOriginGetsTheBridge) {
    auto view = open();
    const QUrl base(view->BaseURL());
    EXPECT_EQ(PageValue(page, QStringLiteral("typeof window.TessavinBundle")), "object");
    // "localhost" is the same child under another origin.
    PageValue(
        page,
        QStringLiteral("(fixture.addFrame('http://localhost:%1/bridge_frame.html'), 0)").arg(base.port()));
    PageValue(page, QStringLiteral("(fixture.addFrame('/bridge_frame.html'), 0)"));
    const Json frames =
        PageValue(page, QStringLiteral("new Promise((resolve) => { const check = () => "
                                       "fixture.frames.length >= 2 ? resolve(fixture.frames) : "
                                       "setTimeout(check, 50); check(); })"));
    ASSERT_EQ(frames.size(), 2u);
    for (const Json& frame : frames) {
        EXPECT_EQ(frame["bridge"], "undefined") << frame.dump();
        if (frame["origin"] != SiteOrigin(base).toStdString()) {
            EXPECT_EQ(frame["transport"], "undefined") << frame.dump();
        }
    }
    // Both frames loaded in place: neither counted as a link out of the site.
    EXPECT_TRUE(view->LinksPressed.isEmpty()) << view->LinksPressed.join(' ').toStdString();
    // A frame that sends the whole page elsewhere is a link like any other.
    PageValue(page, QStringLiteral(
                        "(() => { const f = document.createElement('iframe');"
                        " f.srcdoc = \"<script>top.location = 'https://example.com/fromframe';</script>\";"
                        " document.body.appendChild(f); return 0; })()"));
    ASSERT_TRUE(WaitFor([&] { return !view->LinksPressed.isEmpty(); }));
    EXPECT_EQ(view->LinksPressed[0], "https://example.com/fromframe");
    EXPECT_EQ(QUrl(view->Viewer()->url()).port(), base.port());
}

TEST_F(BridgeTest, TheChildRefusesMessagesWithoutTheSharedSecretsToken) {
    auto view = open();
    const QUrl target(view->BaseURL() + QStringLiteral("/tessavinbundle/s"));
    const QByteArray body = R"({"name": "forged", "data": {}})";
    TOTP totp(BundleIdentifier);
    const QByteArray current = EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc())).toLatin1();
    const QByteArray stale =
        EncodeAuthToken(totp.Generate(QDateTime::currentDateTimeUtc().addSecs(-300))).toLatin1();
    EXPECT_EQ(exchange(QStringLiteral("POST"), target, {}, body).first, 401);
    EXPECT_EQ(exchange(QStringLiteral("POST"), target, {{"Bundle-Auth", "not a token"}}, body).first, 401);
    EXPECT_EQ(exchange(QStringLiteral("POST"), target, {{"Bundle-Auth", stale}}, body).first, 401);
    // The demo child asks for a launch secret: a current code of the public bundle identifier,
    // which any local process can make, is refused too, while the host's own posts (made with
    // the secret it handed over) reach the page.
    EXPECT_EQ(exchange(QStringLiteral("POST"), target, {{"Bundle-Auth", current}}, body).first, 401);
    introduce(QStringLiteral("s"));
    view->SendMessage(QStringLiteral("fromTheHost"), Json::object());
    EXPECT_EQ(receivedBy(QStringLiteral("s"), 2)[1].value("name", ""), "fromTheHost");
}

TEST_F(BridgeTest, SendMessageEmbedsArraysAndShrugsOffAStoppedChild) {
    auto view = open();
    introduce(QStringLiteral("s"));
    view->SendMessage(QStringLiteral("list"), Json::array({1, "two"}));
    const Json got = receivedBy(QStringLiteral("s"), 2);
    EXPECT_EQ(got[1], Json::parse(R"({"name": "list", "data": [1, "two"]})"));

    const QString child = applicationFolder() + QLatin1Char('/') + ChildName;
    for (const qint64 pid : ProcessesRunning(child))
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(WaitUntilNoneRunning(child));
    view->SendMessage(QStringLiteral("internal_quit"), Json::object());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(BridgeTest, APageThatFailsToLoadIsNoLinkOutOfTheSite) {
    auto view = open();
    const QString child = applicationFolder() + QLatin1Char('/') + ChildName;
    for (const qint64 pid : ProcessesRunning(child))
        ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(WaitUntilNoneRunning(child));
    const int ready = view->ReadyCount;
    view->Viewer()->reload();
    ASSERT_TRUE(WaitFor([&] { return view->ReadyCount > ready; }));
    // A round trip through the error page, then through the window's queue where a link
    // pressed would be raised: what the reload led to has been judged by then.
    bool answered = false;
    view->Viewer()->page()->runJavaScript(QStringLiteral("1"), [&](const QVariant&) { answered = true; });
    ASSERT_TRUE(WaitFor([&] { return answered; }));
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_TRUE(view->LinksPressed.isEmpty()) << view->LinksPressed.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(view->isVisible());
}

TEST_F(BridgeTest, RemoteModeTalksToTheApplicationAndTellsItToQuitOnClose) {
    // The application runs on its own; the window only shows it.
    ChildRunner application;
    const std::filesystem::path page = application.Folder() / "www" / "index.html";
    std::filesystem::remove(page);
    std::filesystem::copy_file(fixture(QStringLiteral("bridge_page.html")).toStdString(), page);
    ASSERT_TRUE(application.StartServing()) << application.ErrorOutput();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(application.Port());

    auto view = open([&](Project& p) { p.ApplicationURL = base; });
    ASSERT_TRUE(view->IsRemote());
    introduce(QStringLiteral("s"));
    call(QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'mode', value: 'remote'}"));
    EXPECT_EQ(receivedBy(QStringLiteral("s"), 2)[1]["data"]["value"], "remote");

    // Listen to the session from outside, then close: "internal_quit" arrives before the window is gone.
    QNetworkAccessManager network;
    QNetworkReply* stream = network.get(QNetworkRequest(QUrl(base + QStringLiteral("/bundle/events/s"))));
    QByteArray events;
    QObject::connect(stream, &QNetworkReply::readyRead, [&] { events += stream->readAll(); });
    ASSERT_TRUE(WaitFor([&] { return events.contains("systemData"); }));
    view->close();
    EXPECT_TRUE(WaitFor([&] { return events.contains(R"({"name":"internal_quit","data":{}})"); }, 10000))
        << events.toStdString();
    stream->abort();
    application.Signal(SIGTERM);
    EXPECT_EQ(application.WaitForExit(), 0);
}

} // namespace
