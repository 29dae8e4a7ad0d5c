/*
 * Google Tests that drive a RecordingView, a View subclass that counts and records its callbacks,
 * under a real Qt event loop, with a fake child installed in a temporary resources folder. Each
 * test either waits until the loading state reaches Complete or runs the event loop until an error
 * ends the application. It then checks the recorded states, the errors the shared TestApplication
 * showed, the settings stored in the data folder's database, and the window's and viewer's
 * geometry. RunEventLoop returns 99 only when its guard fires, so a 0 means the application ended
 * itself.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QWebEngineProfile>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/errors.h"
#include "support/event_seen.h"
#include "view_test_support.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;
using namespace std::chrono_literals;

namespace {

class ViewTest : public ::testing::Test {
protected:
    // The resources folder must exist before InstallFakeChild writes into it. ShownErrors is
    // cleared because TestApplication::Instance() outlives each test, and errors left over from an
    // earlier test would break the isEmpty checks.
    void SetUp() override {
        resources = env.Path(QStringLiteral("app/resources"));
        QDir().mkpath(resources);
        InstallFakeChild(resources);
        TestApplication::Instance()->ShownErrors.clear();
    }
    // RecordingView::Opening always sets the bundle ID to com.example.viewtest, so every test's
    // window uses this folder under the temporary data home.
    QString dataFolder() const { return env.DataHome() + QStringLiteral("/com.example.viewtest"); }
    bool loaded(const RecordingView& view) const { return view.LoadingState() == View::Complete; }

    TempEnvironment env;
    QString resources;
};

TEST_F(ViewTest, LocalModeReportsEveryStateInOrderAndBuildsTheViewer) {
    RecordingView view(resources);
    ASSERT_TRUE(WaitFor([&] { return loaded(view); }));

    // A local start reports each state in order, with the first state reported twice.
    EXPECT_EQ(view.States, (std::vector<qint64>{0, 0, 1, 2, 3, 4, 5}));
    // Records without a value show no progress, and building the viewer keeps the last value.
    for (double value : view.Values)
        EXPECT_EQ(value, -1.0);
    EXPECT_TRUE(QFileInfo(dataFolder() + QStringLiteral("/data.db")).isFile());
    EXPECT_FALSE(view.IsRemote());

    ASSERT_NE(view.Viewer(), nullptr);
    // PositionViewer received the same viewer that Viewer() returns.
    EXPECT_EQ(view.Positioned, view.Viewer());
    EXPECT_EQ(view.Viewer()->geometry(), QRect(0, 0, view.width(), view.height()));
    EXPECT_EQ(view.Viewer()->page()->profile()->httpUserAgent(), view.UserAgent());
    EXPECT_TRUE(view.UserAgent().endsWith(QStringLiteral(") TessavinBundle/1.0")));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

// Setting ApplicationURL in the configure callback, which Opening runs, switches the window to
// remote mode.
TEST_F(ViewTest, RemoteModeSkipsTheLocalStepsAndNeverReadsTheChildConfiguration) {
    // A broken configuration would stop a local start; remote mode must not even look at it.
    env.WriteFile(QStringLiteral("home/.local/share/com.example.viewtest/application/application.json"),
                  "not json");
    // States {0, 4, 5} show that the steps in between are skipped.
    RecordingView view(resources, [](RecordingView& v) {
        v.Project().ApplicationURL = QStringLiteral("http://127.0.0.1:9");
    });
    ASSERT_TRUE(WaitFor([&] { return loaded(view); }));

    EXPECT_EQ(view.States, (std::vector<qint64>{0, 4, 5}));
    EXPECT_TRUE(view.IsRemote());
    EXPECT_EQ(view.BaseURL(), QStringLiteral("http://127.0.0.1:9"));
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
}

TEST_F(ViewTest, AnErrorOnTheLoaderThreadReachesTheHandlerAndEndsTheApplication) {
    env.WriteFile(QStringLiteral("home/.local/share/com.example.viewtest/application/application.json"),
                  "{broken");
    RecordingView view(resources);

    // A 0 here means the error handler ended the loop, not the 99 guard.
    EXPECT_EQ(RunEventLoop(), 0);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors,
              QStringList{QStringLiteral("Malformed application configuration data detected.")});
    // The sequence stopped where the error was raised; the window never showed, and the
    // closing steps ran on the way out.
    EXPECT_EQ(view.States, (std::vector<qint64>{0, 0}));
    EXPECT_EQ(view.LoadingState(), View::LoadingVersionData);
    EXPECT_TRUE(view.isHidden());
    EXPECT_EQ(view.ClosingCount, 1);
    EXPECT_EQ(view.Viewer(), nullptr);
}

// The constructor throws before it creates any top-level widget, so the widget count is the same
// before and after.
TEST_F(ViewTest, MissingResourcesFolderFailsBeforeAnyWindowExists) {
    const auto windowsBefore = QApplication::topLevelWidgets().size();
    try {
        RecordingView view(env.Path(QStringLiteral("nowhere/resources")));
        FAIL() << "constructed without resources";
    } catch (const BundleError& error) {
        EXPECT_STREQ(error.what(), "Failed to locate resource directory.");
    }
    EXPECT_EQ(QApplication::topLevelWidgets().size(), windowsBefore);

    // Raised from the application's start-up, the same error is shown and the application ends with 0.
    std::unique_ptr<RecordingView> held;
    // Queued, the constructor runs inside exec(); the application catches the throw, shows the
    // error and ends with 0. held stays null because make_unique never returned.
    QMetaObject::invokeMethod(
        qApp, [&] { held = std::make_unique<RecordingView>(env.Path(QStringLiteral("nowhere/resources"))); },
        Qt::QueuedConnection);
    EXPECT_EQ(RunEventLoop(), 0);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors,
              QStringList{QStringLiteral("Failed to locate resource directory.")});
}

// A bundle ID with a parent step is refused with an error rather than used as a path, and no
// folder is created outside the data home.
TEST_F(ViewTest, UnnamableDataFolderIsReportedInsteadOfQuittingSilently) {
    RecordingView view(resources,
                       [](RecordingView& v) { v.Project().BundleID = QStringLiteral("../escape"); });
    EXPECT_EQ(RunEventLoop(), 0);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors,
              QStringList{QStringLiteral("Unable to locate user path.")});
    EXPECT_FALSE(QFileInfo::exists(env.DataHome() + QStringLiteral("/escape")));
}

TEST_F(ViewTest, GeometryIsRememberedAndRestoredThroughTheDatabase) {
    const auto remembering = [](RecordingView& v) {
        v.Project().RememberPosition = true;
        v.Project().RememberSize = true;
    };
    {
        RecordingView first(resources, remembering);
        // Moves and resizes while the window is opening store nothing.
        first.OnStatus = [](RecordingView& v) {
            if (v.LoadingState() == View::UpdatingApplication) {
                v.show();
                v.setGeometry(40, 50, 640, 480);
            }
        };
        ASSERT_TRUE(WaitFor([&] { return loaded(first); }));
        EXPECT_EQ(first.SettingRead(QStringLiteral("width"), QStringLiteral("unset")),
                  QVariant(QStringLiteral("unset")));
        EXPECT_EQ(first.SettingRead(QStringLiteral("left"), QStringLiteral("unset")),
                  QVariant(QStringLiteral("unset")));

        first.resize(700, 500);
        first.move(120, 80);
        // Stored geometry is written after the event, not during resize() or move(), hence the
        // wait. Values read back as text.
        ASSERT_TRUE(WaitFor([&] {
            return first.SettingRead(QStringLiteral("width"), 0).toString() == QStringLiteral("700") &&
                   first.SettingRead(QStringLiteral("left"), -1).toString() == QStringLiteral("120");
        }));
        EXPECT_EQ(first.SettingRead(QStringLiteral("height"), 0).toLongLong(), 500);
        EXPECT_EQ(first.SettingRead(QStringLiteral("top"), -1).toLongLong(), 80);
    }

    RecordingView second(resources, remembering);
    ASSERT_TRUE(WaitFor([&] { return loaded(second); }));
    EXPECT_EQ(second.size(), QSize(700, 500));
    EXPECT_EQ(second.pos(), QPoint(120, 80));
    // The viewer follows the restored size once the window shows.
    second.show();
    // The viewer is laid out only after show(); the shorter timeout keeps a failure quick, and the
    // message prints the size actually reached.
    EXPECT_TRUE(WaitFor([&] { return second.Viewer()->geometry() == QRect(0, 0, 700, 500); }, 2000))
        << second.Viewer()->geometry().width() << "x" << second.Viewer()->geometry().height();
}

// With a stored left of -5, that coordinate is skipped, so x stays 11 from the earlier move while
// the stored top of 30 is applied. No size was stored, so the constructor's 900x875 stays.
TEST_F(ViewTest, NegativeStoredPositionIsNotRestoredAndNothingIsWrittenWhenNotRemembering) {
    {
        RecordingView first(resources, [](RecordingView& v) { v.Project().RememberPosition = false; });
        ASSERT_TRUE(WaitFor([&] { return loaded(first); }));
        first.SettingWrite(QStringLiteral("left"), -5);
        first.SettingWrite(QStringLiteral("top"), 30);
        first.show();
        // EventSeen counts Move events, so the wait knows the move was actually handled rather
        // than just queued.
        EventSeen moves(&first, QEvent::Move);
        first.move(200, 200);
        // Handled: a window that remembered its position would have written it by now.
        ASSERT_TRUE(WaitFor([&] { return moves.Count > 0 && first.pos() == QPoint(200, 200); }));
        EXPECT_EQ(first.SettingRead(QStringLiteral("left"), 0).toLongLong(), -5);
    }
    RecordingView second(resources);
    second.move(11, 12);
    ASSERT_TRUE(WaitFor([&] { return loaded(second); }));
    EXPECT_EQ(second.pos(), QPoint(11, 30));
    EXPECT_EQ(second.size(), QSize(900, 875));
}

// Each close() asks CancelClosing, and a true answer vetoes it. Once a close is allowed, Closing
// runs once and the viewer is destroyed.
TEST_F(ViewTest, ClosingAsksUntilAllowedThenRunsTheClosingStepsOnce) {
    RecordingView view(resources);
    ASSERT_TRUE(WaitFor([&] { return loaded(view); }));

    view.VetoClose = true;
    EXPECT_FALSE(view.close());
    EXPECT_FALSE(view.close());
    EXPECT_EQ(view.CancelRequests, 2);
    EXPECT_EQ(view.ClosingCount, 0);
    EXPECT_NE(view.Viewer(), nullptr);

    view.VetoClose = false;
    EXPECT_TRUE(view.close());
    EXPECT_EQ(view.CancelRequests, 3);
    EXPECT_EQ(view.ClosingCount, 1);
    EXPECT_EQ(view.Viewer(), nullptr);

    // Once closing has begun the subclass is not asked again and sees no more resizes.
    view.close();
    EXPECT_EQ(view.CancelRequests, 3);
    const int resized = view.ResizedCount + view.ResizingCount;
    view.show();
    EventSeen resizes(&view, QEvent::Resize);
    view.resize(300, 300);
    // The window has handled the resize: Resizing would have come with it, and it is the
    // handler that would have started the wait for Resized.
    ASSERT_TRUE(WaitFor([&] { return resizes.Count > 0 && view.size() == QSize(300, 300); }));
    // After closing, neither Resizing nor Resized is raised for the new size.
    EXPECT_EQ(view.ResizedCount + view.ResizingCount, resized);
}

// Resizing fires synchronously for each of the four resizes (600, 610, 620 and 630). Resized fires
// once, after the size settles.
TEST_F(ViewTest, ResizingIsRaisedLiveAndResizedOnceTheSizeSettles) {
    RecordingView view(resources);
    ASSERT_TRUE(WaitFor([&] { return loaded(view); }));
    view.show();
    // Showing the window raises its own Resized, so the baseline is taken only after that one
    // arrives.
    ASSERT_TRUE(WaitFor([&] { return view.ResizedCount > 0; }));
    const int resizedBefore = view.ResizedCount;
    const int resizingBefore = view.ResizingCount;
    for (int w = 600; w < 640; w += 10)
        view.resize(w, 500);
    EXPECT_EQ(view.ResizingCount, resizingBefore + 4);
    ASSERT_TRUE(WaitFor([&] { return view.ResizedCount == resizedBefore + 1; }));
}

TEST_F(ViewTest, HeartbeatTimerFollowsHeartbeatEnabled) {
    // The heartbeat is disabled in Opening; its interval is still 10 s, and enabling it later
    // starts the timer at once.
    RecordingView view(resources, [](RecordingView& v) { v.SetHeartbeatEnabled(false); });
    ASSERT_TRUE(WaitFor([&] { return loaded(view); }));
    EXPECT_EQ(view.HeartbeatMonitor().Interval(), 10000ms);
    EXPECT_FALSE(view.HeartbeatMonitor().IsRunning());
    view.SetHeartbeatEnabled(true);
    EXPECT_TRUE(view.HeartbeatMonitor().IsRunning());
    EXPECT_TRUE(view.HeartbeatEnabled());
}

TEST_F(ViewTest, SecondStartOpensTheSameDatabase) {
    {
        RecordingView first(resources);
        ASSERT_TRUE(WaitFor([&] { return loaded(first); }));
        first.SettingWrite(QStringLiteral("colour"), QStringLiteral("blue"));
    }
    RecordingView second(resources);
    ASSERT_TRUE(WaitFor([&] { return loaded(second); }));
    EXPECT_EQ(second.SettingRead(QStringLiteral("colour"), QString()).toString(), QStringLiteral("blue"));
    EXPECT_EQ(second.DataPath(), dataFolder());
}

// A plain file where the data folder should be makes its creation fail before any loading state is
// reported.
TEST_F(ViewTest, DataFolderThatCannotBeCreatedIsShownAsAnError) {
    env.WriteFile(QStringLiteral("home/.local/share/com.example.viewtest"),
                  "a file where the folder belongs");
    RecordingView view(resources);
    EXPECT_EQ(RunEventLoop(), 0);
    ASSERT_EQ(TestApplication::Instance()->ShownErrors.size(), 1);
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.first().startsWith(
        QStringLiteral("Failed to create the data folder")))
        << TestApplication::Instance()->ShownErrors.first().toStdString();
    EXPECT_TRUE(view.States.empty());
}

TEST_F(ViewTest, LockedDatabaseLeavesTheApplicationRunningOnDefaults) {
    {
        RecordingView first(resources);
        ASSERT_TRUE(WaitFor([&] { return loaded(first); }));
        first.SettingWrite(QStringLiteral("colour"), QStringLiteral("blue"));
    }
    // Another process holds the database exclusively for the whole start.
    SQLite::Database other((dataFolder() + QStringLiteral("/data.db")).toStdString(), SQLite::OPEN_READWRITE);
    other.exec(
        "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE config SET value='red' WHERE name='colour';");

    RecordingView second(resources);
    // The window still loads through every state, reads fall back to their defaults, and writes
    // are dropped without showing an error.
    ASSERT_TRUE(WaitFor([&] { return loaded(second); }));
    EXPECT_EQ(second.States, (std::vector<qint64>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(second.SettingRead(QStringLiteral("colour"), QStringLiteral("default")).toString(),
              QStringLiteral("default"));
    second.SettingWrite(QStringLiteral("colour"), QStringLiteral("green")); // dropped, not fatal
    EXPECT_TRUE(TestApplication::Instance()->ShownErrors.isEmpty());
    // Rolling back releases the lock before other is destroyed.
    other.exec("ROLLBACK;");
}

} // namespace
