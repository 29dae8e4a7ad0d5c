// Light and dark: the host's windows, its palette and the page's prefers-color-scheme follow the
// desktop's settings portal, live, on a private session bus with a stand-in portal that answers
// "dark" first; --appearance= overrides the system; without a portal the GTK theme decides.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "../e2e/demo_window.h"
#include "../e2e/page_support.h"
#include "bundle/appearance.h"
#include "platform/system_appearance.h"
#include "shell/window_splash.h"
#include "support/event_seen.h"
#include "support/private_session_bus.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The demo page's background in each appearance (its style sheet's --bg).
constexpr auto LightBackground = "#f4f6fa";
constexpr auto DarkBackground = "#16181d";

// Asks the stand-in portal (its /control object) to act.
void portalControl(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/control"),
        QStringLiteral("org.tessavinbundle.test.FakePortal"), method);
    call.setArguments(arguments);
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
}

std::string pageBackground(QWebEnginePage* page) {
    return PageValue(page, QStringLiteral(
                               "getComputedStyle(document.documentElement).getPropertyValue('--bg').trim()"))
        .get<std::string>();
}

bool pagePrefersDark(QWebEnginePage* page) {
    return PageValue(page, QStringLiteral("matchMedia('(prefers-color-scheme: dark)').matches")).get<bool>();
}

TEST(Appearance, TheWindowsAndThePageFollowThePortalFromDarkToLightAndBack) {
    TempEnvironment env;
    auto* app = TestApplication::Instance();
    app->ShownErrors.clear();
    TessavinBundle::Appearance& appearance = app->Appearance();
    // The portal answered "dark" as the application started.
    ASSERT_TRUE(appearance.IsDark());
    EXPECT_FALSE(appearance.IsForced());
    EXPECT_TRUE(appearance.EngineIsDark());
    EXPECT_TRUE(Appearance::IsDarkPalette(QApplication::palette()));

    windowSplash splash;
    splash.show();
    const QColor darkSplash = splash.palette().color(QPalette::Window);
    EXPECT_TRUE(Appearance::IsDarkPalette(splash.palette()));

    const auto window = OpenDemoWindow();
    RecordingView& view = *window;
    ASSERT_TRUE(DemoPageShown(view));
    QWebEnginePage* page = view.Viewer()->page();
    EXPECT_TRUE(pagePrefersDark(page));
    EXPECT_EQ(pageBackground(page), DarkBackground);
    // A list the page holds, with a listener in each of the two ways a page listens.
    PageValue(page,
              QStringLiteral(
                  "(() => { window.schemeList = matchMedia('(prefers-color-scheme: dark)');"
                  "window.schemeChanges = []; schemeList.addEventListener('change', (e) => "
                  "schemeChanges.push(e.matches));"
                  "schemeList.onchange = (e) => schemeChanges.push('on:' + e.matches); return true; })()"));

    // Something else changes: nothing follows.
    QSignalSpy changed(&appearance, &Appearance::Changed);
    portalControl(QStringLiteral("ChangeOtherSetting"));
    portalControl(QStringLiteral("SetColorScheme"), {QVariant::fromValue(2u)});
    ASSERT_TRUE(WaitFor([&] { return !appearance.IsDark(); }, 10000));
    EXPECT_EQ(changed.size(), 1);
    EXPECT_FALSE(Appearance::IsDarkPalette(QApplication::palette()));
    EXPECT_FALSE(Appearance::IsDarkPalette(splash.palette()));
    EXPECT_NE(splash.palette().color(QPalette::Window), darkSplash);

    // The page follows: its list reports the change once to each listener, a new query and its
    // style sheet agree, also with the light query and a compound one.
    ASSERT_TRUE(WaitFor([&] { return !pagePrefersDark(page); }, 10000));
    EXPECT_EQ(
        PageValue(page, QStringLiteral(
                            "[schemeList.matches, schemeList.media, schemeList instanceof MediaQueryList]")),
        Json::parse(R"j([false, "(prefers-color-scheme: dark)", true])j"));
    EXPECT_EQ(PageValue(page, QStringLiteral("schemeChanges")), Json::parse(R"([false, "on:false"])"));
    EXPECT_TRUE(
        PageValue(page, QStringLiteral("matchMedia('(prefers-color-scheme: light)').matches")).get<bool>());
    EXPECT_TRUE(
        PageValue(page, QStringLiteral("matchMedia('not all and (prefers-color-scheme: dark)').matches"))
            .get<bool>());
    EXPECT_EQ(pageBackground(page), LightBackground);

    // A new document of the page is light from its start, its style sheet loaded after it.
    const int ready = view.ReadyCount;
    page->triggerAction(QWebEnginePage::Reload);
    ASSERT_TRUE(WaitFor([&] { return view.ReadyCount > ready; }, 30000));
    EXPECT_FALSE(pagePrefersDark(page));
    EXPECT_EQ(pageBackground(page), LightBackground);

    // And back to dark, the engine's own scheme.
    portalControl(QStringLiteral("SetColorScheme"), {QVariant::fromValue(1u)});
    ASSERT_TRUE(WaitFor([&] { return appearance.IsDark() && pagePrefersDark(page); }, 10000));
    EXPECT_EQ(pageBackground(page), DarkBackground);
    EXPECT_EQ(splash.palette().color(QPalette::Window), darkSplash);
    EXPECT_TRUE(app->ShownErrors.isEmpty());
}

TEST(Appearance, TheDeveloperOptionDecidesWhateverTheSystemSays) {
    const struct {
        QStringList arguments;
        std::optional<Platform::ColorScheme> forced;
    } cases[] = {
        {{"app"}, std::nullopt},
        {{"app", "--appearance=dark"}, Platform::ColorScheme::Dark},
        {{"app", "--appearance=light", "file.md"}, Platform::ColorScheme::Light},
        {{"app", "--appearance=purple"}, std::nullopt},
        // After "--" it is a file's name.
        {{"app", "--", "--appearance=dark"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(Appearance::Forced(c.arguments), c.forced);
    }

    const QPalette before = QApplication::palette();
    {
        Appearance forced({QStringLiteral("app"), QStringLiteral("--appearance=light")});
        EXPECT_TRUE(forced.IsForced());
        EXPECT_FALSE(forced.IsDark());
        QSignalSpy changed(&forced, &Appearance::Changed);
        portalControl(QStringLiteral("SetColorScheme"), {QVariant::fromValue(1u)});
        portalControl(QStringLiteral("SetColorScheme"), {QVariant::fromValue(2u)});
        // The application's own appearance (the system's) has seen both: so would a forced one.
        ASSERT_TRUE(WaitFor([] { return !TestApplication::Instance()->Appearance().IsDark(); }, 10000));
        ASSERT_TRUE(PostedEventsHandled());
        EXPECT_TRUE(changed.isEmpty());
        EXPECT_FALSE(forced.IsDark());
    }
    QApplication::setPalette(before);
}

// Without a portal: GTK_THEME, then GTK's settings files, and their changes, live.
TEST(Appearance, WithoutAPortalTheGtkThemeDecides) {
    TempEnvironment env;
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (bus->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")))
        portalControl(QStringLiteral("Leave"));
    ASSERT_TRUE(WaitFor(
        [&] { return !bus->isServiceRegistered(QStringLiteral("org.freedesktop.portal.Desktop")); }, 10000));

    const QString gtk3 = env.Root() + QStringLiteral("/home/.config/gtk-3.0/settings.ini");
    const QString gtk4 = env.Root() + QStringLiteral("/home/.config/gtk-4.0/settings.ini");
    const auto write = [](const QString& path, const QByteArray& text) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    };
    const struct {
        const char* what;
        QByteArray gtkTheme; // GTK_THEME, empty: unset
        QByteArray gtk3Text; // empty: no file
        QByteArray gtk4Text;
        Platform::ColorScheme scheme;
        const char* source;
    } cases[] = {
        {"nothing at all", "", "", "", Platform::ColorScheme::Light, "none"},
        {"GTK_THEME dark", "Adwaita:dark", "[Settings]\ngtk-theme-name=Adwaita\n", "",
         Platform::ColorScheme::Dark, "gtk"},
        {"GTK_THEME light", "Adwaita", "[Settings]\ngtk-theme-name=Adwaita-dark\n", "",
         Platform::ColorScheme::Light, "gtk"},
        {"dark theme name", "", "[Settings]\ngtk-theme-name=Yaru-Dark\n", "", Platform::ColorScheme::Dark,
         "gtk"},
        {"prefers dark", "", "[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=true\n",
         "", Platform::ColorScheme::Dark, "gtk"},
        {"GTK 4 first", "", "[Settings]\ngtk-theme-name=Adwaita-dark\n",
         "[Settings]\ngtk-theme-name=Adwaita\n", Platform::ColorScheme::Light, "gtk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(gtk3);
        QFile::remove(gtk4);
        if (!c.gtk3Text.isEmpty())
            write(gtk3, c.gtk3Text);
        if (!c.gtk4Text.isEmpty())
            write(gtk4, c.gtk4Text);
        if (c.gtkTheme.isEmpty())
            qunsetenv("GTK_THEME");
        else
            qputenv("GTK_THEME", c.gtkTheme);
        Platform::SystemAppearance system;
        EXPECT_EQ(system.Current(), c.scheme);
        EXPECT_STREQ(system.Source(), c.source);
    }
    qunsetenv("GTK_THEME");

    // The settings file changes while the application runs.
    QFile::remove(gtk4);
    write(gtk3, "[Settings]\ngtk-theme-name=Adwaita\n");
    Platform::SystemAppearance system;
    ASSERT_EQ(system.Current(), Platform::ColorScheme::Light);
    QSignalSpy changed(&system, &Platform::SystemAppearance::Changed);
    write(gtk3, "[Settings]\ngtk-theme-name=Adwaita-dark\n");
    ASSERT_TRUE(changed.wait(10000));
    EXPECT_EQ(system.Current(), Platform::ColorScheme::Dark);
}

} // namespace

int main(int argc, char** argv) {
    // The bus and the stand-in portal live for the whole run: the application reads the
    // appearance as it is built.
    PrivateSessionBus session;
    if (!session.Start(FAKE_PORTAL_EXECUTABLE " 1")) {
        std::fprintf(stderr,
                     "appearance tests: no private session bus (dbus-daemon) or no stand-in portal\n");
        return 1;
    }
    return RunGuiTests(argc, argv);
}
