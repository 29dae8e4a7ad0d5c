// Links and files handed to the demo: its own start's, then a later start's through the
// single-instance socket; the demo window forwards them to its page as the message "open", and
// the page lists them. The later start is the real demo executable, run as a desktop runs it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "../bundle/view_test_support.h"
#include "page_support.h"
#include "shell/window_main.h"

using namespace TessavinBundle;
using namespace TessavinBundle::Testing;

namespace {

// Warnings logged while a test runs, for the lines that say what was refused.
QStringList* capturedWarnings = nullptr;
QtMessageHandler previousHandler = nullptr;
void captureWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (capturedWarnings && type == QtWarningMsg)
        capturedWarnings->append(message);
    previousHandler(type, context, message);
}

// The items of every "open" message the page received, in order.
QStringList openedOnPage(QWebEnginePage* page) {
    const Json items =
        PageValue(page, QStringLiteral("TessavinBundleDemo.messages().filter((m) => m.name === 'open')"
                                       ".flatMap((m) => m.data.items)"));
    QStringList list;
    for (const Json& item : items)
        list << QString::fromStdString(item.get<std::string>());
    return list;
}

TEST(DemoOpen, TheStartsLinksAndFilesReachThePageInOrderAndOtherSchemesAreRefused) {
    TempEnvironment env;
    TestApplication::Instance()->ShownErrors.clear();
    QStringList warnings;
    capturedWarnings = &warnings;
    previousHandler = qInstallMessageHandler(captureWarnings);

    const QString folder = env.Path(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile notes(folder + QStringLiteral("/notes.md"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Notes\n");
    notes.close();

    // This process is the running demo, started with a link of its own and a file.
    auto* app = TestApplication::Instance();
    app->QueueOpenRequest(
        {{QStringLiteral("tessavinbundle-demo://first"), QStringLiteral("notes.md")}, folder});
    ASSERT_TRUE(app->EnsureSingleInstance(QString::fromLatin1(windowMain::BundleIdentifier)));
    windowMain window;
    ASSERT_TRUE(WaitFor([&] { return window.isVisible(); }, 60000));
    QWebEnginePage* page = window.findChild<QWebEngineView*>()->page();
    PageValue(page, QStringLiteral("TessavinBundleDemo.introduced"));
    const QString notesPath = QDir(folder).absoluteFilePath(QStringLiteral("notes.md"));
    ASSERT_TRUE(WaitFor([&] { return openedOnPage(page).size() == 2; }, 20000));
    EXPECT_EQ(openedOnPage(page), (QStringList{QStringLiteral("tessavinbundle-demo://first"), notesPath}));

    // A later start, from the same folder, with options of its own before its items.
    QProcess later;
    later.setWorkingDirectory(folder);
    later.setProcessChannelMode(QProcess::ForwardedChannels);
    later.start(QStringLiteral(DEMO_EXECUTABLE),
                {QStringLiteral("--tray"), QStringLiteral("tessavinbundle-demo://hello?x=1"),
                 QStringLiteral("./notes.md"), QStringLiteral("https://example.com/elsewhere"),
                 QStringLiteral("missing.md")});
    // The start waits for the running window's answer, which it gives from its event loop.
    ASSERT_TRUE(WaitFor([&] { return later.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(later.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later.exitCode(), 0);

    ASSERT_TRUE(WaitFor([&] { return openedOnPage(page).size() == 4; }, 20000))
        << openedOnPage(page).join(' ').toStdString();
    EXPECT_EQ(openedOnPage(page),
              (QStringList{QStringLiteral("tessavinbundle-demo://first"), notesPath,
                           QStringLiteral("tessavinbundle-demo://hello?x=1"), notesPath}));
    // The page lists them.
    EXPECT_EQ(
        PageValue(page, QStringLiteral(
                            "[...document.querySelectorAll('#openedItems li')].map((e) => e.textContent)")),
        Json::array({"tessavinbundle-demo://first", notesPath.toStdString(),
                     "tessavinbundle-demo://hello?x=1", notesPath.toStdString()}));
    EXPECT_EQ(warnings.filter(QStringLiteral("Open request refused: the scheme https")).size(), 1)
        << warnings.join('\n').toStdString();
    EXPECT_EQ(warnings.filter(QStringLiteral("Open request refused: no such file: missing.md")).size(), 1);

    qInstallMessageHandler(previousHandler);
    capturedWarnings = nullptr;
    EXPECT_TRUE(window.close());
    EXPECT_TRUE(app->ShownErrors.isEmpty());
}

} // namespace
