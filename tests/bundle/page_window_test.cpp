// What a page expects of its window, in a real bundle window (remote mode, on a loopback site)
// with the real web engine: zoom and its remembering, find in page, full screen, the context menu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWheelEvent>

#include "bundle/find_bar.h"
#include "bundle/full_screen.h"
#include "bundle/page_context_menu.h"
#include "bundle/page_zoom.h"
#include "support/loopback_server.h"
#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The site's page: words to find, a field, a button that asks for full screen, and a frame of
// another origin (FRAME) whose button asks too. The page counts the Ctrl+wheel turns it receives;
// "?keep" makes it keep Ctrl+plus and Ctrl+= to itself, as an editor may.
constexpr auto SitePage = R"html(<!doctype html><html><head><title>Page</title><style>
body { margin: 0; font: 16px sans-serif }
#go { position: absolute; left: 20px; top: 120px; width: 120px; height: 40px }
#frame { position: absolute; left: 20px; top: 200px; width: 300px; height: 100px; border: 0 }
#own { position: absolute; left: 400px; top: 120px; width: 120px; height: 40px }
</style></head><body>
<p id="words">apple pear apple plum apple</p>
<input id="field">
<div id="own" oncontextmenu="event.preventDefault(); ownMenus++">A menu of its own</div>
<button id="go" onclick="document.documentElement.requestFullscreen().then(() => fullScreen = 'in', () => fullScreen = 'refused')">Full screen</button>
<iframe id="frame" allow="fullscreen" src="FRAME" onload="frameLoaded = true"></iframe>
<script>
var fullScreen = '', frameSaid = [], frameLoaded = false, wheels = 0, ownMenus = 0;
addEventListener('message', (event) => frameSaid.push(event.data));
addEventListener('wheel', (event) => { if (event.ctrlKey) wheels++; }, {passive: true});
var keysSeen = 0;
addEventListener('keydown', () => keysSeen++);
if (location.search == '?keep')
    addEventListener('keydown', (event) => { if (event.ctrlKey && (event.key == '+' || event.key == '=')) event.preventDefault(); });
</script></body></html>)html";

constexpr auto FramePage = R"html(<!doctype html><html><body style="margin: 0">
<button style="width: 300px; height: 100px" onclick="document.documentElement.requestFullscreen()">Frame</button>
<script>
document.addEventListener('fullscreenchange', () => parent.postMessage(document.fullscreenElement ? 'in' : 'out', '*'));
</script></body></html>)html";

QVariant script(QWebEnginePage* page, const QString& source) {
    QVariant result;
    bool done = false;
    page->runJavaScript(source, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(WaitFor([&] { return done; })) << qPrintable(source);
    return result;
}

class PageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        resources = env.Path(QStringLiteral("app/resources"));
        QDir().mkpath(resources);
        // The engine opens connections ahead of need and leaves them idle: enough threads that a
        // request never waits behind them, and idle ones let go soon so that a server stops soon.
        for (LoopbackServer* server : {&site, &other}) {
            server->Http().new_task_queue = [] { return new httplib::ThreadPool(16); };
            server->Http().set_keep_alive_timeout(1);
            server->Http().set_read_timeout(1);
        }
        other.Http().Get("/frame.html", [](const httplib::Request&, httplib::Response& answer) {
            answer.set_content(FramePage, "text/html");
        });
        ASSERT_TRUE(other.Start());
        const std::string page =
            QString::fromUtf8(SitePage)
                .replace(QStringLiteral("FRAME"), other.Url(QStringLiteral("/frame.html")))
                .toStdString();
        site.Http().Get("/", [page](const httplib::Request&, httplib::Response& answer) {
            answer.set_content(page, "text/html");
        });
        ASSERT_TRUE(site.Start());
    }

    // A window on the site, once its page has loaded; configure runs in its Opening.
    std::unique_ptr<RecordingView> open(const RecordingView::Configure& configure = {},
                                        const QString& path = QStringLiteral("/")) {
        auto view = std::make_unique<RecordingView>(resources, [this, configure, path](RecordingView& v) {
            v.Project().ApplicationURL = site.Url(path);
            if (configure)
                configure(v);
        });
        EXPECT_TRUE(WaitFor([&] { return view->ReadyCount > 0; }));
        // The engine drops input until the new document has painted: keys are tried until the
        // page has one.
        bool takesKeys = false;
        for (int tries = 0; tries < 100 && !takesKeys; ++tries) {
            QTest::keyClick(surface(*view), Qt::Key_Shift);
            takesKeys =
                WaitFor([&] { return script(page(*view), QStringLiteral("keysSeen")).toInt() > 0; }, 200);
        }
        EXPECT_TRUE(takesKeys);
        return view;
    }
    // Where the page receives keys and the pointer.
    static QWidget* surface(RecordingView& view) { return view.Viewer()->focusProxy(); }
    static QWebEnginePage* page(RecordingView& view) { return view.Viewer()->page(); }
    static double pageScale(RecordingView& view) {
        return script(page(view), QStringLiteral("window.devicePixelRatio")).toDouble();
    }
    static bool scaleBecomes(RecordingView& view, double scale) {
        return WaitFor([&] { return qAbs(pageScale(view) - scale) < 0.001; });
    }
    // The centre of an element of the page, in the view's pixels.
    static QPoint centreOf(RecordingView& view, const QString& selector) {
        const QVariantList box =
            script(page(view), QStringLiteral("(() => { const r = document.querySelector('%1')"
                                              ".getBoundingClientRect(); return [r.x + r.width / 2, "
                                              "r.y + r.height / 2]; })()")
                                   .arg(selector))
                .toList();
        const double zoom = view.Viewer()->zoomFactor();
        return QPoint(int(box.value(0).toDouble() * zoom), int(box.value(1).toDouble() * zoom));
    }
    static void ctrlWheel(RecordingView& view, int delta) {
        QWidget* target = surface(view);
        const QPointF at(30, 30);
        QWheelEvent wheel(at, target->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &wheel);
    }

    TempEnvironment env;
    QString resources;
    LoopbackServer site;
    LoopbackServer other;
};

TEST_F(PageWindowTest, ZoomKeysAndCtrlWheelScaleThePageAndTheZoomIsKeptForTheNextStart) {
    {
        auto view = open();
        EXPECT_DOUBLE_EQ(pageScale(*view), 1.0);
        // Each key the page leaves to the window is a browser's step: 110, 125, back to 110.
        QTest::keyClick(surface(*view), Qt::Key_Plus, Qt::ControlModifier);
        ASSERT_TRUE(scaleBecomes(*view, 1.1));
        QTest::keyClick(surface(*view), Qt::Key_Equal, Qt::ControlModifier);
        ASSERT_TRUE(scaleBecomes(*view, 1.25));
        QTest::keyClick(surface(*view), Qt::Key_Minus, Qt::ControlModifier);
        ASSERT_TRUE(scaleBecomes(*view, 1.1));
        // A wheel notch up is a step up too, and the page never sees it.
        ctrlWheel(*view, 120);
        ASSERT_TRUE(scaleBecomes(*view, 1.25));
        ctrlWheel(*view, 120);
        ASSERT_TRUE(scaleBecomes(*view, 1.5));
        EXPECT_EQ(script(page(*view), QStringLiteral("wheels")).toInt(), 0);
        EXPECT_EQ(view->SettingRead(PageZoom::SettingName(), QString()).toString(), QStringLiteral("150"));
    }

    // The next start on the same data shows the page at 150% from its first document.
    auto again = open();
    EXPECT_DOUBLE_EQ(pageScale(*again), 1.5);
    QTest::keyClick(surface(*again), Qt::Key_0, Qt::ControlModifier);
    ASSERT_TRUE(scaleBecomes(*again, 1.0));
    EXPECT_EQ(again->SettingRead(PageZoom::SettingName(), QString()).toString(), QStringLiteral("100"));
}

TEST_F(PageWindowTest, APageThatKeepsTheZoomKeysKeepsThem) {
    auto view = open({}, QStringLiteral("/?keep"));
    QTest::keyClick(surface(*view), Qt::Key_Equal, Qt::ControlModifier);
    // Ctrl+minus is still the window's; once its step shows, the kept Ctrl+= has had its turn.
    QTest::keyClick(surface(*view), Qt::Key_Minus, Qt::ControlModifier);
    ASSERT_TRUE(scaleBecomes(*view, 0.9));
}

TEST_F(PageWindowTest, WithZoomOffThePageStaysAt100PercentAndReceivesCtrlWheel) {
    auto view = open([](RecordingView& v) {
        v.Project().Zoom = false;
        // A zoom kept by an earlier version of the application counts for nothing now.
        v.SettingWrite(PageZoom::SettingName(), QStringLiteral("200"));
    });
    EXPECT_DOUBLE_EQ(pageScale(*view), 1.0);
    QTest::keyClick(surface(*view), Qt::Key_Plus, Qt::ControlModifier);
    ctrlWheel(*view, 120);
    ctrlWheel(*view, 120);
    // The page had both turns (the engine would have zoomed on each as it came back unused).
    ASSERT_TRUE(WaitFor([&] { return script(page(*view), QStringLiteral("wheels")).toInt() == 2; }));
    EXPECT_DOUBLE_EQ(pageScale(*view), 1.0);
    EXPECT_DOUBLE_EQ(view->Viewer()->zoomFactor(), 1.0);
}

TEST_F(PageWindowTest, FindBarCountsMatchesMovesBetweenThemAndClosesWithEscape) {
    auto view = open();
    QTest::keyClick(surface(*view), Qt::Key_F, Qt::ControlModifier);
    auto* bar = view->findChild<FindBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(WaitFor([&] { return bar->isVisible(); }));
    auto* text = bar->findChild<QLineEdit*>(QStringLiteral("findText"));
    ASSERT_TRUE(text->hasFocus());
    // Over the page, at its top right.
    EXPECT_TRUE(view->Viewer()->geometry().contains(bar->geometry()));

    QTest::keyClicks(text, QStringLiteral("apple"));
    ASSERT_TRUE(WaitFor([&] { return bar->CountText() == QStringLiteral("1 of 3"); }))
        << qPrintable(bar->CountText());
    QTest::keyClick(text, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return bar->CountText() == QStringLiteral("2 of 3"); }));
    QTest::keyClick(text, Qt::Key_Return);
    ASSERT_TRUE(WaitFor([&] { return bar->ActiveMatch() == 3; }));
    QTest::keyClick(text, Qt::Key_Return, Qt::ShiftModifier);
    ASSERT_TRUE(WaitFor([&] { return bar->CountText() == QStringLiteral("2 of 3"); }));
    QTest::keyClicks(text, QStringLiteral("z"));
    ASSERT_TRUE(WaitFor([&] { return bar->CountText() == QStringLiteral("No matches"); }));

    QTest::keyClick(text, Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(bar->CountText().isEmpty());
    EXPECT_EQ(bar->Matches(), 0);
    // The keys are the page's again: Ctrl+F opens the bar once more, with the last text chosen.
    QTest::keyClick(surface(*view), Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(WaitFor([&] { return bar->isVisible(); }));
    EXPECT_EQ(text->selectedText(), QStringLiteral("applez"));
}

TEST_F(PageWindowTest, WithFindInPageOffCtrlFIsLeftToThePage) {
    auto view = open([](RecordingView& v) { v.Project().FindInPage = false; });
    QTest::keyClick(surface(*view), Qt::Key_F, Qt::ControlModifier);
    // The zoom keys still work, so the key has been through the window by the time they show.
    QTest::keyClick(surface(*view), Qt::Key_Plus, Qt::ControlModifier);
    ASSERT_TRUE(scaleBecomes(*view, 1.1));
    EXPECT_EQ(view->findChild<FindBar*>(), nullptr);
}

TEST_F(PageWindowTest, FullScreenComesBackToThePlaceSizeAndState) {
    auto view = open([](RecordingView& v) { v.Project().RememberSize = true; });
    view->setGeometry(50, 60, 640, 480);
    ASSERT_TRUE(WaitFor([&] { return view->QWidget::geometry() == QRect(50, 60, 640, 480); }));
    // The page below a header of the window's own, as the demo's is.
    view->Viewer()->setGeometry(0, 40, 640, 440);
    const QRect before = view->QWidget::geometry();

    // In by the page's button, out by Escape.
    QTest::mouseClick(surface(*view), Qt::LeftButton, {}, centreOf(*view, QStringLiteral("#go")));
    ASSERT_TRUE(WaitFor([&] { return view->isFullScreen(); }));
    ASSERT_TRUE(
        WaitFor([&] { return script(page(*view), QStringLiteral("fullScreen")).toString() == "in"; }));
    ASSERT_TRUE(WaitFor([&] { return view->Viewer()->geometry() == view->rect(); }));
    QTest::keyClick(surface(*view), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !view->isFullScreen() && view->QWidget::geometry() == before; }));
    ASSERT_TRUE(WaitFor([&] { return view->Viewer()->geometry() == QRect(0, 40, 640, 440); }));
    ASSERT_TRUE(WaitFor(
        [&] { return script(page(*view), QStringLiteral("document.fullscreenElement === null")).toBool(); }));
    // The screen's size was never taken for the window's.
    EXPECT_EQ(view->SettingRead(QStringLiteral("width"), 0).toInt(), 640);

    // In again, out by the page's own exitFullscreen(), from a maximised window.
    view->showMaximized();
    ASSERT_TRUE(WaitFor([&] { return view->isMaximized(); }));
    QTest::mouseClick(surface(*view), Qt::LeftButton, {}, centreOf(*view, QStringLiteral("#go")));
    ASSERT_TRUE(WaitFor([&] { return view->isFullScreen(); }));
    script(page(*view), QStringLiteral("document.exitFullscreen()"));
    ASSERT_TRUE(WaitFor([&] { return !view->isFullScreen() && view->isMaximized(); }));
}

TEST_F(PageWindowTest, AFrameOfAnotherOriginIsRefusedFullScreenAndTheSiteKeepsIts) {
    auto view = open();
    auto* fullScreen = view->Viewer()->findChild<FullScreen*>();
    ASSERT_NE(fullScreen, nullptr);
    QSignalSpy changes(fullScreen, &FullScreen::Changed);
    // The frame's button, once the frame has loaded; the frame is out of full screen at once.
    ASSERT_TRUE(WaitFor([&] { return script(page(*view), QStringLiteral("frameLoaded")).toBool(); }));
    QTest::mouseClick(surface(*view), Qt::LeftButton, {}, centreOf(*view, QStringLiteral("#frame")));
    ASSERT_TRUE(
        WaitFor([&] { return script(page(*view), QStringLiteral("frameSaid.includes('out')")).toBool(); }));
    EXPECT_TRUE(script(page(*view), QStringLiteral("document.fullscreenElement === null")).toBool());
    EXPECT_FALSE(view->isFullScreen());
    EXPECT_EQ(changes.count(), 0);

    // The refusal holds nothing back: the site's own page still goes full screen.
    QTest::mouseClick(surface(*view), Qt::LeftButton, {}, centreOf(*view, QStringLiteral("#go")));
    ASSERT_TRUE(WaitFor([&] { return view->isFullScreen(); }));
    EXPECT_EQ(changes.count(), 1);
}

// The actions of a menu, separators left out.
QList<QWebEnginePage::WebAction> actionsOf(const QMenu& menu) {
    QList<QWebEnginePage::WebAction> actions;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator())
            actions << QWebEnginePage::WebAction(action->data().toInt());
    return actions;
}

TEST_F(PageWindowTest, TheContextMenuOffersEditingOnlyAndItsEntriesWork) {
    auto view = open();
    auto* menus = view->Viewer()->findChild<PageContextMenu*>();
    ASSERT_NE(menus, nullptr);

    QTest::mouseClick(surface(*view), Qt::RightButton, {}, centreOf(*view, QStringLiteral("#field")));
    ASSERT_TRUE(WaitFor([&] { return menus->Menu() != nullptr; }));
    EXPECT_EQ(actionsOf(*menus->Menu()),
              (QList<QWebEnginePage::WebAction>{QWebEnginePage::Undo, QWebEnginePage::Redo,
                                                QWebEnginePage::Cut, QWebEnginePage::Copy,
                                                QWebEnginePage::Paste, QWebEnginePage::SelectAll}));
    menus->Menu()->close();
    ASSERT_TRUE(WaitFor([&] { return menus->Menu() == nullptr; }));

    // Over selected text of the page: copy it, or select everything; the copy reaches the clipboard.
    script(page(*view), QStringLiteral("getSelection().selectAllChildren(document.getElementById('words'))"));
    QTest::mouseClick(surface(*view), Qt::RightButton, {}, centreOf(*view, QStringLiteral("#words")));
    ASSERT_TRUE(WaitFor([&] { return menus->Menu() != nullptr; }));
    QMenu* menu = menus->Menu();
    ASSERT_EQ(actionsOf(*menu),
              (QList<QWebEnginePage::WebAction>{QWebEnginePage::Copy, QWebEnginePage::SelectAll}));
    QApplication::clipboard()->clear();
    menu->actions().first()->trigger();
    menu->close();
    ASSERT_TRUE(
        WaitFor([] { return QApplication::clipboard()->text().contains(QStringLiteral("apple pear")); }));
    ASSERT_TRUE(WaitFor([&] { return menus->Menu() == nullptr; }));

    // A page that shows a menu of its own keeps the window's away.
    QTest::mouseClick(surface(*view), Qt::RightButton, {}, centreOf(*view, QStringLiteral("#own")));
    ASSERT_TRUE(WaitFor([&] { return script(page(*view), QStringLiteral("ownMenus")).toInt() == 1; }));
    EXPECT_EQ(menus->Menu(), nullptr);
}

TEST(PageContextMenuWindow, ADevelopmentRunAddsReloadAndInspectWhichOpensTheDeveloperTools) {
    QWidget window;
    window.resize(640, 480);
    auto* view = new QWebEngineView(&window);
    view->resize(640, 480);
    PageContextMenu menus(*view, true);
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    view->setHtml(QStringLiteral("<p>Some text</p>"));
    window.show();
    ASSERT_TRUE(WaitFor([&] { return loaded; }));

    QTest::mouseClick(view->focusProxy(), Qt::RightButton, {}, QPoint(20, 20));
    ASSERT_TRUE(WaitFor([&] { return menus.Menu() != nullptr; }));
    const QList<QWebEnginePage::WebAction> actions = actionsOf(*menus.Menu());
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions.mid(actions.size() - 2),
              (QList<QWebEnginePage::WebAction>{QWebEnginePage::Reload, QWebEnginePage::InspectElement}));
    menus.Menu()->actions().last()->trigger();
    menus.Menu()->close();
    QWebEnginePage* tools = view->page()->devToolsPage();
    ASSERT_NE(tools, nullptr);
    ASSERT_TRUE(WaitFor([&] { return tools->url().scheme() == QStringLiteral("devtools"); }));
    auto* toolsWindow = qobject_cast<QWebEngineView*>(QWebEngineView::forPage(tools));
    ASSERT_NE(toolsWindow, nullptr);
    EXPECT_TRUE(toolsWindow->isWindow());
    EXPECT_TRUE(toolsWindow->isVisible());
}

} // namespace
