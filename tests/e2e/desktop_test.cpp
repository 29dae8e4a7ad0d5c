// The page's desktop in a real window on the demo child: the page saved as a PDF through the
// bridge (under the save's path rules), window.print()'s dialog, the clipboard for the child's
// own frames only (none for a frame of another origin, nor for the blank frames it makes), files
// dropped from a file manager reaching the page with their paths, and start at login switched
// from the page.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPrintDialog>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "../bundle/view_test_support.h"
#include "../support/loopback_server.h"
#include "bridge/site_origin.h"
#include "bundle/child_install.h"
#include "demo_window.h"
#include "desktop/desktop_services.h"
#include "desktop/page_clipboard.h"
#include "desktop/page_printing.h"
#include "page_support.h"
#include "platform/desktop_entry.h"
#include "platform/system_info.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApplication::Instance()->ShownErrors.clear();
        // The demo child, installed ahead of the window, with a frame page for the other origin.
        const QString application =
            env.DataHome() + QLatin1Char('/') + DemoBundleIdentifier + QStringLiteral("/application");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(application).absolutePath()));
        ASSERT_TRUE(InstallShippedChild(resources(), application, DemoChildName, Platform::PlatformKey()));
        const QString frame = application + QStringLiteral("/www/desktop_frame.html");
        QFile::remove(frame);
        ASSERT_TRUE(QFile::copy(QStringLiteral(FIXTURES_DIR "/desktop_frame.html"), frame));

        view = OpenDemoWindow();
        ASSERT_TRUE(DemoPageShown(*view));
        page = view->Viewer()->page();
        PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
        // The window's own, a child object of it.
        desktop = view->findChild<DesktopServices*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_NE(desktop, nullptr);
    }
    void TearDown() override {
        view.reset();
        EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
    }

    static QString resources() {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/resources");
    }

    Json call(const QString& method, const QString& parameters) {
        return PageValue(
            page, QStringLiteral("TessavinBundleDemo.call(%1, %2)").arg(ScriptText(method), parameters));
    }

    // The page's messages of that name so far.
    Json messages(const QString& name) {
        return PageValue(
            page,
            QStringLiteral("TessavinBundleDemo.messages().filter((m) => m.name === %1).map((m) => m.data)")
                .arg(ScriptText(name)));
    }

    // What a frame showing url (desktop_frame.html) got from the clipboard, once it has loaded
    // in the page and been asked to try.
    Json frameTries(const QUrl& url) {
        return PageValue(page,
                         QStringLiteral(R"((async () => {
            const frame = document.createElement('iframe');
            const heard = (test) => new Promise((resolve) => addEventListener('message', function on(e) {
                if (e.source === frame.contentWindow && test(e.data)) {
                    removeEventListener('message', on); resolve(e.data); } }));
            const loaded = heard((d) => d && d.loaded);
            frame.src = %1;
            document.body.append(frame);
            await loaded;
            const answer = heard((d) => d && 'read' in d);
            frame.contentWindow.postMessage('try', '*');
            return await answer;
        })())")
                             .arg(ScriptText(url.toString())),
                         30000);
    }

    TempEnvironment env;
    std::unique_ptr<RecordingView> view;
    QWebEnginePage* page = nullptr;
    DesktopServices* desktop = nullptr;
};

// The pages of a PDF: its page objects, not the tree's nodes ("/Type /Pages").
int pageCount(const QByteArray& pdf) {
    static const QRegularExpression page(QStringLiteral("/Type\\s*/Page(?!s)"));
    return int(QString::fromLatin1(pdf).count(page));
}

TEST_F(DesktopTest, ThePageIsSavedAsAPdfUnderTheSavesPathRules) {
    const QString documents = env.Path(QStringLiteral("home/Documents"));
    ASSERT_TRUE(QDir().mkpath(documents));
    const Json answer =
        call(QStringLiteral("internal_printToPdf"), QStringLiteral("{path: '{documents}/page.pdf'}"));
    const QString written = documents + QStringLiteral("/page.pdf");
    EXPECT_EQ(answer, Json::parse(R"({"path": "{documents}/page.pdf", "actualPath": ")" +
                                  written.toStdString() + R"(", "result": true})"));
    const QByteArray pdf = ReadAll(written);
    EXPECT_TRUE(pdf.startsWith("%PDF-")) << pdf.left(16).toStdString();
    EXPECT_GE(pageCount(pdf), 1);
    // A4 portrait by default (595 x 842 points).
    EXPECT_TRUE(pdf.contains("/MediaBox [0 0 594.9")) << "no A4 page";

    // Letter, landscape, no margins: 792 x 612 points.
    const Json letter = call(
        QStringLiteral("internal_printToPdf"),
        QStringLiteral("{path: '{documents}/letter.pdf', pageSize: 'letter', landscape: true, margins: 0}"));
    EXPECT_EQ(letter.value("result", false), true) << letter.dump();
    EXPECT_TRUE(ReadAll(documents + QStringLiteral("/letter.pdf")).contains("/MediaBox [0 0 792 612"));

    // Refused paths get the answer a save gets, word for word.
    for (const char* path : {"{nosuchfolder}/x.pdf", "{documents}/missing/x.pdf", "{documents}"}) {
        SCOPED_TRACE(path);
        const QString parameters =
            QStringLiteral("{path: %1, data: 'JVBERg=='}").arg(ScriptText(QString::fromLatin1(path)));
        const Json saved = call(QStringLiteral("internal_fileSave"), parameters);
        const Json printed = call(QStringLiteral("internal_printToPdf"), parameters);
        EXPECT_EQ(printed, saved);
        EXPECT_EQ(printed.value("result", true), false);
        EXPECT_TRUE(printed.contains("errorMessage"));
    }

    // A layout that cannot be made is refused before anything is printed.
    const struct {
        const char* parameters;
        const char* says;
    } layouts[] = {
        {"{path: '{documents}/bad.pdf', pageSize: 'B99'}", "B99"},
        {"{path: '{documents}/bad.pdf', pageSize: {width: 0, height: 100}}", "width and a height"},
        {"{path: '{documents}/bad.pdf', margins: -1}", "margins"},
        {"{path: '{documents}/bad.pdf', margins: {left: 150, right: 150}}", "no room"},
    };
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.parameters);
        const Json refused = call(QStringLiteral("internal_printToPdf"), QString::fromLatin1(c.parameters));
        EXPECT_EQ(refused.value("result", true), false);
        EXPECT_NE(refused.value("errorMessage", std::string()).find(c.says), std::string::npos)
            << refused.dump();
    }
    EXPECT_FALSE(QFileInfo::exists(documents + QStringLiteral("/bad.pdf")));
}

TEST_F(DesktopTest, WindowPrintOpensThePrintDialogWhichCanBeCancelled) {
    PagePrinting* printing = desktop->Printing();
    ASSERT_NE(printing, nullptr);
    QSignalSpy printed(printing, &PagePrinting::Printed);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QSignalSpy opened(printing, &PagePrinting::DialogOpened);
        PageValue(page, QStringLiteral("(window.print(), true)"));
        ASSERT_TRUE(WaitFor([&] { return printing->Dialog() && printing->Dialog()->isVisible(); }, 20000));
        EXPECT_EQ(opened.size(), 1);
        EXPECT_EQ(printing->Dialog()->parentWidget(), view.get());
        // The page goes on meanwhile: the dialog turns no event loop inside the engine's call.
        EXPECT_EQ(PageValue(page, QStringLiteral("1 + 1")), 2);
        printing->Dialog()->reject();
        ASSERT_TRUE(WaitFor([&] { return printing->Dialog() == nullptr; }, 10000));
    }
    EXPECT_TRUE(printed.isEmpty());
}

TEST_F(DesktopTest, TheClipboardServesTheChildsOwnFramesAndNoFrameOfAnotherOrigin) {
    ASSERT_TRUE(desktop->Clipboard() && desktop->Clipboard()->Allowed());
    view->activateWindow();
    view->Viewer()->setFocus();
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));

    EXPECT_EQ(PageValue(page, QStringLiteral(
                                  "navigator.clipboard.writeText('from the page').then(() => 'written')")),
              "written");
    ASSERT_TRUE(WaitFor([&] { return clipboard->text() == QStringLiteral("from the page"); }, 10000))
        << clipboard->text().toStdString();
    const std::string desktopText = "from the desktop";
    clipboard->setText(QString::fromStdString(desktopText));
    EXPECT_EQ(PageValue(page, QStringLiteral("navigator.clipboard.readText()")), desktopText);

    // A frame of the site's own origin, and the blank frames it makes, read it every way.
    const QUrl site = view->Viewer()->url();
    const Json own = frameTries(site.resolved(QUrl(QStringLiteral("/desktop_frame.html"))));
    EXPECT_EQ(own.value("origin", std::string()), SiteOrigin(site).toStdString());
    EXPECT_EQ(own["read"].value("value", std::string()), desktopText) << own.dump();
    for (const char* way : {"own", "blankPaste", "writtenPaste", "realmPaste"}) {
        SCOPED_TRACE(way);
        EXPECT_EQ(own[way].value("value", std::string()), desktopText) << own.dump();
    }
    EXPECT_EQ(own["blankRead"].value("value", std::string()), desktopText) << own.dump();
    EXPECT_EQ(own["write"].value("ok", false), true) << own.dump();
    ASSERT_TRUE(WaitFor([&] { return clipboard->text() == QStringLiteral("written by a frame"); }, 10000))
        << clipboard->text().toStdString();
    ASSERT_TRUE(desktop->Clipboard()->Allowed());

    // A frame of another origin (a second server on the loopback address), the blank frames it
    // makes and the documents it writes into new frames: nothing reads or writes the clipboard.
    LoopbackServer other;
    const std::string framePage = ReadAll(QStringLiteral(FIXTURES_DIR "/desktop_frame.html")).toStdString();
    other.Http().Get("/desktop_frame.html",
                     [&framePage](const httplib::Request&, httplib::Response& response) {
                         response.set_content(framePage, "text/html");
                     });
    ASSERT_TRUE(other.Start());
    clipboard->setText(QString::fromStdString(desktopText));
    const Json foreign = frameTries(QUrl(other.Url(QStringLiteral("/desktop_frame.html"))));
    EXPECT_EQ(foreign.value("origin", std::string()), other.Url().toStdString());
    for (const char* way : {"read", "blankRead", "write"}) {
        SCOPED_TRACE(way);
        EXPECT_EQ(foreign[way].value("ok", true), false) << foreign.dump();
    }
    for (const char* way : {"own", "blankPaste", "writtenPaste", "realmPaste"}) {
        SCOPED_TRACE(way);
        EXPECT_EQ(foreign[way].value("command", true), false) << foreign.dump();
        EXPECT_EQ(foreign[way].value("value", std::string("?")), "") << foreign.dump();
        EXPECT_EQ(foreign[way].value("event", std::string()), "") << foreign.dump();
    }
    // The refusals are not for want of focus: the blank frame had it when it asked.
    EXPECT_EQ(foreign["blankPaste"].value("focused", false), true) << foreign.dump();
    EXPECT_EQ(foreign.value("copyCommand", true), false) << foreign.dump();
    EXPECT_EQ(clipboard->text().toStdString(), desktopText);

    // The engine's switches hold for the whole page: while that frame is in it, the page's own
    // scripts do without them too, until the page's next document.
    EXPECT_FALSE(desktop->Clipboard()->Allowed());
    const Json refused =
        PageEvaluate(page, QStringLiteral("(window.focus(), navigator.clipboard.readText())"));
    EXPECT_EQ(refused.value("error", std::string()), "Read permission denied.") << refused.dump();
    page->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(WaitFor([&] { return desktop->Clipboard()->Allowed(); }, 20000));
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    EXPECT_EQ(PageValue(page, QStringLiteral("(window.focus(), navigator.clipboard.readText())")),
              desktopText);
}

TEST_F(DesktopTest, DroppedFilesReachThePageWithTheirPathsAfterItsOwnDrop) {
    const QString first = env.WriteFile(QStringLiteral("drop/notes one.txt"), "one");
    const QString second = env.WriteFile(QStringLiteral("drop/picture.png"), "two");
    // The page's own drop handling: it sees the files, as File objects without paths.
    PageValue(page, QStringLiteral(R"((() => {
        window.webDrops = [];
        document.addEventListener('dragover', (e) => e.preventDefault());
        document.addEventListener('drop', (e) => { e.preventDefault();
            webDrops.push([...e.dataTransfer.files].map((f) => f.name)); });
        return true; })())"));

    // The drop arrives as a file manager's does: at the window, which hands it to the widget
    // under the pointer (the engine's surface).
    QWindow* window = view->windowHandle();
    ASSERT_NE(window, nullptr);
    const QPoint at = view->Viewer()->mapTo(view.get(), view->Viewer()->rect().center());
    const auto dropAt = [&](const QMimeData& data) {
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
    };
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(second),
                   QUrl(QStringLiteral("https://example.com/x"))});
    dropAt(files);

    ASSERT_TRUE(WaitFor([&] { return messages(QStringLiteral("filesDropped")).size() == 1; }, 20000));
    EXPECT_EQ(messages(QStringLiteral("filesDropped"))[0],
              (Json{{"paths", {first.toStdString(), second.toStdString()}}}));
    EXPECT_EQ(PageValue(page, QStringLiteral("webDrops")),
              Json::parse(R"([["notes one.txt", "picture.png"]])"));
    // The demo page lists the paths in its Desktop card.
    EXPECT_EQ(
        PageValue(page,
                  QStringLiteral(
                      "[...document.querySelectorAll('#droppedItems li.path')].map((li) => li.textContent)")),
        (Json{first.toStdString(), second.toStdString()}));

    // A drop without local files brings no message.
    QMimeData text;
    text.setText(QStringLiteral("just text"));
    dropAt(text);
    ASSERT_TRUE(WaitFor([&] { return PageValue(page, QStringLiteral("webDrops.length")) == 2; }, 20000));
    EXPECT_EQ(messages(QStringLiteral("filesDropped")).size(), 1u);
}

TEST_F(DesktopTest, StartAtLoginIsSwitchedFromThePage) {
    const QString entry = env.Root() + QStringLiteral("/home/.config/autostart/") + DemoBundleIdentifier +
                          QStringLiteral(".desktop");
    // The demo page's box: read once the page is connected, and it sets.
    ASSERT_TRUE(WaitFor(
        [&] {
            return PageValue(page, QStringLiteral("document.getElementById('desktopResult').textContent")) ==
                   "Does not start at login";
        },
        20000));
    PageValue(page, QStringLiteral("(document.getElementById('startAtLogin').click(), true)"));
    ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(entry); }, 20000));
    ASSERT_TRUE(WaitFor(
        [&] {
            return PageValue(page, QStringLiteral("document.getElementById('desktopResult').textContent")) ==
                   "Starts at login";
        },
        20000));
    PageValue(page, QStringLiteral("(document.getElementById('startAtLogin').click(), true)"));
    ASSERT_TRUE(WaitFor([&] { return !QFileInfo::exists(entry); }, 20000));

    EXPECT_EQ(call(QStringLiteral("internal_startAtLogin"), QStringLiteral("{}")),
              Json::parse(R"({"result": true, "enabled": false})"));
    EXPECT_EQ(call(QStringLiteral("internal_startAtLogin"), QStringLiteral("{enabled: true}")),
              Json::parse(R"({"result": true, "enabled": true})"));
    // This very program, without the options of this start (the window's project allows none).
    const QStringList lines = QString::fromUtf8(ReadAll(entry)).split(QLatin1Char('\n'));
    const QStringList exec = lines.filter(QRegularExpression(QStringLiteral("^Exec=")));
    ASSERT_EQ(exec.size(), 1) << lines.join('|').toStdString();
    EXPECT_EQ(exec.first(), QStringLiteral("Exec=") +
                                Platform::DesktopExecValue(QCoreApplication::applicationFilePath(), {}));
    EXPECT_EQ(call(QStringLiteral("internal_startAtLogin"), QStringLiteral("{}")),
              Json::parse(R"({"result": true, "enabled": true})"));

    EXPECT_EQ(call(QStringLiteral("internal_startAtLogin"), QStringLiteral("{enabled: false}")),
              Json::parse(R"({"result": true, "enabled": false})"));
    EXPECT_FALSE(QFileInfo::exists(entry));

    // A failure is answered with what holds and why.
    ASSERT_TRUE(QDir(QFileInfo(entry).path()).removeRecursively());
    env.WriteFile(QStringLiteral("home/.config/autostart"), "not a folder");
    const Json failed = call(QStringLiteral("internal_startAtLogin"), QStringLiteral("{enabled: true}"));
    EXPECT_EQ(failed.value("result", true), false);
    EXPECT_EQ(failed.value("enabled", true), false);
    EXPECT_EQ(failed.value("errorNumber", 0), EEXIST) << failed.dump();
}

} // namespace
