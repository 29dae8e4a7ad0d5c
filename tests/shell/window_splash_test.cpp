#include <gtest/gtest.h>

#include <cmath>

#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTest>

#include "shell/pictures.h"
#include "shell/window_splash.h"
#include "update/updater.h"

namespace {

QProgressBar& progressOf(windowSplash& splash) {
    return *splash.findChild<QProgressBar*>(QStringLiteral("progress"));
}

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

TEST(SplashWindow, StartsAsABorderlessBoxWithItsStatusLine) {
    windowSplash splash;
    EXPECT_EQ(splash.size(), QSize(544, 272));
    EXPECT_EQ(splash.minimumSize(), QSize(64, 64));
    EXPECT_EQ(splash.maximumSize(), QSize(32000, 32000));
    EXPECT_TRUE(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(splash.Status(), QStringLiteral("Loading..."));
    EXPECT_TRUE(progressOf(splash).isHidden());
    EXPECT_EQ(progressOf(splash).maximum(), 100);

    auto* label = splash.findChild<QLabel*>(QStringLiteral("labelStatus"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->geometry(), QRect(65, 155, 414, 49));
    EXPECT_EQ(label->font().pixelSize(), 24);
    EXPECT_TRUE(label->font().bold());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(progressOf(splash).geometry(), QRect(65, 201, 414, 20));

    // The longest status still fits its line; a short one gets the full size back.
    splash.SetStatus(QStringLiteral("Loading current version data..."));
    EXPECT_EQ(splash.Status(), QStringLiteral("Loading current version data..."));
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(splash.Status()), label->width());
    splash.SetStatus(QStringLiteral("Copying application..."));
    EXPECT_EQ(splash.Status(), QStringLiteral("Copying application..."));
    EXPECT_EQ(label->font().pixelSize(), 24);
}

TEST(SplashWindow, StatusValueShowsTheBarOnlyForValuesOfZeroOrMore) {
    windowSplash splash;
    QProgressBar& bar = progressOf(splash);
    struct Step {
        double set;
        bool shown;
        double reads;
    };
    const std::vector<Step> steps = {
        {40, true, 40},    {-1, false, -1},           {0, true, 0},     {55.9, true, 55}, {250, true, 100},
        {-0.5, false, -1}, {std::nan(""), false, -1}, {100, true, 100},
    };
    for (const Step& step : steps) {
        splash.SetStatusValue(step.set);
        EXPECT_EQ(!bar.isHidden(), step.shown) << step.set;
        EXPECT_EQ(splash.StatusValue(), step.reads) << step.set;
    }
}

TEST(SplashWindow, AnUnknownLengthShowsABusyBarUntilAPercentageOrNoValueComes) {
    windowSplash splash;
    QProgressBar& bar = progressOf(splash);
    splash.SetStatusValue(TessavinBundle::IndeterminateProgress);
    EXPECT_FALSE(bar.isHidden());
    EXPECT_EQ(bar.maximum(), 0);
    EXPECT_TRUE(TessavinBundle::IsIndeterminate(splash.StatusValue()));
    splash.SetStatusValue(30);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_EQ(splash.StatusValue(), 30);
    splash.SetStatusValue(TessavinBundle::IndeterminateProgress);
    splash.SetStatusValue(-1);
    EXPECT_TRUE(bar.isHidden());
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_EQ(splash.StatusValue(), -1);
}

TEST(SplashWindow, OpensCentredOnTheFirstScreenAndPaintsItsPictures) {
    windowSplash splash;
    splash.show();
    const QRect screen = QGuiApplication::screens().first()->geometry();
    EXPECT_EQ(splash.pos(), windowSplash::CentredPosition(screen, splash.size()));

    const QImage image = splash.grab().toImage();
    const QColor plain(0x00, 0x73, 0xFF);
    // The background picture covers the plain colour somewhere, and the light logo shows
    // near-white pixels inside its canvas.
    int differing = 0;
    for (int x = 0; x < image.width(); x += 8)
        differing += image.pixelColor(x, 20) != plain;
    EXPECT_GT(differing, 0);
    int light = 0;
    for (int y = 76; y < 76 + 87; ++y) {
        for (int x = 65; x < 65 + 414; ++x)
            light += image.pixelColor(x, y).lightness() > 230;
    }
    EXPECT_GT(light, 500);
    splash.close();
}

TEST(Pictures, AreLoadedOnceByNameWithTheirOwnSizes) {
    const Picture& background = Picture::Named(QStringLiteral("v4_bg"));
    EXPECT_EQ(&background, &Picture::Named(QStringLiteral("v4_bg")));
    EXPECT_FALSE(background.IsNull());
    EXPECT_EQ(background.Size(), QSizeF(1280, 720));
    EXPECT_EQ(Picture::Named(QStringLiteral("logo_light_full400")).Size(), QSizeF(400, 80));
    const Picture& icon = Picture::Named(QStringLiteral("logo_50x50"));
    EXPECT_EQ(icon.Size(), QSizeF(50, 50));
    EXPECT_FALSE(icon.Icon().isNull());

    const Picture& missing = Picture::Named(QStringLiteral("no_such_picture"));
    EXPECT_TRUE(missing.IsNull());
    EXPECT_TRUE(missing.Icon().isNull());
}

} // namespace
