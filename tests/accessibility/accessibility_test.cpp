// Under assistive technology, as a screen reader reads it: the demo page's elements are in the
// application's tree with their names and roles; the message dialog's texts and buttons are
// read out, its default button has the focus and a key answers it; the desktop's reduced motion
// and higher contrast reach the page's media queries and the demo's style sheet.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QWebEnginePage>

#include "../bundle/view_test_support.h"
#include "../e2e/demo_window.h"
#include "../e2e/page_support.h"
#include "../shell/box_answer.h"
#include "../shell/desktop_session.h"
#include "accessibility_session.h"
#include "bundle/appearance.h"
#include "platform/assistive_technology.h"
#include "platform/system_appearance.h"
#include "shell/scanner_window.h"
#include "shell/window_splash.h"
#include "widgets/message_dialog.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

#define SKIP_WITHOUT_LANE()                                                                                  \
    if (const QString why = AccessibilityProblem(); !why.isEmpty())                                          \
    GTEST_SKIP() << why.toStdString()

bool has(const Json& element, const char* state) {
    if (!element.is_object())
        return false;
    const Json& states = element["states"];
    return std::find(states.begin(), states.end(), state) != states.end();
}

// Reads the tree until it holds every (role, name) asked for; the last tree read.
Json treeWith(const std::vector<std::pair<std::string, std::string>>& wanted) {
    Json tree;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            tree = ReadAccessibleTree();
            for (const auto& [role, name] : wanted)
                if (FindAccessible(tree, role, name).is_null())
                    return false;
            return true;
        },
        60000));
    return tree;
}

// The description of the first element with this role and name; empty when there is none.
std::string descriptionOf(const Json& tree, const std::string& role, const std::string& name) {
    const Json element = FindAccessible(tree, role, name);
    return element.is_object() ? element.value("description", "") : std::string();
}

std::string excerpt(const Json& tree) {
    std::string text;
    for (const Json& element : tree)
        text += std::string(2 * element["depth"].get<int>(), ' ') + "[" + element["role"].get<std::string>() +
                "] '" + element["name"].get<std::string>() + "'\n";
    return text;
}

TEST(Accessibility, TheDemoPageIsInTheTreeWithItsNamesAndRoles) {
    SKIP_WITHOUT_LANE();
    TempEnvironment env;
    const auto window = OpenDemoWindow();
    ASSERT_TRUE(DemoPageShown(*window));
    window->activateWindow();
    const Json tree = treeWith({{"document web", "TessavinBundle Demo"},
                                {"heading", "TessavinBundle Demo"},
                                {"push button", "Show"},
                                {"text", "Title"}});
    SCOPED_TRACE(excerpt(tree));
    // The page's heading, a button and a labelled text field, as the page names them.
    EXPECT_FALSE(FindAccessible(tree, "document web", "TessavinBundle Demo").is_null());
    EXPECT_FALSE(FindAccessible(tree, "heading", "TessavinBundle Demo").is_null());
    const Json button = FindAccessible(tree, "push button", "Show");
    ASSERT_FALSE(button.is_null());
    EXPECT_TRUE(has(button, "focusable"));
    const Json field = FindAccessible(tree, "text", "Title");
    ASSERT_FALSE(field.is_null());
    EXPECT_TRUE(has(field, "editable"));
    EXPECT_TRUE(has(field, "focusable"));
    if (const QByteArray out = qgetenv("TESSAVINBUNDLE_A11Y_TREE_OUT"); !out.isEmpty()) {
        QFile file(QString::fromLocal8Bit(out));
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray::fromStdString(excerpt(tree)));
    }

    // Ctrl+F's find bar over the page: its field and its arrow and icon buttons are named too.
    ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("ctrl+f")}));
    const Json withBar = treeWith({{"text", "Find in page"},
                                   {"push button", "Previous match"},
                                   {"push button", "Next match"},
                                   {"push button", "Close find bar"}});
    SCOPED_TRACE(excerpt(withBar));
    for (const char* button : {"Previous match", "Next match", "Close find bar"})
        EXPECT_FALSE(FindAccessible(withBar, "push button", button).is_null()) << button;
    EXPECT_FALSE(FindAccessible(withBar, "text", "Find in page").is_null());
}

TEST(Accessibility, TheMessageDialogIsReadOutAndAnsweredByKeyboard) {
    SKIP_WITHOUT_LANE();
    const struct {
        const char* key;
        int answer;
    } cases[] = {
        {"Return", MessageDialog::ActionPressed},
        {"KP_Enter", MessageDialog::ActionPressed},
        {"Escape", MessageDialog::CancelPressed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        MessageDialog dialog;
        dialog.Title = QStringLiteral("Unsaved changes");
        dialog.Message = QStringLiteral("Save the changes to the report?");
        dialog.Explanation = QStringLiteral("Your changes are lost if you don't save them.");
        dialog.Icon = MessageDialog::CautionIcon;
        dialog.ActionButton.Caption = QStringLiteral("Save");
        dialog.CancelButton.Visible = true;
        dialog.AlternateButton.Visible = true;
        Json tree;
        bool pressed = false;
        BoxAnswer answer([&](QMessageBox& box) {
            box.activateWindow();
            tree =
                treeWith({{"push button", "Save"}, {"push button", "Cancel"}, {"push button", "Don't Save"}});
            pressed = XDoTool({QStringLiteral("key"), QString::fromLatin1(c.key)});
            // A key that did not end it fails below; the test goes on.
            if (!QTest::qWaitFor([&] { return !box.isVisible(); }, 10000))
                box.done(-1);
        });
        const int result = dialog.Show();
        ASSERT_TRUE(answer.Seen());
        SCOPED_TRACE(excerpt(tree));
        EXPECT_TRUE(pressed);
        EXPECT_EQ(result, c.answer);

        // The window is named by its title and read as an alert; its texts are in it.
        bool alert = false;
        for (const Json& element : tree)
            alert = alert || ((element["role"] == "alert" || element["role"] == "dialog") &&
                              element["name"] == "Unsaved changes");
        EXPECT_TRUE(alert);
        bool message = false;
        bool explanation = false;
        for (const Json& element : tree) {
            const std::string text =
                element["name"].get<std::string>() + " " + element["description"].get<std::string>();
            message = message || text.find("Save the changes to the report?") != std::string::npos;
            explanation = explanation || text.find("lost if you don't save") != std::string::npos;
        }
        EXPECT_TRUE(message);
        EXPECT_TRUE(explanation);
        // The default button has the focus, the others can take it.
        EXPECT_TRUE(has(FindAccessible(tree, "push button", "Save"), "focused"));
        EXPECT_FALSE(has(FindAccessible(tree, "push button", "Don't Save"), "focused"));
        EXPECT_TRUE(has(FindAccessible(tree, "push button", "Cancel"), "focusable"));
    }
}

// The splash announces its progress through its description; the scanner's controls are named
// and answer the keyboard.
TEST(Accessibility, TheHostsOwnWindowsAreNamedAndFollowTheKeyboard) {
    SKIP_WITHOUT_LANE();
    const std::string starting = QCoreApplication::applicationName().toStdString() + " is starting";
    {
        windowSplash splash;
        splash.show();
        splash.SetStatus(QStringLiteral("Installing the application"));
        splash.SetStatusValue(40);
        const Json tree = treeWith({{"filler", starting}, {"progress bar", "Progress"}});
        SCOPED_TRACE(excerpt(tree));
        EXPECT_EQ(descriptionOf(tree, "filler", starting), "Installing the application");
        EXPECT_FALSE(FindAccessible(tree, "progress bar", "Progress").is_null());
        // The next status replaces it.
        splash.SetStatus(QStringLiteral("Starting the application"));
        EXPECT_EQ(descriptionOf(ReadAccessibleTree(), "filler", starting), "Starting the application");
    }
    windowScanner scanner(nullptr);
    QSignalSpy cancelled(&scanner, &windowScanner::Cancelled);
    scanner.show();
    scanner.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&scanner));
    const Json tree =
        treeWith({{"combo box", "Camera"}, {"push button", "Open image…"}, {"push button", "Cancel"}});
    SCOPED_TRACE(excerpt(tree));
    EXPECT_FALSE(FindAccessible(tree, "combo box", "Camera").is_null());
    EXPECT_TRUE(has(FindAccessible(tree, "push button", "Scan screen"), "focusable"));
    // Escape cancels the scan without the mouse.
    ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("Escape")}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !cancelled.isEmpty(); }, 10000));
}

bool pageMatches(QWebEnginePage* page, const char* query) {
    return PageValue(page, QStringLiteral("matchMedia('%1').matches").arg(QLatin1String(query))).get<bool>();
}

TEST(Accessibility, TheDesktopsReducedMotionAndContrastReachThePage) {
    SKIP_WITHOUT_LANE();
    TempEnvironment env;
    const Platform::DisplayPreferences both{true, true};
    EXPECT_EQ(TestApplication::Instance()->Appearance().Preferences(), both);
    EXPECT_EQ(TestApplication::Instance()->Appearance().EnginePreferences(), both);
    const auto window = OpenDemoWindow();
    ASSERT_TRUE(DemoPageShown(*window));
    QWebEnginePage* page = window->Viewer()->page();
    EXPECT_TRUE(pageMatches(page, "(prefers-reduced-motion: reduce)"));
    EXPECT_TRUE(pageMatches(page, "(prefers-contrast: more)"));
    EXPECT_FALSE(pageMatches(page, "(prefers-contrast: no-preference)"));
    // The demo's style sheet honours both: no transitions, and its contrast colours.
    EXPECT_EQ(PageValue(page, QStringLiteral(
                                  "getComputedStyle(document.querySelector('button')).transitionDuration"))
                  .get<std::string>(),
              "0s");
    EXPECT_EQ(PageValue(page, QStringLiteral("getComputedStyle(document.documentElement)"
                                             ".getPropertyValue('--contrast').trim()"))
                  .get<std::string>(),
              "more");
}

// Asks the stand-in portal (its /control object) to change or forget a setting.
void portalSetting(const QString& method, const QString& space, const QString& key,
                   const QVariant& value = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/control"),
        QStringLiteral("org.tessavinbundle.test.FakePortal"), method);
    call << space << key;
    if (value.isValid())
        call << QVariant::fromValue(QDBusVariant(value));
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
}

// Where the preferences come from: the portal's keys, GNOME's settings through the portal where
// it has not those, GTK's settings files where it has neither; each preference on its own.
TEST(Accessibility, ThePreferencesComeFromThePortalThenGnomeThenGtk) {
    SKIP_WITHOUT_LANE();
    const QString appearance = QStringLiteral("org.freedesktop.appearance");
    const QString gnome = QStringLiteral("org.gnome.desktop.interface");
    const QString gnomeA11y = QStringLiteral("org.gnome.desktop.a11y.interface");
    struct Setting {
        QString space, key;
        QVariant value; // invalid: the portal has not the setting
    };
    const struct {
        const char* what;
        std::vector<Setting> portal;
        QByteArray gtk3; // GTK 3's settings.ini; empty: none
        Platform::DisplayPreferences expected;
    } cases[] = {
        {"nothing stated", {}, "", {false, false}},
        {"the portal's keys",
         {{appearance, "reduced-motion", 1u}, {appearance, "contrast", 1u}},
         "[Settings]\ngtk-enable-animations=true\n",
         {true, true}},
        {"the portal's keys say no, over GNOME's and GTK's",
         {{appearance, "reduced-motion", 0u},
          {appearance, "contrast", 0u},
          {gnome, "enable-animations", false},
          {gnomeA11y, "high-contrast", true}},
         "[Settings]\ngtk-enable-animations=0\ngtk-theme-name=HighContrast\n",
         {false, false}},
        {"GNOME's through the portal",
         {{gnome, "enable-animations", false}, {gnomeA11y, "high-contrast", true}},
         "",
         {true, true}},
        {"GTK's files, without a portal key", {}, "[Settings]\ngtk-enable-animations=false\n", {true, false}},
        {"a high-contrast GTK theme", {}, "[Settings]\ngtk-theme-name=HighContrastInverse\n", {false, true}},
    };
    const std::vector<std::pair<QString, QString>> keys{{appearance, QStringLiteral("reduced-motion")},
                                                        {appearance, QStringLiteral("contrast")},
                                                        {gnome, QStringLiteral("enable-animations")},
                                                        {gnomeA11y, QStringLiteral("high-contrast")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempEnvironment env;
        for (const auto& [space, key] : keys)
            portalSetting(QStringLiteral("ForgetSetting"), space, key);
        for (const Setting& setting : c.portal)
            portalSetting(QStringLiteral("SetSetting"), setting.space, setting.key, setting.value);
        if (!c.gtk3.isEmpty()) {
            const QString path = env.Root() + QStringLiteral("/home/.config/gtk-3.0/settings.ini");
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.gtk3);
        }
        Platform::SystemAppearance system;
        EXPECT_EQ(system.Preferences().ReducedMotion, c.expected.ReducedMotion);
        EXPECT_EQ(system.Preferences().MoreContrast, c.expected.MoreContrast);
    }

    // Followed live: the portal's change arrives as it is made.
    for (const auto& [space, key] : keys)
        portalSetting(QStringLiteral("ForgetSetting"), space, key);
    Platform::SystemAppearance system;
    QSignalSpy changed(&system, &Platform::SystemAppearance::PreferencesChanged);
    portalSetting(QStringLiteral("SetSetting"), appearance, QStringLiteral("contrast"), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return system.Preferences().MoreContrast; }, 10000));
    portalSetting(QStringLiteral("SetSetting"), gnome, QStringLiteral("enable-animations"), false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return system.Preferences().ReducedMotion; }, 10000));
    EXPECT_EQ(changed.size(), 2);
    // Put back as the lane started.
    portalSetting(QStringLiteral("SetSetting"), appearance, QStringLiteral("reduced-motion"), 1u);
}

// The desktop's status as a screen reader sets it on the accessibility bus.
void setAssistiveTechnology(const char* property, bool on) {
    QDBusMessage set = QDBusMessage::createMethodCall(
        QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
    set << QStringLiteral("org.a11y.Status") << QString::fromLatin1(property)
        << QVariant::fromValue(QDBusVariant(on));
    const QDBusMessage answer = QDBusConnection::sessionBus().call(set, QDBus::Block, 5000);
    ASSERT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
}

// The desktop's status is followed while running, either property counting, as it changes.
TEST(Accessibility, TheDesktopsAssistiveTechnologyIsFollowedWhileRunning) {
    SKIP_WITHOUT_LANE();
    Platform::AssistiveTechnology desktop;
    ASSERT_TRUE(desktop.IsActive());
    QSignalSpy changed(&desktop, &Platform::AssistiveTechnology::Changed);
    setAssistiveTechnology("IsEnabled", false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !desktop.IsActive(); }, 10000));
    // A screen reader says so in its own property (the bus's launcher then also sets IsEnabled).
    setAssistiveTechnology("ScreenReaderEnabled", true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return desktop.IsActive(); }, 10000));
    EXPECT_EQ(changed.size(), 2);
}

} // namespace
