// The page's Web Notifications on the desktop, against a stand-in notification server on a
// private session bus: the child's page is granted the permission and its notifications reach
// the server (title, escaped body, icon, the click action); the server's click brings the window
// forward and fires the page's click, its dismissal the page's close; the page's own close and a
// tag's replacement reach the server. Another origin is refused the permission.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "../bundle/view_test_support.h"
#include "../e2e/demo_window.h"
#include "../e2e/page_support.h"
#include "desktop/page_notifications.h"
#include "support/private_session_bus.h"
#include "support/test_application.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Asks the stand-in server (its /control object) to act or to tell.
QDBusMessage serverControl(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/control"),
        QStringLiteral("org.tessavinbundle.test.FakeNotifications"), method);
    call.setArguments(arguments);
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    return answer;
}

// Every call the server has had, oldest first.
Json serverCalls() {
    const QDBusMessage answer = serverControl(QStringLiteral("Received"));
    return answer.arguments().isEmpty()
               ? Json::array()
               : Json::parse(answer.arguments().constFirst().toString().toStdString());
}

Json notifies() {
    Json list = Json::array();
    for (const Json& call : serverCalls())
        if (call["method"] == "Notify")
            list.push_back(call);
    return list;
}

Json pageEvents(QWebEnginePage* page) {
    return PageValue(page, QStringLiteral("window.noted || []"));
}

// Installs a desktop entry for this user, as a package installs it for everyone.
void installEntry(const TempEnvironment& env, const QString& id, const QByteArray& text) {
    env.WriteFile(QDir(env.Root()).relativeFilePath(env.DataHome()) + QStringLiteral("/applications/") + id +
                      QStringLiteral(".desktop"),
                  text);
}

TEST(Notifications, ThePagesNotificationsShowOnTheDesktopAndAClickComesBack) {
    TempEnvironment env;
    auto* app = TestApplication::Instance();
    app->ShownErrors.clear();
    // The application's name, kept out of window titles, and its installed desktop entry.
    app->setApplicationDisplayName(QStringLiteral("Notes & Co"));
    installEntry(env, DemoBundleIdentifier,
                 "[Desktop Entry]\nType=Application\nName=Notes & Co\nIcon[de]=notizen\nIcon = "
                 "com.tessavinbundle.demo\n");
    const auto window = OpenDemoWindow();
    RecordingView& view = *window;
    ASSERT_TRUE(DemoPageShown(view));
    QWebEnginePage* page = view.Viewer()->page();

    EXPECT_EQ(PageValue(page, QStringLiteral("Notification.requestPermission()")), "granted");
    EXPECT_EQ(PageValue(page, QStringLiteral("Notification.permission")), "granted");
    // A notification with a picture larger than a desktop shows.
    PageValue(page, QStringLiteral(R"((() => {
        window.noted = [];
        const canvas = document.createElement('canvas');
        canvas.width = 300; canvas.height = 150;
        const g = canvas.getContext('2d'); g.fillStyle = '#3d8bfd'; g.fillRect(0, 0, 300, 150);
        window.listen = (n, name) => { for (const kind of ['show', 'click', 'close'])
            n.addEventListener(kind, () => noted.push(name + ':' + kind)); return n; };
        window.first = listen(new Notification('Hello <you>', {body: 'Tea & <b>cake</b>', icon: canvas.toDataURL()}), 'first');
        return true; })())"));
    ASSERT_TRUE(WaitFor([&] { return notifies().size() == 1; }, 20000));
    const Json shown = notifies()[0];
    EXPECT_EQ(shown["summary"], "Hello <you>");
    // The server reads markup: the page's text stays text.
    EXPECT_EQ(shown["body"], "Tea &amp; &lt;b&gt;cake&lt;/b&gt;");
    EXPECT_EQ(shown["actions"], Json::parse(R"(["default", "Open"])"));
    EXPECT_EQ(shown["replacesId"], 0);
    // Named as the application, with its icon and desktop entry, which the desktop shows and
    // files the notification under.
    EXPECT_EQ(shown["appName"], "Notes & Co");
    EXPECT_EQ(shown["appIcon"], "com.tessavinbundle.demo");
    EXPECT_EQ(shown["desktopEntry"], DemoBundleIdentifier.toStdString());
    EXPECT_EQ(shown["image"]["width"], 128);
    EXPECT_EQ(shown["image"]["height"], 64);
    EXPECT_EQ(shown["image"]["channels"], 4);
    EXPECT_EQ(shown["image"]["bytes"], 128 * 64 * 4);
    ASSERT_TRUE(WaitFor([&] { return pageEvents(page) == Json::parse(R"(["first:show"])"); }, 10000));

    // The user clicks it while the window is minimized: the window comes forward, the page hears.
    view.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return view.isMinimized(); }, 10000));
    serverControl(QStringLiteral("Invoke"),
                  {QVariant::fromValue(uint(shown["id"].get<int>())), QStringLiteral("default")});
    ASSERT_TRUE(WaitFor([&] { return pageEvents(page).size() == 2; }, 10000));
    EXPECT_EQ(pageEvents(page)[1], "first:click");
    EXPECT_FALSE(view.isMinimized());
    EXPECT_TRUE(view.isVisible());
    // Another action name is no click.
    serverControl(QStringLiteral("Invoke"),
                  {QVariant::fromValue(uint(shown["id"].get<int>())), QStringLiteral("other")});
    // The user dismisses it: the page's close.
    serverControl(QStringLiteral("Dismiss"), {QVariant::fromValue(uint(shown["id"].get<int>()))});
    ASSERT_TRUE(WaitFor([&] { return pageEvents(page).size() == 3; }, 10000));
    EXPECT_EQ(pageEvents(page), Json::parse(R"(["first:show", "first:click", "first:close"])"));

    // The page closes one itself: the desktop takes it down.
    PageValue(page, QStringLiteral("(window.second = listen(new Notification('Second'), 'second'), true)"));
    ASSERT_TRUE(WaitFor([&] { return notifies().size() == 2; }, 10000));
    const int second = notifies()[1]["id"].get<int>();
    ASSERT_TRUE(WaitFor([&] { return pageEvents(page).size() == 4; }, 10000));
    PageValue(page, QStringLiteral("(second.close(), true)"));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Json& call : serverCalls())
                if (call["method"] == "CloseNotification" && call["id"] == second)
                    return true;
            return false;
        },
        10000));

    // A notification with the tag of one shown takes its place on the desktop.
    PageValue(page, QStringLiteral("(listen(new Notification('Third', {tag: 'news'}), 'third'), true)"));
    ASSERT_TRUE(WaitFor([&] { return notifies().size() == 3; }, 10000));
    // Its id has come back before the next one is made.
    ASSERT_TRUE(WaitFor([&] { return pageEvents(page).size() >= 6; }, 10000)) << pageEvents(page).dump();
    PageValue(page, QStringLiteral("(listen(new Notification('Fourth', {tag: 'news'}), 'fourth'), true)"));
    ASSERT_TRUE(WaitFor([&] { return notifies().size() == 4; }, 10000));
    EXPECT_EQ(notifies()[3]["replacesId"], notifies()[2]["id"]);
    EXPECT_EQ(notifies()[3]["summary"], "Fourth");
    EXPECT_TRUE(app->ShownErrors.isEmpty());
}

TEST(Notifications, TheSenderCarriesTheIconThatTheInstalledEntryNames) {
    TempEnvironment env;
    const QString id = QStringLiteral("org.example.notes");
    const std::pair<const char*, QByteArray> entries[] = {
        {"", ""}, // none installed
        {"notes-icon", "[Desktop Entry]\nName=Notes\nIcon=notes-icon\n"},
        {"/opt/notes/icon.png", "# comment\n[Desktop Entry]\nIcon=/opt/notes/icon.png\nExec=notes\n"},
        // Only the localised key, or the key of another group: no icon.
        {"", "[Desktop Entry]\nIcon[fr]=notes-fr\n[Desktop Action New]\nIcon=notes-new\n"},
    };
    for (const auto& [icon, text] : entries) {
        SCOPED_TRACE(text.toStdString());
        QFile::remove(env.DataHome() + QStringLiteral("/applications/") + id + QStringLiteral(".desktop"));
        if (!text.isEmpty())
            installEntry(env, id, text);
        const auto sender = Platform::DesktopNotifications::SenderOf(QStringLiteral("Notes"), id);
        EXPECT_EQ(sender.Name, QStringLiteral("Notes"));
        EXPECT_EQ(sender.DesktopEntry, id);
        EXPECT_EQ(sender.Icon, QLatin1String(icon));
    }
    // A desktop file name the application set itself is its entry.
    installEntry(env, QStringLiteral("org.example.other"), "[Desktop Entry]\nIcon=other\n");
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.other.desktop"));
    const auto sender = Platform::DesktopNotifications::SenderOf({}, {});
    QGuiApplication::setDesktopFileName(QString());
    EXPECT_EQ(sender.DesktopEntry, QStringLiteral("org.example.other"));
    EXPECT_EQ(sender.Icon, QStringLiteral("other"));
    EXPECT_FALSE(sender.Name.isEmpty());
}

TEST(Notifications, OnlyTheApplicationsSiteIsGrantedThePermission) {
    TempEnvironment env;
    const auto window = OpenDemoWindow();
    RecordingView& view = *window;
    ASSERT_TRUE(DemoPageShown(view));
    const QUrl site = view.Viewer()->url();
    // The same child seen as "localhost" is another origin. A page of its own, whose
    // notifications are shown for a site: only that site's request is granted.
    const QUrl other(QStringLiteral("http://localhost:%1/").arg(site.port()));
    for (const auto& [shownSite, expected] : {std::pair{site, "denied"}, std::pair{other, "granted"}}) {
        SCOPED_TRACE(shownSite.toString().toStdString());
        QWidget window;
        auto* page = new QWebEnginePage(QWebEngineProfile::defaultProfile(), &window);
        new PageNotifications(*page, shownSite, window);
        bool loaded = false;
        QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
        page->load(other);
        ASSERT_TRUE(WaitFor([&] { return loaded; }, 20000));
        EXPECT_EQ(PageValue(page, QStringLiteral("Notification.requestPermission()")), expected);
        delete page;
    }
}

} // namespace

int main(int argc, char** argv) {
    // The bus and the stand-in server live for the whole run.
    PrivateSessionBus session;
    if (!session.Start(FAKE_NOTIFICATIONS_EXECUTABLE)) {
        std::fprintf(stderr,
                     "notification tests: no private session bus (dbus-daemon) or no stand-in server\n");
        return 1;
    }
    return RunGuiTests(argc, argv);
}
