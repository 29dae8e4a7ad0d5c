// A window's remembered geometry and its resize events, without a bundle window: settings kept in
// memory, moves and resizes handed to the watch as the window's handlers hand them.
#include <gtest/gtest.h>

#include <map>

#include <QSignalSpy>
#include <QWidget>

#include "bundle/geometry_watch.h"
#include "bundle/project.h"

using namespace TessavinBundle;
using namespace std::chrono_literals;

namespace {

class GeometryWatchTest : public ::testing::Test {
protected:
    GeometryWatchTest() {
        window.resize(400, 300);
        project.RememberPosition = true;
        project.RememberSize = true;
    }

    // Moves and resizes the (hidden) window, as the window's own handlers report them.
    void resize(int width, int height) {
        window.resize(width, height);
        watch.WindowResized();
    }
    void move(int left, int top) {
        window.move(left, top);
        watch.WindowMoved();
    }

    QWidget window;
    Project project;
    std::map<QString, QVariant> stored;
    int writes = 0;
    GeometryWatch watch{window, project,
                        [this](const QString& name, const QVariant& fallback) {
                            const auto found = stored.find(name);
                            return found == stored.end() ? fallback : found->second;
                        },
                        [this](const QString& name, const QVariant& value) {
                            stored[name] = value;
                            ++writes;
                        },
                        20ms};
    QSignalSpy resizing{&watch, &GeometryWatch::Resizing};
    QSignalSpy resized{&watch, &GeometryWatch::Resized};
};

TEST_F(GeometryWatchTest, RemembersOnlyOnceRestoredAndAsTheProjectAsksAtEachChange) {
    resize(500, 350);
    move(5, 6);
    EXPECT_EQ(writes, 0);
    // Resizes while the window is opening are still the subclass's to hear.
    EXPECT_EQ(resizing.count(), 1);

    stored = {{"left", 30}, {"top", 40}, {"width", 640}, {"height", 480}};
    watch.Restore();
    EXPECT_EQ(window.geometry(), QRect(30, 40, 640, 480));
    EXPECT_EQ(writes, 0);

    resize(700, 500);
    move(120, 80);
    EXPECT_EQ(stored["width"].toInt(), 700);
    EXPECT_EQ(stored["height"].toInt(), 500);
    EXPECT_EQ(stored["left"].toInt(), 120);
    EXPECT_EQ(stored["top"].toInt(), 80);

    // The project's flags count as they are when the window moves, not as they were at the restore.
    project.RememberSize = false;
    project.RememberPosition = false;
    const int before = writes;
    resize(710, 510);
    move(130, 90);
    EXPECT_EQ(writes, before);
}

TEST_F(GeometryWatchTest, AFullScreenWindowsPlaceAndSizeAreNotRemembered) {
    watch.Restore();
    resize(640, 480);
    move(30, 40);
    // A page's full screen is the screen's size and place, which the next start must not take. (A
    // hidden window's own resize would end its full screen: the window system's is reported here.)
    const int before = writes;
    window.setGeometry(0, 0, 1920, 1080);
    window.setWindowState(Qt::WindowFullScreen);
    watch.WindowResized();
    watch.WindowMoved();
    EXPECT_EQ(writes, before);
    // Its resizes are still the subclass's to hear.
    EXPECT_EQ(resizing.count(), 2);
    EXPECT_EQ(stored["width"].toInt(), 640);

    window.setWindowState(Qt::WindowNoState);
    resize(650, 490);
    move(35, 45);
    EXPECT_EQ(stored["width"].toInt(), 650);
    EXPECT_EQ(stored["left"].toInt(), 35);
}

TEST_F(GeometryWatchTest, LiveResizesSettleIntoOneResized) {
    for (int width = 600; width < 640; width += 10)
        resize(width, 500);
    EXPECT_EQ(resizing.count(), 4);
    EXPECT_EQ(resized.count(), 0);
    ASSERT_TRUE(resized.wait(5000));
    EXPECT_EQ(resized.count(), 1);
    EXPECT_EQ(resizing.count(), 4);
}

TEST_F(GeometryWatchTest, NothingIsRaisedOrRememberedOnceClosingHasBegun) {
    watch.Restore();
    resize(600, 500);
    const int writesBefore = writes;
    // A settle under way when closing begins ends there.
    watch.Stop();
    resize(610, 510);
    move(50, 60);
    watch.Restore();
    resize(620, 520);
    EXPECT_EQ(writes, writesBefore);
    EXPECT_EQ(resizing.count(), 1);

    // A second watch's settle, started later with the same wait, ends after the first would have.
    QWidget other;
    GeometryWatch later(other, project, {}, {}, 20ms);
    QSignalSpy laterResized(&later, &GeometryWatch::Resized);
    later.WindowResized();
    ASSERT_TRUE(laterResized.wait(5000));
    EXPECT_EQ(resized.count(), 0);
}

} // namespace
