// The bundle window's title as the X11 window system shows it (_NET_WM_NAME, read with xprop).
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include "desktop_session.h"
#include "page_server.h"
#include "shell/window_main.h"
#include "support/temp_environment.h"
#include "support/test_application.h"
#include "tray_owner.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// The title the window manager is given; empty when it cannot be read.
QString x11Title(const QWidget& window) {
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window.winId()), QStringLiteral("_NET_WM_NAME")});
    if (!xprop.waitForFinished(10000))
        return {};
    // _NET_WM_NAME(UTF8_STRING) = "the title"
    const QString line = QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
    const qsizetype first = line.indexOf(QLatin1Char('"'));
    if (first < 0 || !line.endsWith(QLatin1Char('"')))
        return {};
    return line.mid(first + 1, line.size() - first - 2);
}

TEST(WindowTitle, IsThePageTitleExactlyWhateverDisplayNameTheApplicationSets) {
    if (!DesktopSession::Problem().isEmpty())
        GTEST_SKIP() << DesktopSession::Problem().toStdString();
    if (QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty())
        GTEST_SKIP() << "xprop is not installed (scripts/install-deps installs it)";
    // As the demo names itself; X11 would append this to every title.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("TessavinBundle"));
    TempEnvironment env;
    PageServer server;
    TrayOwner window(server.URL());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.isVisible() && window.windowTitle() == "Shell test page"; }, 20000));
    const QString page = QStringLiteral("Shell test page");
    EXPECT_TRUE(QTest::qWaitFor([&] { return x11Title(window) == page; }, 5000));
    EXPECT_EQ(x11Title(window).toStdString(), page.toStdString());

    window.SetModified(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return x11Title(window) == page + QLatin1Char('*'); }, 5000));
    EXPECT_EQ(x11Title(window).toStdString(), page.toStdString() + "*");
    window.SetModified(false);

    // The name stays the application's own for what it titles itself, such as the error box.
    EXPECT_EQ(TestApplication::Instance()->DisplayName(), QStringLiteral("TessavinBundle"));
}

} // namespace
