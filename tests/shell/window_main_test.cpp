// The demo's main window in remote mode against a loopback page server: no child is started,
// so the real load sequence, viewer and heartbeat run without one.
#include <gtest/gtest.h>

#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include "barcode_pictures.h"
#include "box_answer.h"
#include "files/file_dialog.h"
#include "page_server.h"
#include "shell/scanner.h"
#include "shell/scanner_window.h"
#include "shell/window_main.h"
#include "support/event_seen.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// One snapshot per load status change, taken after the base handler has updated the splash, so it
// shows what the user would see at that state.
struct SplashSeen {
    qint64 State;
    // The splash's status text at that moment; the Complete state keeps the previous state's text.
    QString Status;
    // The splash's status value, which the tests expect to read -1.0 for every record that carries
    // no value, even after Opening set 40.
    double Value;
    bool SplashVisible;
};

// The demo window with its handlers reachable and the browser replaced by a list.
class TestWindow : public windowMain {
public:
    // The address is only stored here; Opening puts it into the project, so the window loads the
    // test's page server instead of its configured address.
    explicit TestWindow(QString url) : mURL(std::move(url)) {}

    using TessavinBundle::View::Viewer;
    using windowMain::CancelClosing;
    using windowMain::HashtagChanged;
    using windowMain::HeartbeatFailed;
    using windowMain::installTrayItem;
    using windowMain::LinkPressed;
    using windowMain::MessageReceived;
    using windowMain::Ready;
    using windowMain::scanner;
    using windowMain::splashScreen;
    using windowMain::trayItem;

    // Appended by LoadStatusChanged, one entry per state the window reports; remote mode gives
    // three.
    std::vector<SplashSeen> Seen;
    // Every address the window tried to hand to the browser, in order; nothing is really opened.
    std::vector<QUrl> Opened;
    // What OpenInBrowser answers; false makes the window report a browser that could not be
    // started.
    bool BrowserStarts = true;
    // Messages for the page, as name and data text.
    std::vector<std::pair<QString, std::string>> Sent;
    // Counts calls to Resized, so a test can wait for the settled resize that follows a run of
    // immediate ones.
    int ResizedCount = 0;

    void SendMessage(const QString& name, const Json& data) override { Sent.emplace_back(name, data.dump()); }
    // The base runs first, so the logo is already placed when the count goes up and a test waiting
    // on the count sees the final geometry.
    void Resized() override {
        windowMain::Resized();
        ++ResizedCount;
    }

protected:
    // The address is set after the base Opening, so it replaces whatever the base put into
    // ApplicationURL.
    void Opening() override {
        windowMain::Opening();
        // The status value is set after the base has shown the splash, so the first record without
        // a value must visibly clear it.
        Project().ApplicationURL = mURL;
        // A value left from before must be hidden by the first record without one.
        splashScreen->SetStatusValue(40);
    }
    // Recording after the base handler captures the splash as that handler left it.
    void LoadStatusChanged() override {
        windowMain::LoadStatusChanged();
        Seen.push_back(
            {LoadingState(), splashScreen->Status(), splashScreen->StatusValue(), splashScreen->isVisible()});
    }
    bool OpenInBrowser(const QUrl& url) override {
        Opened.push_back(url);
        return BrowserStarts;
    }

private:
    QString mURL;
};

// Any error the application shows during a test fails it in TearDown, and the list is emptied
// first so earlier tests cannot leak into it.
class WindowMainTest : public ::testing::Test {
protected:
    void SetUp() override { TestApplication::Instance()->ShownErrors.clear(); }
    void TearDown() override { EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList()); }

    // A window whose load sequence has finished (viewer built, page requested).
    std::unique_ptr<TestWindow> loadedWindow() {
        // A timeout is reported with EXPECT, so the window is still returned and the test's own
        // checks can show what state it reached.
        auto window = std::make_unique<TestWindow>(server.URL());
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->LoadingState() == View::Complete; }, 20000));
        return window;
    }

    // Answers every dialog with answer and keeps what was asked.
    MessageDialog::PresenterOverride answering(int answer) {
        // Every dialog shown while the returned override is held is recorded in Asked and answered
        // with the given button; tests bound it with a block so a later override can answer
        // differently.
        return MessageDialog::PresenterOverride([this, answer](const MessageDialog& dialog) {
            Asked.push_back(dialog);
            return answer;
        });
    }

    TempEnvironment env;
    PageServer server;
    // Shared by all overrides in a test; tests clear it or compare its size before and after to
    // count new questions.
    std::vector<MessageDialog> Asked;
};

TEST_F(WindowMainTest, OpeningShowsTheSplashAndTheLoadStatesDriveIt) {
    auto window = loadedWindow();
    EXPECT_EQ(window->Project().BundleID, QStringLiteral("com.tessavinbundle.demo"));
    EXPECT_EQ(window->Project().ExecutableName, QStringLiteral("tessavinbundleweb"));
    EXPECT_TRUE(window->Project().UpdateURL.endsWith(QStringLiteral("/bundle/version.json")));
    EXPECT_TRUE(window->Project().RememberPosition);
    EXPECT_TRUE(window->Project().RememberSize);

    // Remote mode reports 0, 4 and 5; Complete leaves the last text, and records without a
    // value hide the bar that Opening had filled.
    ASSERT_EQ(window->Seen.size(), 3u);
    // Complete brings no text of its own, so its record keeps "Building view...".
    const std::vector<std::pair<qint64, QString>> expected = {
        {View::LoadingVersionData, QStringLiteral("Loading current version data...")},
        {View::BuildingView, QStringLiteral("Building view...")},
        {View::Complete, QStringLiteral("Building view...")},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(window->Seen[i].State, expected[i].first);
        EXPECT_EQ(window->Seen[i].Status, expected[i].second);
        // All three records read -1.0, although Opening filled the bar with 40: a record without a
        // value hides the bar.
        EXPECT_EQ(window->Seen[i].Value, -1.0);
    }
    EXPECT_TRUE(window->Seen.front().SplashVisible);
    // The bar Opening filled is hidden once the records without a value have been shown.
    EXPECT_TRUE(window->splashScreen->findChild<QProgressBar*>(QStringLiteral("progress"))->isHidden());
}

TEST_F(WindowMainTest, ViewerSitsUnderTheHeaderAndTheLogoCentresWhenResized) {
    // The page server withholds its page, so the page neither arrives nor closes the splash while
    // the layout is checked.
    server.Hold();
    auto window = loadedWindow();
    auto* header = window->findChild<QWidget*>(QStringLiteral("rectHeader"));
    auto* logo = window->findChild<QWidget*>(QStringLiteral("canvasLogo"));
    ASSERT_TRUE(header && logo);
    ASSERT_NE(window->Viewer(), nullptr);
    // The window's starting size: the header takes the first 81 pixels and the viewer the
    // remaining 794.
    EXPECT_EQ(window->size(), QSize(900, 875));
    EXPECT_EQ(header->geometry(), QRect(0, 0, 900, 81));
    EXPECT_EQ(header->palette().color(QPalette::Window), QColor(0x00, 0x7C, 0xFB));
    // Before the first resize the logo keeps its design place.
    EXPECT_EQ(logo->geometry(), QRect(94, 0, 413, 80));
    EXPECT_EQ(window->Viewer()->geometry(), QRect(0, 81, 900, 875 - 81));

    window->show();
    // Each left edge is (width - 413) / 2 truncated: 1200 gives 787 / 2 = 393.5, so 393; 700 gives
    // 143; 900 gives 243.
    for (const auto& [width, left] : std::vector<std::pair<int, int>>{{1200, 393}, {700, 143}, {900, 243}}) {
        window->resize(width, 600);
        // Resizing follows at once.
        EXPECT_EQ(header->geometry(), QRect(0, 0, width, 81));
        EXPECT_EQ(logo->geometry(), QRect(left, 0, 413, 80)) << width;
        EXPECT_EQ(window->Viewer()->geometry(), QRect(0, 81, width, 600 - 81)) << width;
    }
    // (700 - 413) / 2 = 143.5: truncated, and Resized once the size settles agrees.
    const int settled = window->ResizedCount;
    window->resize(700, 600);
    // Waits for a Resized call later than the ones already counted, so the check below sees the
    // settled placement.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->ResizedCount > settled; }, 10000));
    EXPECT_EQ(logo->x(), 143);
}

TEST_F(WindowMainTest, ReadyClosesTheSplashAndTheFirstDocumentRaisesIt) {
    // The server is held, so no document arrives and the splash stays up until Ready is called by
    // hand.
    server.Hold();
    auto window = loadedWindow();
    ASSERT_TRUE(window->splashScreen->isVisible());
    window->Ready();
    EXPECT_FALSE(window->splashScreen->isVisible());
    // A second Ready on a closed splash must neither fail nor show an error; TearDown checks the
    // errors.
    window->Ready(); // already closed: nothing to do

    // A second window against the still-held server: its splash stays visible until Release lets
    // the first document arrive, which closes the splash and shows the window.
    auto second = std::make_unique<TestWindow>(server.URL());
    ASSERT_TRUE(QTest::qWaitFor([&] { return second->LoadingState() == View::Complete; }, 20000));
    EXPECT_TRUE(second->splashScreen->isVisible());
    server.Release();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return !second->splashScreen->isVisible() && second->isVisible(); }, 20000));
}

TEST_F(WindowMainTest, ClosingAsksOnlyWhileTheWindowIsMarkedModified) {
    auto window = loadedWindow();
    {
        auto presenter = answering(MessageDialog::CancelPressed);
        // Unmodified, CancelClosing answers false without asking, so Asked stays empty.
        EXPECT_FALSE(window->CancelClosing(false));
        EXPECT_TRUE(Asked.empty());

        window->SetModified(true);
        EXPECT_TRUE(window->IsModified());
        // Modified, the question is asked, and the Cancel answer makes CancelClosing return true.
        EXPECT_TRUE(window->CancelClosing(false));
        ASSERT_EQ(Asked.size(), 1u);
        const MessageDialog& asked = Asked.front();
        EXPECT_EQ(asked.Message,
                  QStringLiteral("You have unsaved changes. Do you wish to close the application?"));
        EXPECT_TRUE(asked.ActionButton.Visible);
        EXPECT_EQ(asked.ActionButton.Caption, QStringLiteral("OK"));
        EXPECT_TRUE(asked.CancelButton.Visible);
        EXPECT_EQ(asked.CancelButton.Caption, QStringLiteral("Cancel"));
        EXPECT_FALSE(asked.AlternateButton.Visible);
        // This question has no parent window.
        EXPECT_EQ(asked.Parent, nullptr);

        // Through a real close: the cancel button keeps the window open.
        EXPECT_FALSE(window->close());
        EXPECT_EQ(Asked.size(), 2u);
        EXPECT_NE(window->Viewer(), nullptr);
    }
    auto presenter = answering(MessageDialog::ActionPressed);
    // Answered with OK, CancelClosing returns false; Asked's size is taken only after this call,
    // so any question asked here is left out of the count below.
    EXPECT_FALSE(window->CancelClosing(true));
    window->SetModified(false);
    const size_t askedBefore = Asked.size();
    // A scan still open closes with the window, and nobody is told about it.
    FrameSources::Override noCamera([] { return std::vector<FrameSourceChoice>{}; });
    window->MessageReceived(QStringLiteral("barcode"), Json::object());
    QPointer<windowScanner> scanning = window->scanner->ScanningWindow();
    ASSERT_TRUE(scanning && scanning->isVisible());
    // Closing ends the application's event loop, so it runs inside one, as it would for real.
    bool closed = false;
    // close runs from a zero-delay timer inside exec, because closing ends the event loop; the
    // guard's exit code 99 tells a timeout apart from the expected 0.
    QTimer::singleShot(0, window.get(), [&] { closed = window->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Asked.size(), askedBefore);
    EXPECT_EQ(window->Viewer(), nullptr);
    // QPointer is null if the scan window was deleted; either deleted or hidden passes.
    EXPECT_TRUE(!scanning || !scanning->isVisible());
    EXPECT_EQ(window->scanner->ScanningWindow(), nullptr);
    // The scan closed with the window, so no barcode result may have been sent to the page.
    for (const auto& [name, data] : window->Sent)
        EXPECT_NE(name, QStringLiteral("barcode")) << data;
}

TEST_F(WindowMainTest, HeartbeatFailureWaitsWithoutHeartbeatOrQuits) {
    // Action stands for "Wait" and keeps the window running with the heartbeat off; Cancel stands
    // for "Quit" and returns false with the heartbeat still on.
    for (const auto& [answer, keepRunning] : std::vector<std::pair<int, bool>>{
             {MessageDialog::ActionPressed, true}, {MessageDialog::CancelPressed, false}}) {
        auto window = loadedWindow();
        ASSERT_TRUE(window->HeartbeatEnabled());
        Asked.clear();
        auto presenter = answering(answer);
        EXPECT_EQ(window->HeartbeatFailed(12), keepRunning);
        // Only "Wait" turns the heartbeat off: "Quit" leaves the rest to the bundle.
        EXPECT_EQ(window->HeartbeatEnabled(), !keepRunning);

        ASSERT_EQ(Asked.size(), 1u);
        EXPECT_EQ(Asked[0].Message,
                  QStringLiteral("Child application connection lost.\nWhat would you like to do?"));
        EXPECT_EQ(Asked[0].ActionButton.Caption, QStringLiteral("Wait"));
        EXPECT_EQ(Asked[0].CancelButton.Caption, QStringLiteral("Quit"));
        EXPECT_TRUE(Asked[0].CancelButton.Visible);
        // Unlike the closing question, this one is parented to the window.
        EXPECT_EQ(Asked[0].Parent, window.get());
    }
}

TEST_F(WindowMainTest, HeartbeatQuestionIsARealBoxModalToTheWindow) {
    for (const auto& [caption, keepRunning] : std::vector<std::pair<QString, bool>>{
             {QStringLiteral("Wait"), true}, {QStringLiteral("Quit"), false}}) {
        auto window = loadedWindow();
        window->show();
        // Unlike the test above, a real QMessageBox is shown; the handler checks its text, its
        // buttons (Quit before Wait), that it is window modal to the window, and then clicks the
        // caption.
        BoxAnswer answer([&window, caption = caption](QMessageBox& box) {
            EXPECT_EQ(box.text(),
                      QStringLiteral("Child application connection lost.\nWhat would you like to do?"));
            EXPECT_EQ(ButtonTexts(box), (QStringList{QStringLiteral("Quit"), QStringLiteral("Wait")}));
            EXPECT_EQ(box.windowModality(), Qt::WindowModal);
            EXPECT_EQ(box.parentWidget(), window.get());
            Click(box, caption);
        });
        EXPECT_EQ(window->HeartbeatFailed(0), keepRunning) << caption.toStdString();
        EXPECT_TRUE(answer.Seen());
        EXPECT_EQ(window->HeartbeatEnabled(), !keepRunning);
    }
}

TEST_F(WindowMainTest, ExternalLinksOpenInTheBrowserOnlyWhenConfirmed) {
    auto window = loadedWindow();
    const QString url = QStringLiteral("https://example.org/page?q=1#top");
    {
        auto presenter = answering(MessageDialog::CancelPressed);
        // Cancel means the link is not opened, but the question is still recorded.
        window->LinkPressed(url);
        EXPECT_TRUE(window->Opened.empty());
        ASSERT_EQ(Asked.size(), 1u);
        EXPECT_EQ(Asked[0].Title, QStringLiteral("Navigate to Site"));
        // The full address, with its query and fragment, is shown between blank lines.
        EXPECT_EQ(Asked[0].Message, QStringLiteral("You have a pressed a link to the external web site:\n\n"
                                                   "https://example.org/page?q=1#top\n\n"
                                                   "Do you wish to view this page in your web browser?"));
        EXPECT_TRUE(Asked[0].ActionButton.Visible);
        EXPECT_TRUE(Asked[0].CancelButton.Visible);
        EXPECT_EQ(Asked[0].Parent, window.get());
    }
    Asked.clear();
    auto presenter = answering(MessageDialog::ActionPressed);
    window->LinkPressed(url);
    // Confirmed, the same address reaches OpenInBrowser exactly once.
    EXPECT_EQ(window->Opened, std::vector<QUrl>{QUrl(url)});
    EXPECT_EQ(Asked.size(), 1u);

    // A browser that cannot be started is reported, not passed over in silence.
    window->BrowserStarts = false;
    // BrowserStarts is false: the confirmation is Asked[1] and the failure report Asked[2], which
    // offers no Cancel.
    window->LinkPressed(QStringLiteral("http://example.net/"));
    ASSERT_EQ(Asked.size(), 3u);
    EXPECT_TRUE(Asked[2].Message.contains(QStringLiteral("http://example.net/")));
    EXPECT_FALSE(Asked[2].CancelButton.Visible);
}

TEST_F(WindowMainTest, LinksThatAreNotWebPagesAreNeverHandedToTheSystem) {
    auto window = loadedWindow();
    auto presenter = answering(MessageDialog::ActionPressed);
    // A file path, a script, a network share and an http address without a host are all refused,
    // even with OK as the answer: one dialog naming the address, not the navigate question, and
    // nothing opened.
    for (const QString& url : {QStringLiteral("file:///usr/bin/xterm"), QStringLiteral("javascript:alert(1)"),
                               QStringLiteral("smb://server/share"), QStringLiteral("http:no-host")}) {
        Asked.clear();
        window->LinkPressed(url);
        EXPECT_TRUE(window->Opened.empty()) << url.toStdString();
        ASSERT_EQ(Asked.size(), 1u);
        EXPECT_NE(Asked[0].Title, QStringLiteral("Navigate to Site"));
        EXPECT_TRUE(Asked[0].Message.endsWith(url)) << Asked[0].Message.toStdString();
    }
}

TEST_F(WindowMainTest, HashtagChangeShowsAPlainMessage) {
    auto window = loadedWindow();
    auto presenter = answering(MessageDialog::ActionPressed);
    window->HashtagChanged(QStringLiteral("section-2"));
    ASSERT_EQ(Asked.size(), 1u);
    EXPECT_EQ(Asked[0].Message, QStringLiteral("Hashtag Changed: section-2"));
    // The hashtag message has no title, only one button and no parent.
    EXPECT_TRUE(Asked[0].Title.isEmpty());
    EXPECT_FALSE(Asked[0].CancelButton.Visible);
    EXPECT_FALSE(Asked[0].AlternateButton.Visible);
    EXPECT_EQ(Asked[0].Parent, nullptr);
}

TEST_F(WindowMainTest, BarcodeStartsAScanWhoseOutcomeGoesToThePage) {
    auto window = loadedWindow();
    // The expected body below escapes the quotes as \" and keeps the check mark as it is.
    const QString code = QStringLiteral("TB ✓ \"42\"");
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QString plainPicture = env.Path(QStringLiteral("white.png"));
    ASSERT_TRUE(white.save(plainPicture));
    FileDialog::PresenterOverride dialog([&](const FileDialog&) { return QStringList{plainPicture}; });

    const auto noCamera = [] { return std::vector<FrameSourceChoice>{}; };
    const auto cameraSeeingCode = [&] {
        return std::vector{FakeCameraChoice(QStringLiteral("Desk"), {QrPicture(code)})};
    };
    // The three names differ only in case and all start a scan; the page is always answered under
    // the lowercase name.
    const struct {
        QString name;
        FrameSources::Provider cameras;
        std::function<void(windowScanner&)> act;
        std::string body;
    } cases[] = {
        {QStringLiteral("barcode"), cameraSeeingCode, [](windowScanner&) {},
         R"({"result":true,"value":"TB ✓ \"42\""})"},
        {QStringLiteral("BarCode"), noCamera, [](windowScanner& w) { w.reject(); }, R"({"result":false})"},
        {QStringLiteral("BARCODE"), noCamera,
         [](windowScanner& w) { w.findChild<QPushButton*>(QStringLiteral("buttonOpenImage"))->click(); },
         R"({"result":false})"},
    };
    for (const auto& c : cases) {
        FrameSources::Override cameras(c.cameras);
        window->Sent.clear();
        window->MessageReceived(c.name, Json::object());
        windowScanner* scanning = window->scanner->ScanningWindow();
        ASSERT_NE(scanning, nullptr) << c.name.toStdString();
        EXPECT_TRUE(scanning->isVisible());
        c.act(*scanning);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Sent.empty(); }, 10000)) << c.name.toStdString();
        // Pending posted events are handled before counting, so a second, late message to the page
        // would still be caught.
        ASSERT_TRUE(PostedEventsHandled()) << c.name.toStdString();
        ASSERT_EQ(window->Sent.size(), 1u) << c.name.toStdString();
        EXPECT_EQ(window->Sent[0].first, QStringLiteral("barcode"));
        EXPECT_EQ(window->Sent[0].second, c.body) << c.name.toStdString();
        // Once the outcome is sent, the scanner no longer holds an open scan window.
        EXPECT_EQ(window->scanner->ScanningWindow(), nullptr);
    }
}

TEST_F(WindowMainTest, ASecondBarcodeWhileScanningBringsTheOpenScanForward) {
    auto window = loadedWindow();
    FrameSources::Override cameras([] { return std::vector<FrameSourceChoice>{}; });
    // Names that only resemble barcode, and the empty name, start no scan.
    for (const QString& name : {QStringLiteral("barcodes"), QStringLiteral("scan"), QString()})
        window->MessageReceived(name, Json::object());
    EXPECT_EQ(window->scanner->ScanningWindow(), nullptr);

    window->MessageReceived(QStringLiteral("barcode"), Json::object());
    QPointer<windowScanner> open = window->scanner->ScanningWindow();
    ASSERT_TRUE(open);
    open->showMinimized();
    // The data here is an array, not an object; the message still only brings the open, minimised
    // scan forward.
    window->MessageReceived(QStringLiteral("barcode"), Json::array());
    EXPECT_EQ(window->scanner->ScanningWindow(), open);
    EXPECT_FALSE(open->isMinimized());
    // No second scan window was created.
    EXPECT_EQ(window->findChildren<windowScanner*>().size(), 1);

    open->close();
    // Closing the scan sends the page a single false result.
    ASSERT_EQ(window->Sent.size(), 1u);
    EXPECT_EQ(window->Sent[0].second, R"({"result":false})");
}

TEST_F(WindowMainTest, ADesktopWithoutATrayGetsNoTrayItemAndTheDemoGoesOn) {
    auto window = loadedWindow();
    // The offscreen window system has no tray; the tray item's own tests run in a real one.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(window->trayItem, nullptr);
    window->installTrayItem();
    EXPECT_EQ(window->trayItem, nullptr);
    EXPECT_EQ(window->LoadingState(), View::Complete);
}

} // namespace
