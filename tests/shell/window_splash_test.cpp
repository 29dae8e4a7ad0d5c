/*
 * Tests that check the splash window's starting layout, its status line and progress bar, where it
 * opens, and the named picture cache it paints from. Each test builds its own windowSplash and
 * reads back its children through Qt's object names ("progress", "labelStatus"). The progress bar
 * is the shared piece: SetStatusValue drives whether it shows and what range it has, and
 * StatusValue reads back the value as the window keeps it.
 */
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

// Looks the bar up by its object name and dereferences the result at once, so every test that
// calls it relies on the splash having a child named "progress".
QProgressBar& progressOf(windowSplash& splash) {
    return *splash.findChild<QProgressBar*>(QStringLiteral("progress"));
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
    // The label's own font is measured, so this holds whatever size the label ends up using for
    // this text.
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
    // Each row is value set, bar shown, value read back; e.g. 55.9 reads back as 55 and 250 as
    // 100, while -0.5 and NaN hide the bar and read back as -1, the same as an explicit -1.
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
    // A maximum of 0 is how QProgressBar shows a busy bar with no percentage.
    EXPECT_EQ(bar.maximum(), 0);
    EXPECT_TRUE(TessavinBundle::IsIndeterminate(splash.StatusValue()));
    splash.SetStatusValue(30);
    EXPECT_EQ(bar.maximum(), 100);
    EXPECT_EQ(splash.StatusValue(), 30);
    // Going from busy straight to -1 must both hide the bar and restore the 0 to 100 range, so the
    // next percentage is not drawn as busy.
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
    // Only the first screen is compared, so the test assumes the window opens there.
    EXPECT_EQ(splash.pos(), windowSplash::CentredPosition(screen, splash.size()));

    const QImage image = splash.grab().toImage();
    const QColor plain(0x00, 0x73, 0xFF);
    // The background picture covers the plain colour somewhere, and the light logo shows
    // near-white pixels inside its canvas.
    int differing = 0;
    // Samples every eighth pixel of row 20, near the top edge, where only the background would
    // differ from the plain colour.
    for (int x = 0; x < image.width(); x += 8)
        differing += image.pixelColor(x, 20) != plain;
    EXPECT_GT(differing, 0);
    int light = 0;
    // Scans the band 76 to 162 high and 65 to 478 wide, the same x range as the status label, and
    // counts pixels lighter than 230.
    for (int y = 76; y < 76 + 87; ++y) {
        for (int x = 65; x < 65 + 414; ++x)
            light += image.pixelColor(x, y).lightness() > 230;
    }
    EXPECT_GT(light, 500);
    splash.close();
}

TEST(Pictures, AreLoadedOnceByNameWithTheirOwnSizes) {
    const Picture& background = Picture::Named(QStringLiteral("v4_bg"));
    // The same reference on a second lookup shows each name is loaded once and kept.
    EXPECT_EQ(&background, &Picture::Named(QStringLiteral("v4_bg")));
    EXPECT_FALSE(background.IsNull());
    EXPECT_EQ(background.Size(), QSizeF(1280, 720));
    EXPECT_EQ(Picture::Named(QStringLiteral("logo_light_full400")).Size(), QSizeF(400, 80));
    const Picture& icon = Picture::Named(QStringLiteral("logo_50x50"));
    EXPECT_EQ(icon.Size(), QSizeF(50, 50));
    EXPECT_FALSE(icon.Icon().isNull());

    // An unknown name gives a null picture and a null icon instead of failing.
    const Picture& missing = Picture::Named(QStringLiteral("no_such_picture"));
    EXPECT_TRUE(missing.IsNull());
    EXPECT_TRUE(missing.Icon().isNull());
}

} // namespace
