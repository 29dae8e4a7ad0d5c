// The demo's own main window with the real demo child: the window appears with the child's
// page, and a child that dies is reported once and, after "Wait", never again.
#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>
#include <QWebEngineView>

#include <csignal>

#include "shell/window_main.h"
#include "support/child_processes.h"
#include "support/event_seen.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

TEST(DemoWindow, ShowsTheChildsPageAndAfterWaitAsksNoMoreWhenTheChildDies) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    QList<MessageDialog> asked;
    MessageDialog::PresenterOverride answer([&](const MessageDialog& dialog) {
        asked << dialog;
        return int(MessageDialog::ActionPressed); // "Wait"
    });

    windowMain window;
    window.LoadTimings().HeartbeatInterval = std::chrono::milliseconds(300);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.isVisible() && window.windowTitle() == QStringLiteral("TessavinBundle Demo"); },
        30000));
    const QString child =
        env.DataHome() + QStringLiteral("/com.tessavinbundle.demo/application/tessavinbundleweb");
    const auto running = ProcessesRunning(child);
    ASSERT_EQ(running.size(), 1);

    ::kill(pid_t(running.first()), SIGKILL);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.isEmpty(); }, 10000));
    EXPECT_EQ(asked.first().Message,
              QStringLiteral("Child application connection lost.\nWhat would you like to do?"));
    EXPECT_EQ(asked.first().ActionButton.Caption, QStringLiteral("Wait"));
    EXPECT_EQ(asked.first().CancelButton.Caption, QStringLiteral("Quit"));

    // "Wait": the application goes on without a heartbeat. The beat that failed was the one on
    // its way (one at a time), and with the timer stopped none starts: nothing asks again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.HeartbeatMonitor().IsRunning(); }, 5000));
    ASSERT_TRUE(PostedEventsHandled());
    EXPECT_EQ(asked.size(), 1);
    EXPECT_FALSE(window.HeartbeatEnabled());
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

} // namespace
