// Windows that the pages open beside the main one (window.open, target="_blank"), in the real
// web engine with the real demo child serving the bare bridge fixture page.
#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <QWebEnginePage>

#include "bridge_fixture.h"
#include "bundle/find_bar.h"
#include "bundle/page_zoom.h"
#include "bundle/second_window.h"
#include "demo_window.h"
#include "files/file_dialog.h"
#include "page_support.h"
#include "shell/window_main.h"
#include "support/event_seen.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The application's further windows that are open now.
QList<SecondWindow*> secondWindows() {
    QList<SecondWindow*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<SecondWindow*>(widget); window && !window->IsClosed())
            found.append(window);
    return found;
}

// Runs script in from and waits for one more window, shown with a page titled title.
SecondWindow* opened(QWebEnginePage* from, const QString& script, const QString& title = FixtureTitle) {
    const QList<SecondWindow*> before = secondWindows();
    PageValue(from, script);
    SecondWindow* made = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        for (SecondWindow* window : secondWindows())
            if (!before.contains(window) && window->isVisible() && window->windowTitle() == title)
                made = window;
        return made != nullptr;
    }));
    return made;
}

class PageWindowsTest : public BridgeTest {
protected:
    static QWebEnginePage* pageOf(SecondWindow* window) {
        return window && window->Viewer() ? window->Viewer()->Page() : nullptr;
    }

    // The fixture's introduction and calls, in any window's page.
    static void introduceIn(QWebEnginePage* in, const QString& sessionId) {
        PageValue(in, QStringLiteral("fixture.listen(%1)").arg(ScriptText(sessionId)));
        PageValue(
            in,
            QStringLiteral("TessavinBundle.request('internal_sessionId', %1)").arg(ScriptText(sessionId)));
    }
    static void callIn(QWebEnginePage* in, const QString& method, const QString& parameters) {
        PageValue(in, QStringLiteral("fixture.call(%1, %2)").arg(ScriptText(method), parameters));
    }
    static Json receivedIn(QWebEnginePage* in, const QString& sessionId, int count) {
        return PageValue(in, QStringLiteral("fixture.until(%1, %2)").arg(ScriptText(sessionId)).arg(count));
    }
    static int receivedCount(QWebEnginePage* in, const QString& sessionId) {
        return PageValue(in, QStringLiteral("(fixture.received[%1] || []).length").arg(ScriptText(sessionId)))
            .get<int>();
    }
};

TEST_F(PageWindowsTest, WindowOpenOfTheSiteOpensAWindowWithItsOwnSessionWhileTheFirstPageKeepsItsState) {
    auto view = open();
    const QUrl start = view->Viewer()->url();
    PageValue(page, QStringLiteral("(window.kept = 42, 0)"));

    SecondWindow* second =
        opened(page, QStringLiteral("(window.handle = window.open('/index.html?second', 'notes'), 0)"));
    ASSERT_NE(second, nullptr);
    QWebEnginePage* secondPage = pageOf(second);
    EXPECT_EQ(second->Number(), 2);
    EXPECT_EQ(secondPage->url().query(), QStringLiteral("second"));

    // The page that asked is where it was, with its state, and the two know each other.
    EXPECT_EQ(view->Viewer()->url(), start);
    EXPECT_EQ(PageValue(page, QStringLiteral("window.kept")), 42);
    EXPECT_EQ(PageValue(page, QStringLiteral("[window.handle.closed, window.handle.location.search]")),
              Json::parse(R"([false, "?second"])"));
    EXPECT_EQ(PageValue(secondPage, QStringLiteral("[window.name, window.opener.kept]")),
              Json::parse(R"(["notes", 42])"));
    EXPECT_EQ(PageValue(page, QStringLiteral("[window.name, window.opener]")), Json::parse(R"(["", null])"));

    // Each page has its own session: an answer goes to the page that asked.
    introduceIn(page, QStringLiteral("main"));
    introduceIn(secondPage, QStringLiteral("other"));
    const Json handshake = receivedIn(secondPage, QStringLiteral("other"), 1);
    EXPECT_EQ(handshake[0]["name"], "systemData") << handshake.dump();
    callIn(secondPage, QStringLiteral("internal_settingRead"),
           QStringLiteral("{name: 'asked', value: 'by the second'}"));
    EXPECT_EQ(receivedIn(secondPage, QStringLiteral("other"), 2)[1]["data"]["value"], "by the second");
    callIn(page, QStringLiteral("internal_settingRead"),
           QStringLiteral("{name: 'asked', value: 'by the first'}"));
    EXPECT_EQ(receivedIn(page, QStringLiteral("main"), 2)[1]["data"]["value"], "by the first");
    // One more round trip each way: anything misdelivered would have arrived by now.
    callIn(secondPage, QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'x', value: 'y'}"));
    receivedIn(secondPage, QStringLiteral("other"), 3);
    EXPECT_EQ(receivedCount(page, QStringLiteral("main")), 2);
    EXPECT_EQ(receivedCount(secondPage, QStringLiteral("other")), 3);

    // The settings are the application's; the unsaved mark is the window's own.
    callIn(secondPage, QStringLiteral("internal_settingWrite"),
           QStringLiteral("{name: 'shared', value: 'yes'}"));
    EXPECT_EQ(view->SettingRead(QStringLiteral("shared"), QString()).toString(), QStringLiteral("yes"));
    callIn(secondPage, QStringLiteral("internal_windowChanged"), QStringLiteral("{value: true}"));
    EXPECT_TRUE(second->IsModified());
    EXPECT_EQ(second->windowTitle(), FixtureTitle + QStringLiteral("[*]"));
    EXPECT_FALSE(view->IsModified());

    // A link out of the site from the second window goes where the main window's go; its own
    // window.open opens another window.
    PageValue(secondPage, QStringLiteral("(location.href = 'https://example.com/fromsecond', 0)"));
    ASSERT_TRUE(WaitFor(
        [&] { return view->LinksPressed.contains(QStringLiteral("https://example.com/fromsecond")); }));
    SecondWindow* third = opened(secondPage, QStringLiteral("(window.open('/index.html?third'), 0)"));
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->Number(), 3);
    EXPECT_EQ(PageValue(pageOf(third), QStringLiteral("window.opener.location.search")), "?second");
    EXPECT_EQ(view->findChildren<QWebEngineView*>().size(), 1);
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(PageWindowsTest, ALinkWithTargetBlankOpensAWindowAndOtherOriginsOpenNothing) {
    auto view = open();
    const QUrl start = view->Viewer()->url();

    SecondWindow* second =
        opened(page, QStringLiteral("(document.getElementById('insideBlank').click(), 0)"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pageOf(second)->url().query(), QStringLiteral("opened"));
    EXPECT_EQ(view->Viewer()->url(), start);
    // The new window's hashtag is no change of the main window's.
    introduceIn(pageOf(second), QStringLiteral("blank"));
    EXPECT_EQ(receivedIn(pageOf(second), QStringLiteral("blank"), 1)[0]["name"], "systemData");
    EXPECT_TRUE(view->Hashtags.isEmpty()) << view->Hashtags.join(' ').toStdString();

    for (const QString& script : {QStringLiteral("document.getElementById('outsideBlank').click()"),
                                  QStringLiteral("window.open('https://example.com/popup')"),
                                  QStringLiteral("window.open('http://localhost:%1/index.html')")
                                      .arg(QUrl(view->BaseURL()).port())}) {
        const qsizetype links = view->LinksPressed.size();
        PageValue(page, QStringLiteral("(%1, 0)").arg(script));
        ASSERT_TRUE(WaitFor([&] { return view->LinksPressed.size() == links + 1; })) << script.toStdString();
    }
    EXPECT_EQ(
        view->LinksPressed,
        (QStringList{"https://example.com/elsewhere", "https://example.com/popup",
                     QStringLiteral("http://localhost:%1/index.html").arg(QUrl(view->BaseURL()).port())}));
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_EQ(secondWindows(), QList<SecondWindow*>{second});
    EXPECT_EQ(view->Viewer()->url(), start);
}

TEST_F(PageWindowsTest, ClosingASecondWindowAsksForItsPageAndLeavesTheFirst) {
    std::vector<std::pair<QWidget*, bool>> asked;
    bool keepOpen = true;
    auto view = open();
    view->OnCancelClosingWindow = [&](QWidget& window, bool modified, bool) {
        asked.emplace_back(&window, modified);
        return keepOpen;
    };
    introduceIn(page, QStringLiteral("main"));
    QPointer<SecondWindow> second =
        opened(page, QStringLiteral("(window.handle = window.open('/index.html?a'), 0)"));
    ASSERT_NE(second, nullptr);
    QWebEnginePage* secondPage = pageOf(second);
    introduceIn(secondPage, QStringLiteral("a"));
    callIn(secondPage, QStringLiteral("internal_windowChanged"), QStringLiteral("{value: true}"));

    // The page's close request goes through the question, which may keep the window.
    callIn(secondPage, QStringLiteral("internal_windowMessage"), QStringLiteral("{value: 'close'}"));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<QWidget*, bool>{second.data(), true}));
    EXPECT_TRUE(second->isVisible());
    keepOpen = false;
    // Not waited on in the page, which goes with its window.
    secondPage->runJavaScript(QStringLiteral("fixture.call('internal_windowMessage', {value: 'close'})"));
    ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));

    // The opener's handle sees its window closed; the main window and its page carry on.
    EXPECT_EQ(PageValue(page, QStringLiteral("window.handle.closed")), true);
    EXPECT_TRUE(view->isVisible());
    EXPECT_EQ(view->ClosingCount, 0);
    callIn(page, QStringLiteral("internal_settingRead"), QStringLiteral("{name: 'still', value: 'here'}"));
    EXPECT_EQ(receivedIn(page, QStringLiteral("main"), 2)[1]["data"]["value"], "here");

    // window.close() of the opener's handle closes the window it opened, asked like any close.
    QPointer<SecondWindow> another =
        opened(page, QStringLiteral("(window.handle = window.open('/index.html?b'), 0)"));
    ASSERT_NE(another, nullptr);
    EXPECT_EQ(another->Number(), 2);
    PageValue(page, QStringLiteral("(window.handle.close(), 0)"));
    ASSERT_TRUE(WaitFor([&] { return another.isNull(); }));
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_FALSE(asked[2].second);
    EXPECT_TRUE(view->isVisible());
}

TEST_F(PageWindowsTest, TheMainWindowAsksForItsSecondWindowsAndTakesThemWithIt) {
    bool keepOpen = true;
    int asked = 0;
    auto view = open();
    view->OnCancelClosingWindow = [&](QWidget&, bool modified, bool) {
        ++asked;
        return modified && keepOpen;
    };
    QPointer<SecondWindow> second = opened(page, QStringLiteral("(window.open('/index.html?a'), 0)"));
    ASSERT_NE(second, nullptr);
    callIn(pageOf(second), QStringLiteral("internal_windowChanged"), QStringLiteral("{value: true}"));

    EXPECT_FALSE(view->close());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(view->ClosingCount, 0);
    EXPECT_TRUE(second && second->isVisible());

    keepOpen = false;
    EXPECT_TRUE(view->close());
    EXPECT_EQ(view->ClosingCount, 1);
    ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));
}

TEST_F(PageWindowsTest, ASecondWindowsPlaceAndSizeAreRememberedAcrossARestart) {
    const auto remembering = [](Project& p) {
        p.RememberPosition = true;
        p.RememberSize = true;
    };
    {
        auto view = open(remembering);
        SecondWindow* second = opened(page, QStringLiteral("(window.open('/index.html?a'), 0)"));
        ASSERT_NE(second, nullptr);
        // A window without a remembered place opens below and to the right of its opener, at its size.
        EXPECT_EQ(second->size(), view->size());
        EXPECT_EQ(second->pos(), view->pos() + QPoint(32, 32));
        second->resize(500, 400);
        second->move(210, 150);
        ASSERT_TRUE(WaitFor([&] {
            return view->SettingRead(QStringLiteral("window2.width"), 0).toInt() == 500 &&
                   view->SettingRead(QStringLiteral("window2.left"), -1).toInt() == 210;
        }));
        EXPECT_EQ(view->SettingRead(QStringLiteral("window2.height"), 0).toInt(), 400);
        EXPECT_EQ(view->SettingRead(QStringLiteral("window2.top"), -1).toInt(), 150);
        // The main window's own names keep its own place and size.
        EXPECT_EQ(view->SettingRead(QStringLiteral("width"), 0).toInt(), view->width());
        EXPECT_NE(view->SettingRead(QStringLiteral("left"), -1).toInt(), 210);
        view->close();
    }

    auto view = open(remembering);
    SecondWindow* second = opened(page, QStringLiteral("(window.open('/index.html?b'), 0)"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->size(), QSize(500, 400));
    EXPECT_EQ(second->pos(), QPoint(210, 150));

    // A size the page asks for is the new window's.
    SecondWindow* sized =
        opened(page, QStringLiteral("(window.open('/index.html?c', 'sized', 'width=420,height=310'), 0)"));
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(sized->Number(), 3);
    EXPECT_EQ(sized->size(), QSize(420, 310));
}

TEST_F(PageWindowsTest, ASecondWindowsDownloadsFollowTheApplicationsRules) {
    FileDialog::PresenterOverride presenter([&](const FileDialog&) {
        ADD_FAILURE() << "a dialog was shown";
        return QStringList();
    });
    auto view = open([](Project& p) { p.SaveDownloadsWithoutAsking = true; });
    SecondWindow* second = opened(page, QStringLiteral("(window.open('/index.html?a'), 0)"));
    ASSERT_NE(second, nullptr);
    PageValue(pageOf(second),
              QStringLiteral("(() => { const link = document.createElement('a');"
                             " link.href = URL.createObjectURL(new Blob(['from the second']));"
                             " link.download = 'second.txt'; link.click(); return 0; })()"));
    const QString saved = QDir(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation))
                              .filePath(QStringLiteral("second.txt"));
    ASSERT_TRUE(saved.startsWith(env.Root()));
    EXPECT_TRUE(WaitFor([&] { return ReadAll(saved) == "from the second"; }));
}

TEST_F(PageWindowsTest, ASecondWindowsZoomAndFindFollowTheApplication) {
    auto view = open([](Project& p) { p.FindInPage = false; });
    view->SettingWrite(PageZoom::SettingName(), 150);
    SecondWindow* second = opened(page, QStringLiteral("(window.open('/index.html?a'), 0)"));
    ASSERT_NE(second, nullptr);
    const auto* zoom = second->findChild<PageZoom*>();
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->Percent(), 150);
    EXPECT_EQ(second->findChild<FindBar*>(), nullptr);
}

TEST_F(PageWindowsTest, AtMostSixteenWindowsAreOpenAtOnceAndAClosedOnesNumberIsTakenAgain) {
    auto view = open();
    // One more than the bound, each under a name of its own so that none reuses another. They are
    // opened one after another, each once the one before has shown its page: sixteen pages loading
    // at once in one renderer on a busy two-core machine took longer than any wait here.
    PageValue(page, QStringLiteral("(window.handles = [], 0)"));
    for (int i = 0; i < 15; ++i)
        ASSERT_NE(
            opened(page, QStringLiteral("(handles.push(window.open('/index.html?%1', 'w%1')), 0)").arg(i)),
            nullptr)
            << "window " << i;
    PageValue(page, QStringLiteral("(handles.push(window.open('/index.html?15', 'w15')), 0)"));
    // The page's handle of the window refused reads as closed once the refusal is made.
    ASSERT_TRUE(
        WaitFor([&] { return PageValue(page, QStringLiteral("handles[15].closed")) == true; }, 60000));
    EXPECT_EQ(PageValue(page, QStringLiteral("handles.filter((h) => h.closed).length")), 1);
    QList<SecondWindow*> windows = secondWindows();
    ASSERT_EQ(windows.size(), 15);
    QList<int> numbers;
    for (SecondWindow* window : windows)
        numbers << window->Number();
    std::sort(numbers.begin(), numbers.end());
    QList<int> expected;
    for (int number = 2; number <= 16; ++number)
        expected << number;
    EXPECT_EQ(numbers, expected);
    // The refused request went nowhere else either.
    EXPECT_TRUE(view->LinksPressed.isEmpty());

    QPointer<SecondWindow> closing = windows[0];
    const int freed = closing->Number();
    ASSERT_TRUE(closing->close());
    ASSERT_TRUE(WaitFor([&] { return closing.isNull(); }));
    SecondWindow* again = opened(page, QStringLiteral("(window.open('/index.html?again', 'again'), 0)"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Number(), freed);
}

// The demo's button: another window whose page client takes a session of its own, although the
// window starts with a copy of its opener's sessionStorage, where the client keeps its id; the
// demo asks before that window closes with unsaved changes.
TEST(DemoPageWindows, TheNewWindowButtonOpensAWindowWithASessionOfItsOwnThatAsksBeforeClosing) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    QStringList asked;
    int answer = MessageDialog::CancelPressed;
    MessageDialog::PresenterOverride presenter([&](const MessageDialog& dialog) {
        asked << dialog.Message;
        return answer;
    });
    windowMain view;
    ASSERT_TRUE(WaitFor([&] { return view.isVisible() && view.windowTitle() == DemoTitle; }, 30000));
    QWebEnginePage* page = view.findChild<QWebEngineView*>()->page();
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));

    QPointer<SecondWindow> second =
        opened(page, QStringLiteral("(document.getElementById('newWindow').click(), 0)"), DemoTitle);
    ASSERT_NE(second, nullptr);
    QWebEnginePage* secondPage = second->Viewer()->Page();
    PageValue(secondPage, QStringLiteral("TessavinBundleDemo.introduced"));
    const Json firstId = PageValue(page, QStringLiteral("TessavinBundleDemo.sessionId"));
    const Json secondId = PageValue(secondPage, QStringLiteral("TessavinBundleDemo.sessionId"));
    EXPECT_NE(secondId, firstId);
    const QString reread =
        QStringLiteral("TessavinBundleDemo.call('internal_settingRead', {name: 'asked', value: %1})");
    EXPECT_EQ(PageValue(secondPage, reread.arg(QStringLiteral("'by the second'")))["value"], "by the second");
    EXPECT_EQ(PageValue(page, reread.arg(QStringLiteral("'by the first'")))["value"], "by the first");
    // Neither page heard the other's answer.
    const QString heard =
        QStringLiteral("TessavinBundleDemo.messages().filter((m) => m.data && m.data.value === %1).length");
    EXPECT_EQ(PageValue(page, heard.arg(QStringLiteral("'by the second'"))), 0);
    EXPECT_EQ(PageValue(secondPage, heard.arg(QStringLiteral("'by the first'"))), 0);

    // Reloaded, the page keeps the session it took.
    PageValue(secondPage, QStringLiteral("(window.beforeReload = true, 0)"));
    secondPage->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(WaitFor([&] {
        return PageEvaluate(
                   secondPage,
                   QStringLiteral("window.beforeReload === undefined && !!window.TessavinBundleDemo"), 2000)
                   .value("value", Json(false)) == true;
    }));
    PageValue(secondPage, QStringLiteral("TessavinBundleDemo.introduced"));
    EXPECT_EQ(PageValue(secondPage, QStringLiteral("TessavinBundleDemo.sessionId")), secondId);

    // Marked as changed, the window asks before it closes; kept, it stays, and the main window
    // was never asked.
    PageValue(secondPage, QStringLiteral("TessavinBundleDemo.call('internal_windowChanged', {value: true})"));
    EXPECT_FALSE(second->close());
    EXPECT_EQ(asked,
              QStringList{QStringLiteral("You have unsaved changes. Do you wish to close this window?")});
    EXPECT_TRUE(second->isVisible());
    answer = MessageDialog::ActionPressed;
    EXPECT_TRUE(second->close());
    ASSERT_TRUE(WaitFor([&] { return second.isNull(); }));
    EXPECT_EQ(asked.size(), 2);
    EXPECT_TRUE(view.isVisible());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

} // namespace
