// The demo's pure layout and text functions: the splash's geometry and its status texts.
// No window is shown, so these run in the unit lane.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bundle/view.h"
#include "shell/window_main.h"
#include "shell/window_splash.h"

using namespace TessavinBundle;

namespace {

TEST(SplashGeometry, CoverFillKeepsProportionsCentresAndCutsTheOverflow) {
    struct Case {
        QSizeF area, picture;
        QRectF expected;
    };
    const std::vector<Case> cases = {
        // Twice as wide, same height: drawn at its own height, a quarter cut on each side.
        {{544, 272}, {1088, 272}, {-272, 0, 1088, 272}},
        // Taller than the area: full width, the overflow split above and below.
        {{544, 272}, {544, 544}, {0, -136, 544, 544}},
        // The shipped background's proportions.
        {{544, 272}, {1280, 720}, {0, -17, 544, 306}},
        // Smaller than the area: scaled up until both axes are covered.
        {{544, 272}, {100, 100}, {0, -136, 544, 544}},
        // Exactly the area's shape.
        {{544, 272}, {272, 136}, {0, 0, 544, 272}},
    };
    for (const Case& c : cases) {
        const QRectF got = windowSplash::CoverRect(c.area, c.picture);
        EXPECT_DOUBLE_EQ(got.x(), c.expected.x()) << c.picture.width() << "x" << c.picture.height();
        EXPECT_DOUBLE_EQ(got.y(), c.expected.y()) << c.picture.width() << "x" << c.picture.height();
        EXPECT_DOUBLE_EQ(got.width(), c.expected.width());
        EXPECT_DOUBLE_EQ(got.height(), c.expected.height());
    }
    EXPECT_TRUE(windowSplash::CoverRect({544, 272}, {0, 0}).isEmpty());
}

TEST(SplashGeometry, CentringTruncatesTowardZero) {
    struct Case {
        QRect screen;
        QSize window;
        QPoint expected;
    };
    const std::vector<Case> cases = {
        {{0, 0, 1920, 1080}, {544, 272}, {688, 404}},
        {{1920, 0, 1280, 1024}, {544, 272}, {2288, 376}},
        {{0, 0, 1001, 601}, {544, 272}, {228, 164}},
        // Left of the origin: -1001 + 228.5 = -772.5 becomes -772, not -773.
        {{-1001, -601, 1001, 601}, {544, 272}, {-772, -436}},
        // A screen smaller than the window puts it partly off-screen, symmetrically.
        {{0, 0, 400, 200}, {545, 273}, {-72, -36}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(windowSplash::CentredPosition(c.screen, c.window), c.expected)
            << c.screen.x() << "," << c.screen.y() << " " << c.screen.width() << "x" << c.screen.height();
}

TEST(WindowMainStatus, EveryLoadingStateHasItsSplashText) {
    const std::vector<std::pair<qint64, std::optional<QString>>> cases = {
        {View::LoadingVersionData, QStringLiteral("Loading current version data...")},
        {View::UpdatingApplication, QStringLiteral("Updating application...")},
        {View::CopyingApplication, QStringLiteral("Copying application...")},
        {View::LaunchingApplication, QStringLiteral("Launching application...")},
        {View::BuildingView, QStringLiteral("Building view...")},
        {View::Complete, std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& [state, text] : cases)
        EXPECT_EQ(windowMain::LoadStatusText(state), text) << state;
}

} // namespace
