// The demo's tray item and "Scan screen" on a Wayland desktop (a headless Weston, started by
// tests/wayland/run-under-weston), with a private session bus on which a stand-in desktop serves
// a tray's StatusNotifierWatcher and the screenshot portal. The tray host's part (reading the
// item, pressing it, showing its menu) is played by the test over D-Bus, as a panel would.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "barcode_pictures.h"
#include "page_server.h"
#include "platform/screen_capture.h"
#include "platform/system_tray.h"
#include "platform/window_system.h"
#include "shell/scanner_window.h"
#include "shell/tray_item_main.h"
#include "shell/window_main.h"
#include "support/private_session_bus.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "tray_owner.h"
#include "widgets/remembered_geometry.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

const QString ItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// Calls the stand-in desktop's /control object and returns its answer's first value.
QVariant control(const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.tessavinbundle.test.FakeDesktop"), QStringLiteral("/control"),
        QStringLiteral("org.tessavinbundle.test.FakeDesktop"), method);
    call.setArguments(arguments);
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage) << answer.errorMessage().toStdString();
    return answer.arguments().value(0);
}

// A call to the item as the tray host makes it. The item answers on this thread, so the call
// waits with the event loop turning.
QDBusMessage callItem(const QString& service, const QString& path, const QString& interface,
                      const QString& method, const QVariantList& arguments) {
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, method);
    call.setArguments(arguments);
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
    static_cast<void>(QTest::qWaitFor([&] { return pending.isFinished(); }, 10000));
    return pending.reply();
}

// A property of the item as a tray host reads it.
QVariant itemProperty(const QString& service, const QString& name) {
    const QDBusMessage answer = callItem(service, QStringLiteral("/StatusNotifierItem"),
                                         QStringLiteral("org.freedesktop.DBus.Properties"),
                                         QStringLiteral("Get"), {ItemInterface, name});
    EXPECT_EQ(answer.type(), QDBusMessage::ReplyMessage)
        << name.toStdString() << answer.errorMessage().toStdString();
    return answer.arguments().value(0).value<QDBusVariant>().variant();
}

// The ToolTip property, (sa(iiay)ss): its title.
QString toolTipTitle(const QVariant& toolTip) {
    const QDBusArgument argument = toolTip.value<QDBusArgument>();
    QString iconName, title, text;
    argument.beginStructure();
    argument >> iconName;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
    }
    argument.endArray();
    argument >> title >> text;
    argument.endStructure();
    return title;
}

// How many pictures the IconPixmap property, a(iiay), holds that are not empty.
int iconPictures(const QVariant& pixmaps) {
    const QDBusArgument argument = pixmaps.value<QDBusArgument>();
    int count = 0;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        argument.beginStructure();
        argument >> width >> height >> bytes;
        argument.endStructure();
        if (width > 0 && height > 0 && bytes.size() == width * height * 4)
            ++count;
    }
    argument.endArray();
    return count;
}

// The labels and ids of a DBusMenu layout, (ia{sv}av), depth first.
void menuLabels(const QDBusArgument& layout, QMap<QString, int>& labels) {
    int id = 0;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    if (properties.contains(QStringLiteral("label")))
        labels.insert(properties.value(QStringLiteral("label")).toString(), id);
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        menuLabels(child.variant().value<QDBusArgument>(), labels);
    }
    layout.endArray();
    layout.endStructure();
}

TEST(WaylandDesktop, RunsOnWayland) {
    EXPECT_TRUE(QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        << QGuiApplication::platformName().toStdString();
    EXPECT_STREQ(Platform::ScreenCapture::Method(), "portal");
}

// The compositor places windows: no place is remembered (it would move the window in a later X11
// session) or restored, the size still is.
TEST(WaylandDesktop, AWindowsSizeIsRememberedAndItsPlaceIsLeftToTheCompositor) {
    EXPECT_FALSE(Platform::WindowPlacesAreKnown());
    EXPECT_FALSE(Platform::MinimisedStateIsReported());
    QWidget window;
    window.resize(420, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QMap<QString, QVariant> stored;
    const auto write = [&](const QString& name, const QVariant& value) { stored.insert(name, value); };
    RememberedGeometry::RememberPosition(window, write);
    RememberedGeometry::RememberSize(window, write);
    EXPECT_EQ(stored.keys(), (QStringList{QStringLiteral("height"), QStringLiteral("width")}));
    EXPECT_EQ(stored.value(QStringLiteral("width")).toInt(), 420);

    const QMap<QString, QVariant> saved{{QStringLiteral("left"), 300},
                                        {QStringLiteral("top"), 200},
                                        {QStringLiteral("width"), 500},
                                        {QStringLiteral("height"), 320}};
    const QPoint before = window.pos();
    RememberedGeometry::Restore(
        window, [&](const QString& name, const QVariant& fallback) { return saved.value(name, fallback); });
    EXPECT_EQ(window.size(), QSize(500, 320));
    EXPECT_EQ(window.pos(), before);
}

TEST(WaylandTray, TheItemRegistersWithTheWatcherAndItsHostShowsThePressesAndTheMenu) {
    TempEnvironment env;
    PageServer server;
    TestApplication::Instance()->ShownErrors.clear();
    ASSERT_EQ(Platform::AvailableSystemTray(), Platform::SystemTray::StatusNotifier);
    EXPECT_EQ(trayItemMain::MissingTray(), QString());

    TrayOwner owner(server.URL());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return owner.LoadingState() == View::Complete && owner.isVisible(); }, 30000));
    owner.installTrayItem();
    ASSERT_NE(owner.trayItem, nullptr);
    ASSERT_TRUE(
        QTest::qWaitFor([] { return !control(QStringLiteral("Items")).toStringList().isEmpty(); }, 10000));
    const QString item = control(QStringLiteral("Items")).toStringList().constFirst();

    // What the host draws: the demo's icon and tooltip, an active item, and a menu of its own.
    EXPECT_EQ(toolTipTitle(itemProperty(item, QStringLiteral("ToolTip"))),
              QStringLiteral("TessavinBundle Demo"));
    EXPECT_GT(iconPictures(itemProperty(item, QStringLiteral("IconPixmap"))), 0);
    EXPECT_EQ(itemProperty(item, QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    const QString menuPath = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
    ASSERT_FALSE(menuPath.isEmpty());

    // A left click on the item (the host's Activate) shows the hidden owner.
    owner.hide();
    const QDBusMessage activated = callItem(item, QStringLiteral("/StatusNotifierItem"), ItemInterface,
                                            QStringLiteral("Activate"), {0, 0});
    EXPECT_EQ(activated.type(), QDBusMessage::ReplyMessage) << activated.errorMessage().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return owner.isVisible(); }, 10000));

    // The host shows the menu from its layout; "Exit" clicked there closes the owner through its
    // closing steps, which end the application's event loop.
    const QDBusMessage layout = callItem(item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                         QStringLiteral("GetLayout"), {0, -1, QStringList()});
    ASSERT_EQ(layout.type(), QDBusMessage::ReplyMessage) << layout.errorMessage().toStdString();
    QMap<QString, int> labels;
    menuLabels(layout.arguments().value(1).value<QDBusArgument>(), labels);
    ASSERT_EQ(labels.keys(), QStringList{QStringLiteral("Exit")});
    QDBusMessage click = QDBusMessage::createMethodCall(
        item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    click.setArguments({labels.value(QStringLiteral("Exit")), QStringLiteral("clicked"),
                        QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
    QTimer::singleShot(0, [&] { QDBusConnection::sessionBus().asyncCall(click); });
    QTimer::singleShot(20000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(owner.isVisible());
    EXPECT_EQ(owner.Viewer(), nullptr);
    EXPECT_EQ(TestApplication::Instance()->ShownErrors, QStringList());
}

TEST(WaylandTray, WithoutAWatcherThereIsNoTrayAndTheReasonSaysWhy) {
    TempEnvironment env;
    PageServer server;
    control(QStringLiteral("LeaveTray"));
    EXPECT_EQ(Platform::AvailableSystemTray(), Platform::SystemTray::None);
    const QString reason = trayItemMain::MissingTray();
    EXPECT_TRUE(reason.contains(QLatin1String("StatusNotifierWatcher"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QLatin1String("Wayland"))) << reason.toStdString();

    TrayOwner owner(server.URL());
    ASSERT_TRUE(QTest::qWaitFor([&] { return owner.LoadingState() == View::Complete; }, 30000));
    owner.installTrayItem();
    EXPECT_EQ(owner.trayItem, nullptr);
    control(QStringLiteral("ReturnTray"));
    EXPECT_EQ(Platform::AvailableSystemTray(), Platform::SystemTray::StatusNotifier);
}

// "Scan screen" asks the portal for the picture: what it answers, and when it does not.
TEST(WaylandScanScreen, ThePortalsPictureIsReadAndEveryOtherAnswerIsSaidInTheWindow) {
    TempEnvironment env;
    FrameSources::Override none([] { return std::vector<FrameSourceChoice>{}; });
    const QString code = QStringLiteral("https://tessavinbundle.example/wayland/3");
    const QString picture = env.Path(QStringLiteral("screen.png"));
    ASSERT_TRUE(OnGround(QrPicture(code, 4), QSize(640, 400), QPoint(200, 100), Qt::white).save(picture));
    const QString notAPicture = env.WriteFile(QStringLiteral("screen.txt"), "not a picture");

    const struct {
        const char* what;
        uint response;
        QString file;
        bool silent;
        bool portalThere;
        QString outcome;  // the code read, or empty
        const char* says; // a part of the status line when nothing was read
    } cases[] = {
        {"the picture", 0, picture, false, true, code, ""},
        {"cancelled by the user", 1, {}, false, true, {}, "The screenshot was cancelled."},
        {"refused", 2, {}, false, true, {}, "The desktop refused to take a screenshot."},
        {"a file that is no picture", 0, notAPicture, false, true, {}, "could not be read."},
        {"a missing file", 0, env.Path(QStringLiteral("gone.png")), false, true, {}, "could not be read."},
        {"no answer", 0, {}, true, true, {}, "did not answer within 2 seconds"},
        {"call refused", 99, {}, false, true, {}, "refused the request: Screenshots are not allowed here"},
        {"no portal", 0, {}, false, false, {}, "No screenshot service answered on this desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        control(QStringLiteral("SetScreenshotAnswer"), {c.response, c.file, c.silent});
        if (!c.portalThere)
            control(QStringLiteral("LeavePortal"));
        const int requestsBefore = control(QStringLiteral("ScreenshotRequests")).toInt();

        windowScanner scanning(nullptr);
        scanning.SetScreenAnswerLimit(2000);
        QStringList outcomes;
        QObject::connect(&scanning, &windowScanner::Completed,
                         [&](const QString& text) { outcomes << text; });
        QObject::connect(&scanning, &windowScanner::Failed, [&] { outcomes << QStringLiteral("failed"); });
        QObject::connect(&scanning, &windowScanner::Cancelled,
                         [&] { outcomes << QStringLiteral("cancelled"); });
        scanning.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&scanning));
        auto* status = scanning.findChild<QLabel*>(QStringLiteral("labelStatus"));
        auto* scanScreen = scanning.findChild<QPushButton*>(QStringLiteral("buttonScanScreen"));
        scanScreen->click();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return !outcomes.isEmpty() ||
                       status->text().startsWith(QLatin1String("The screen could not be read."));
            },
            20000))
            << status->text().toStdString();

        if (!c.outcome.isEmpty()) {
            EXPECT_EQ(outcomes, QStringList{c.outcome});
            EXPECT_FALSE(control(QStringLiteral("LastScreenshotWasInteractive")).toBool());
        } else {
            // Said in the window, which is back and offers the other ways; no outcome yet.
            EXPECT_TRUE(outcomes.isEmpty()) << outcomes.join(',').toStdString();
            EXPECT_TRUE(status->text().contains(QLatin1String(c.says))) << status->text().toStdString();
            EXPECT_TRUE(scanning.isVisible());
            EXPECT_TRUE(scanScreen->isEnabled());
        }
        EXPECT_EQ(control(QStringLiteral("ScreenshotRequests")).toInt(),
                  requestsBefore + (c.portalThere ? 1 : 0));
        if (!c.portalThere)
            control(QStringLiteral("ReturnPortal"));
    }
}

} // namespace

int main(int argc, char** argv) {
    // The bus and the stand-in desktop live for the whole run: Qt looks for a tray host once, as
    // the application first asks.
    PrivateSessionBus bus;
    if (!bus.Start(FAKE_DESKTOP_EXECUTABLE)) {
        std::fprintf(stderr,
                     "wayland desktop tests: no private session bus (dbus-daemon) or no stand-in desktop\n");
        return 1;
    }
    return RunGuiTests(argc, argv);
}
