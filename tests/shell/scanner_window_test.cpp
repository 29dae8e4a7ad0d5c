// The scanning window driven as a user would: cameras through a stand-in, pictures through the
// file dialog seam, and every way of leaving it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "barcode_pictures.h"
#include "files/file_dialog.h"
#include "shell/scanner.h"
#include "shell/scanner_window.h"
#include "support/event_seen.h"
#include "support/temp_environment.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString Code = QStringLiteral("TB-SCAN-0042");

// The outcomes a window reported, in order.
struct Outcomes {
    // Each signal is recorded as text, so a test compares the full ordered list. For example,
    // {"completed TB-SCAN-0042"} is a single completion, and a duplicate report would show up as a
    // second entry.
    explicit Outcomes(windowScanner& window) {
        QObject::connect(&window, &windowScanner::Completed,
                         [this](const QString& text) { Seen << "completed " + text; });
        QObject::connect(&window, &windowScanner::Cancelled, [this] { Seen << QStringLiteral("cancelled"); });
        QObject::connect(&window, &windowScanner::Failed, [this] { Seen << QStringLiteral("failed"); });
    }
    QStringList Seen;
};

// An empty 640x480 ground with no picture placed on it. Its frames hold no code.
QImage blankScene() {
    return OnGround(QImage(), QSize(640, 480), QPoint());
}

QImage codeScene() {
    return OnGround(QrPicture(Code, 5), QSize(640, 480), QPoint(180, 80));
}

class ScannerWindowTest : public ::testing::Test {
protected:
    // `Started` is reset so each test counts only its own camera starts. `Alive` is not reset:
    // `TearDown` instead waits up to 5 s for it to reach zero, so no camera outlives its test.
    void SetUp() override { FakeCamera::Started = 0; }
    void TearDown() override {
        EXPECT_TRUE(QTest::qWaitFor([] { return FakeCamera::Alive == 0; }, 5000));
    }

    // Finds a child by object name. A missing child is reported with that name.
    template <typename T> T* child(windowScanner& window, const char* name) {
        auto* found = window.findChild<T*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QString status(windowScanner& window) { return child<QLabel>(window, "labelStatus")->text(); }
    QString previewMessage(windowScanner& window) {
        return child<ScannerPreview>(window, "canvasPreview")->Message();
    }

    TempEnvironment env;
};

TEST_F(ScannerWindowTest, WithoutACameraItSaysSoAndOffersPicturesAndTheScreen) {
    FrameSources::Override none([] { return std::vector<FrameSourceChoice>{}; });
    windowScanner window(nullptr);
    window.show();
    EXPECT_EQ(previewMessage(window), QStringLiteral("No camera was found."));
    EXPECT_TRUE(status(window).contains(QStringLiteral("Open a picture")));
    EXPECT_FALSE(child<QComboBox>(window, "popupCamera")->isVisible());
    // With no camera, each of the three ways out must be both visible and usable.
    for (const char* name : {"buttonOpenImage", "buttonScanScreen", "buttonCancel"}) {
        EXPECT_TRUE(child<QPushButton>(window, name)->isVisible()) << name;
        EXPECT_TRUE(child<QPushButton>(window, name)->isEnabled()) << name;
    }
    EXPECT_EQ(child<QPushButton>(window, "buttonOpenImage")->text(), QStringLiteral("Open image…"));
    EXPECT_EQ(child<QPushButton>(window, "buttonScanScreen")->text(), QStringLiteral("Scan screen"));
}

TEST_F(ScannerWindowTest, CancelEscapeAndClosingEachCancelOnce) {
    FrameSources::Override cameras(
        [] { return std::vector{FakeCameraChoice(QStringLiteral("Desk"), {blankScene()})}; });
    const std::vector<std::pair<const char*, std::function<void(windowScanner&)>>> ways = {
        {"Cancel",
         [](windowScanner& w) { w.findChild<QPushButton*>(QStringLiteral("buttonCancel"))->click(); }},
        {"Escape", [](windowScanner& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
        {"close", [](windowScanner& w) { w.close(); }},
    };
    // A new window for each way, so exactly one "cancelled" is expected from each.
    for (const auto& [way, leave] : ways) {
        windowScanner window(nullptr);
        Outcomes outcomes(window);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << way;
        leave(window);
        EXPECT_EQ(outcomes.Seen, QStringList{QStringLiteral("cancelled")}) << way;
        EXPECT_FALSE(window.isVisible()) << way;
        // Nothing further once it has ended: the camera has been let go.
        window.close();
        EXPECT_TRUE(QTest::qWaitFor([] { return FakeCamera::Alive == 0; }, 5000)) << way;
        // Handling the queued events lets any late signal arrive before the count is checked.
        ASSERT_TRUE(PostedEventsHandled()) << way;
        EXPECT_EQ(outcomes.Seen.size(), 1) << way;
    }
}

TEST_F(ScannerWindowTest, TheFirstCodeTheCameraSeesCompletesTheScan) {
    // Frames without a code first, then the code for as long as the camera runs: it is read
    // many times, but only the first reading counts.
    FrameSources::Override cameras([] {
        // The fake camera gets two blank scenes, then the code scene.
        return std::vector{
            FakeCameraChoice(QStringLiteral("Desk"), {blankScene(), blankScene(), codeScene()})};
    });
    windowScanner window(nullptr);
    Outcomes outcomes(window);
    window.show();
    EXPECT_FALSE(child<QComboBox>(window, "popupCamera")->isVisible());
    // An empty preview message means the camera started without error.
    EXPECT_TRUE(previewMessage(window).isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.Seen.isEmpty(); }, 10000));
    EXPECT_EQ(outcomes.Seen, QStringList{"completed " + Code});
    EXPECT_FALSE(window.isVisible());
    // Once the camera is let go no frame comes any more; what was on its way has been handled.
    EXPECT_TRUE(QTest::qWaitFor([] { return FakeCamera::Alive == 0; }, 5000));
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_EQ(outcomes.Seen.size(), 1);
}

TEST_F(ScannerWindowTest, TheChooserSwitchesCamerasAndLetsTheFirstGo) {
    FrameSources::Override cameras([] {
        return std::vector{FakeCameraChoice(QStringLiteral("Front"), {blankScene()}),
                           FakeCameraChoice(QStringLiteral("Back"), {codeScene()})};
    });
    windowScanner window(nullptr);
    Outcomes outcomes(window);
    window.show();
    auto* chooser = child<QComboBox>(window, "popupCamera");
    ASSERT_TRUE(chooser->isVisible());
    ASSERT_EQ(chooser->count(), 2);
    EXPECT_EQ(chooser->itemText(0), QStringLiteral("Front"));
    EXPECT_EQ(chooser->currentIndex(), 0);
    // Only the first camera is running before the switch.
    EXPECT_EQ(FakeCamera::Alive, 1);

    chooser->setCurrentIndex(1);
    // After the switch `Started` is 2, checked straight after `setCurrentIndex`, with no waiting
    // in between.
    EXPECT_EQ(FakeCamera::Started, 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.Seen.isEmpty(); }, 10000));
    EXPECT_EQ(outcomes.Seen, QStringList{"completed " + Code});
}

TEST_F(ScannerWindowTest, AFailingCameraIsReportedAndPicturesStillWork) {
    FrameSources::Override cameras([] {
        return std::vector{
            FakeCameraChoice(QStringLiteral("Desk"), {}, QStringLiteral("Device or resource busy"))};
    });
    const QString picture = env.Path(QStringLiteral("code.png"));
    ASSERT_TRUE(QrPicture(Code).save(picture));
    // The file dialog is never shown: the override answers with the saved picture's path.
    FileDialog::PresenterOverride dialog([&](const FileDialog&) { return QStringList{picture}; });

    windowScanner window(nullptr);
    Outcomes outcomes(window);
    window.show();
    // The preview message starts with the general sentence and also carries the camera's own error
    // text.
    EXPECT_TRUE(previewMessage(window).startsWith(QStringLiteral("The camera could not be started.")));
    EXPECT_TRUE(previewMessage(window).contains(QStringLiteral("Device or resource busy")));
    EXPECT_TRUE(status(window).contains(QStringLiteral("Open a picture")));
    child<QPushButton>(window, "buttonOpenImage")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.Seen.isEmpty(); }, 10000));
    EXPECT_EQ(outcomes.Seen, QStringList{"completed " + Code});
}

TEST_F(ScannerWindowTest, OpenImageReadsThePictureChosenInTheFileDialog) {
    FrameSources::Override none([] { return std::vector<FrameSourceChoice>{}; });
    const QString withCode = env.Path(QStringLiteral("code.png"));
    ASSERT_TRUE(Rotated(QrPicture(Code), 20).save(withCode));
    const QString withoutCode = env.Path(QStringLiteral("white.png"));
    QImage white(300, 300, QImage::Format_RGB32);
    white.fill(Qt::white);
    ASSERT_TRUE(white.save(withoutCode));
    const QString notAPicture = env.WriteFile(QStringLiteral("notes.png"), "not a picture");

    const std::vector<std::pair<QStringList, QStringList>> cases = {
        {{withCode}, {"completed " + Code}},
        {{withoutCode}, {QStringLiteral("failed")}},
        {{notAPicture}, {QStringLiteral("failed")}},
    };
    for (const auto& [chosen, expected] : cases) {
        // Each dialog passed to the presenter is kept, so its mode, selection rule and filter can
        // be checked after the click.
        std::vector<FileDialog> asked;
        FileDialog::PresenterOverride dialog([&](const FileDialog& d) {
            asked.push_back(d);
            return chosen;
        });
        windowScanner window(nullptr);
        Outcomes outcomes(window);
        window.show();
        child<QPushButton>(window, "buttonOpenImage")->click();
        // One click asks exactly one dialog.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].Mode, FileDialog::OpenFiles);
        EXPECT_FALSE(asked[0].AllowMultipleSelections);
        EXPECT_TRUE(asked[0].Filter.contains(QStringLiteral("*.png")));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !outcomes.Seen.isEmpty(); }, 10000))
            << chosen[0].toStdString();
        EXPECT_EQ(outcomes.Seen, expected) << chosen[0].toStdString();
        EXPECT_FALSE(window.isVisible());
    }

    // A dialog left without a choice leaves the scan open.
    FileDialog::PresenterOverride dialog([](const FileDialog&) { return QStringList{}; });
    windowScanner window(nullptr);
    Outcomes outcomes(window);
    window.show();
    child<QPushButton>(window, "buttonOpenImage")->click();
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_TRUE(outcomes.Seen.isEmpty());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(child<QPushButton>(window, "buttonOpenImage")->isEnabled());
}

TEST_F(ScannerWindowTest, AScannerKeepsOneWindowAtATime) {
    FrameSources::Override none([] { return std::vector<FrameSourceChoice>{}; });
    QWidget owner;
    // `owner` becomes the scanning window's parent, as the check below confirms.
    Scanner scanner(&owner);
    QSignalSpy cancelled(&scanner, &Scanner::ScanCancelled);
    scanner.Start();
    QPointer<windowScanner> first = scanner.ScanningWindow();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->parentWidget(), &owner);
    first->showMinimized();
    // A second `Start` while a scan is open reuses the same window and brings it back from
    // minimised instead of making a new one.
    scanner.Start();
    EXPECT_EQ(scanner.ScanningWindow(), first);
    EXPECT_FALSE(first->isMinimized());
    EXPECT_TRUE(first->isVisible());

    QTest::keyClick(first, Qt::Key_Escape);
    // Escape reports `ScanCancelled` straight away, and the scanner forgets the window at once.
    EXPECT_EQ(cancelled.count(), 1);
    EXPECT_EQ(scanner.ScanningWindow(), nullptr);
    // The `QPointer` turns null once the window has been destroyed, which must happen within 5 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 5000));

    // Once ended, a new scan gets a new window; abandoning it reports nothing.
    scanner.Start();
    ASSERT_NE(scanner.ScanningWindow(), nullptr);
    QPointer<windowScanner> second = scanner.ScanningWindow();
    // `Abandon` hides the window and destroys it without a new `ScanCancelled`, so the count stays
    // at 1.
    scanner.Abandon();
    EXPECT_FALSE(second->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, 5000));
    EXPECT_EQ(cancelled.count(), 1);
}

} // namespace
