// The tray item in a real system tray (trayer on the test's own X display), pressed with
// xdotool as a person would click it. The owner is the demo's main window in remote mode.
#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>
#include <QTimer>

#include "desktop_session.h"
#include "page_server.h"
#include "shell/tray_item_main.h"
#include "shell/window_main.h"
#include "support/event_seen.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "tray_owner.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class TrayItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DesktopSession::Problem().isEmpty())
            GTEST_SKIP() << DesktopSession::Problem().toStdString();
        TestApplication::Instance()->ShownErrors.clear();
        owner = std::make_unique<TrayOwner>(server.URL());
        ASSERT_TRUE(QTest::qWaitFor([&] { return owner->LoadingState() == View::Complete; }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return owner->isVisible(); }, 20000));
        owner->installTrayItem();
        ASSERT_NE(owner->trayItem, nullptr);
        item = owner->trayItem.get();
        // It starts at the origin and moves into the tray (top right) once the tray has embedded it.
        ASSERT_TRUE(QTest::qWaitFor([&] { return item->geometry().left() > 0; }, 10000));
    }
    void TearDown() override { EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList()); }

    QPoint itemCentre() const { return item->geometry().center(); }
    QMenu* waitForMenu() {
        QMenu* menu = nullptr;
        // A menu that does not show in time is returned as it is; the caller's checks fail.
        static_cast<void>(QTest::qWaitFor(
            [&] {
                menu = item->OpenMenu();
                return menu && menu->isVisible();
            },
            10000));
        return menu && menu->isVisible() ? menu : nullptr;
    }
    static QPoint actionCentre(QMenu* menu, const QString& text) {
        for (QAction* action : menu->actions()) {
            if (action->text() == text)
                return menu->mapToGlobal(menu->actionGeometry(action).center());
        }
        return {};
    }
    // Answers every question and keeps what was asked.
    MessageDialog::PresenterOverride answering(int answer) {
        return MessageDialog::PresenterOverride([this, answer](const MessageDialog& dialog) {
            Asked << dialog.Message;
            return answer;
        });
    }

    TempEnvironment env;
    PageServer server;
    std::unique_ptr<TrayOwner> owner;
    trayItemMain* item = nullptr;
    QStringList Asked;
};

TEST_F(TrayItemTest, TheItemSitsInTheTrayWithTheDemoIconAndTooltip) {
    EXPECT_TRUE(item->isVisible());
    EXPECT_EQ(item->toolTip(), QStringLiteral("TessavinBundle Demo"));
    EXPECT_FALSE(item->icon().isNull());
    // In the tray along the top right of the screen, not at the pointer or the origin.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_LT(item->geometry().top(), 60);
    EXPECT_GT(item->geometry().left(), screen.width() / 2);
}

TEST_F(TrayItemTest, LeftClickAndDoubleClickShowTheHiddenOwner) {
    for (const int clicks : {1, 2}) {
        owner->hide();
        ASSERT_FALSE(owner->isVisible());
        ASSERT_TRUE(ClickAt(itemCentre(), 1, clicks));
        EXPECT_TRUE(QTest::qWaitFor([&] { return owner->isVisible(); }, 10000)) << clicks;
        EXPECT_EQ(item->OpenMenu(), nullptr) << clicks;
    }
    // Minimised counts as out of sight as well.
    owner->showMinimized();
    item->Pressed(trayItemMain::PressShowOwner);
    EXPECT_FALSE(owner->isMinimized());
    // Kinds other than 101 and 102 do nothing.
    owner->hide();
    item->Pressed(100);
    item->Pressed(0);
    EXPECT_FALSE(owner->isVisible());
    EXPECT_EQ(item->OpenMenu(), nullptr);
}

TEST_F(TrayItemTest, TheContextClickOffersExitAndDismissingTheMenuDoesNothing) {
    auto presenter = answering(MessageDialog::ActionPressed);
    ASSERT_TRUE(ClickAt(itemCentre(), 3));
    QMenu* menu = waitForMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Exit"));
    // At the item: just under it, as the tray runs along the top.
    EXPECT_LE(std::abs(menu->geometry().top() - item->geometry().bottom()), 4);
    EXPECT_LE(std::abs(menu->geometry().left() - item->geometry().left()), menu->width());
    if (QTest::qWaitForWindowExposed(menu))
        SaveScreenshot(QStringLiteral("tray_menu"));

    ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("Escape")}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return item->OpenMenu() == nullptr; }, 10000));
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_TRUE(owner->isVisible());
    EXPECT_NE(owner->Viewer(), nullptr);
    EXPECT_TRUE(Asked.isEmpty());
}

TEST_F(TrayItemTest, ExitWithUnsavedChangesAsksAndCanBeRefused) {
    owner->SetModified(true);
    auto presenter = answering(MessageDialog::CancelPressed);
    ASSERT_TRUE(ClickAt(itemCentre(), 3));
    QMenu* menu = waitForMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(ClickAt(actionCentre(menu, QStringLiteral("Exit")), 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !Asked.isEmpty(); }, 10000));
    EXPECT_EQ(Asked,
              QStringList{QStringLiteral("You have unsaved changes. Do you wish to close the application?")});
    EXPECT_TRUE(owner->isVisible());
    EXPECT_NE(owner->Viewer(), nullptr);
}

TEST_F(TrayItemTest, ExitWithoutUnsavedChangesClosesTheOwnerThroughItsClosingSteps) {
    auto presenter = answering(MessageDialog::CancelPressed);
    // Closing ends the application's event loop, so all of it runs inside one.
    bool exitClicked = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QMenu* menu = item->OpenMenu();
        if (exitClicked || !menu || !menu->isVisible())
            return;
        exitClicked = true;
        ClickAt(actionCentre(menu, QStringLiteral("Exit")), 1);
    });
    driver.start(20);
    QTimer::singleShot(0, [&] { ClickAt(itemCentre(), 3); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(exitClicked);
    EXPECT_TRUE(Asked.isEmpty());
    EXPECT_FALSE(owner->isVisible());
    EXPECT_EQ(owner->Viewer(), nullptr);
}

} // namespace
