/*
 * Checks how the application handles exceptions thrown from event-loop callbacks: each is shown as
 * an error and ends the loop, with exit code 0 unless a window keeps the loop alive. The
 * TestApplication singleton records shown errors in ShownErrors. The fixture clears that list
 * before each test and sets AnswerErrorsInTest back to true afterwards, because one test turns it
 * off to face the real message box.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override { TestApplication::Instance()->ShownErrors.clear(); }
    void TearDown() override { TestApplication::Instance()->AnswerErrorsInTest = true; }
};

TEST_F(ApplicationTest, ErrorsFromEventHandlersAreShownAndEndTheApplicationWithZero) {
    struct Case {
        const char* message;
    };
    // An empty message must still be shown, as an empty string, and still end the loop with 0.
    for (const Case c : {Case{"Child application failed to respond."}, Case{""}}) {
        TestApplication::Instance()->ShownErrors.clear();
        // The throw happens inside the running event loop, not in the test body, so it passes
        // through the application's own handling.
        QTimer::singleShot(0, qApp, [&] { throw std::runtime_error(c.message); });
        EXPECT_EQ(RunEventLoop(), 0);
        EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList{QString::fromUtf8(c.message)});
    }
}

TEST_F(ApplicationTest, ShowsTheRealMessageBoxWithExactlyTheErrorText) {
    auto* app = TestApplication::Instance();
    app->AnswerErrorsInTest = false;
    QString shownText;
    int buttons = -1;
    // With AnswerErrorsInTest off, the real box blocks in its own loop. This timer polls every 20
    // ms for the modal box, records its text and button count, clicks its first button and stops.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        shownText = box->text();
        buttons = int(box->buttons().size());
        box->buttons().first()->click();
        answer.stop();
    });
    answer.start(20);
    QTimer::singleShot(0, qApp, [] { throw std::runtime_error("Failed to locate child application."); });

    EXPECT_EQ(RunEventLoop(), 0);
    EXPECT_EQ(shownText, QStringLiteral("Failed to locate child application."));
    EXPECT_EQ(buttons, 1);
}

TEST_F(ApplicationTest, AWindowThatVetoesClosingKeepsTheApplicationRunning) {
    TempEnvironment env;
    QDir().mkpath(env.Path(QStringLiteral("resources")));
    InstallFakeChild(env.Path(QStringLiteral("resources")));
    RecordingView view(env.Path(QStringLiteral("resources")));
    // The view must finish loading before it can veto a close.
    ASSERT_TRUE(WaitFor([&] { return view.LoadingState() == View::Complete; }));
    view.VetoClose = true;

    QTimer::singleShot(0, qApp, [] { throw std::runtime_error("first"); });
    // The veto keeps the loop running; the guard ends it.
    EXPECT_EQ(RunEventLoop(1500), 99);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList{QStringLiteral("first")});
    // The error asks the view to cancel once, and the veto keeps it from ever reaching its closing
    // step.
    EXPECT_EQ(view.CancelRequests, 1);
    EXPECT_EQ(view.ClosingCount, 0);

    view.VetoClose = false;
    // With the veto lifted, quitting closes the view exactly once.
    Application::Instance()->QuitWith(0);
    EXPECT_EQ(view.ClosingCount, 1);
}

} // namespace
