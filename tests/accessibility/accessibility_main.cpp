#include <gtest/gtest.h>

#include <cstdlib>

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "../shell/desktop_session.h"
#include "accessibility_session.h"
#include "support/leak_check.h"
#include "support/private_session_bus.h"
#include "support/test_application.h"

namespace TessavinBundle::Testing {

namespace {
QString problem;
} // namespace

QString AccessibilityProblem() {
    return problem.isEmpty() ? DesktopSession::Problem() : problem;
}

Json ReadAccessibleTree() {
    QProcess reader;
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral(READ_TREE_SCRIPT), QCoreApplication::applicationName()});
    if (!QTest::qWaitFor([&] { return reader.state() == QProcess::NotRunning; }, 60000)) {
        reader.kill();
        reader.waitForFinished();
        ADD_FAILURE() << "the tree reader did not finish";
        return Json::array();
    }
    const QByteArray out = reader.readAllStandardOutput();
    if (reader.exitCode() != 0)
        return Json::array();
    Json tree = Json::parse(out.toStdString(), nullptr, false);
    return tree.is_array() ? tree : Json::array();
}

Json FindAccessible(const Json& tree, const std::string& role, const std::string& name) {
    for (const Json& element : tree)
        if (element.value("role", "") == role && element.value("name", "") == name)
            return element;
    return nullptr;
}

} // namespace TessavinBundle::Testing

using namespace TessavinBundle::Testing;

namespace {

// Switches assistive technology on as a screen reader does: the accessibility bus's status.
// Asking starts the bus's launcher (D-Bus activation from at-spi2-core's service file). The
// application object does not exist yet, so this is dbus-send's call, not one of Qt's.
bool switchAssistiveTechnologyOn() {
    return QProcess::execute(QStringLiteral("dbus-send"),
                             {QStringLiteral("--session"), QStringLiteral("--print-reply"),
                              QStringLiteral("--reply-timeout=20000"), QStringLiteral("--dest=org.a11y.Bus"),
                              QStringLiteral("/org/a11y/bus"),
                              QStringLiteral("org.freedesktop.DBus.Properties.Set"),
                              QStringLiteral("string:org.a11y.Status"), QStringLiteral("string:IsEnabled"),
                              QStringLiteral("variant:boolean:true")}) == 0;
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The accessibility bus keeps its sockets in the runtime folder: the lane's own.
    QTemporaryDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1);
    // The bus's launcher keeps IsEnabled in GSettings: in its memory, not the user's dconf.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    DesktopSession desktop;
    PrivateSessionBus bus;
    if (!QFileInfo(QStringLiteral("/usr/libexec/at-spi-bus-launcher")).isExecutable())
        problem = QStringLiteral("at-spi2-core is not installed (scripts/install-deps installs it)");
    else if (QProcess::execute(QStringLiteral("/usr/bin/python3"),
                               {QStringLiteral("-c"), QStringLiteral("import pyatspi")}) != 0)
        problem = QStringLiteral("python3-pyatspi is not installed (scripts/install-deps installs it)");
    // The desktop states reduced motion and higher contrast in the portal's own keys.
    else if (!bus.Start(FAKE_PORTAL_EXECUTABLE " 2 org.freedesktop.appearance/contrast=u:1 "
                                               "org.freedesktop.appearance/reduced-motion=u:1"))
        problem = QStringLiteral("the private session bus or the stand-in portal did not start");
    else if (!switchAssistiveTechnologyOn())
        problem = QStringLiteral("the accessibility bus did not start");
    TestApplication app(argc, argv);
    desktop.WaitForTray();
    const int status = RUN_ALL_TESTS();
    TessavinBundle::Testing::CheckLeaksWhileTheDisplayIsOpen();
    return status;
}
