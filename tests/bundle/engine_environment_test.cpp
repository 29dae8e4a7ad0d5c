// The web engine's start leaves C's environment array where it is: the loader thread reads the
// environment (SQLite, the child's start) while the engine starts on the user-interface thread,
// and an array that moved under it was a crash at start. This suite is its own process, so the
// page below is the first web-engine object and its creation starts the engine.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QUrl>
#include <QWebEnginePage>

#include <unistd.h>

#include "platform/engine_environment.h"
#include "platform/process_family.h"

using namespace TessavinBundle;

namespace {

TEST(EngineEnvironment, TheEngineStartsWithoutMovingTheEnvironment) {
    char** const before = environ;
    const QWebEnginePage page;
    EXPECT_EQ(environ, before) << "the engine added a variable to the environment as it started";
    EXPECT_EQ(qgetenv("force_s3tc_enable"), QByteArray("true"));
}

#ifdef Q_OS_LINUX

TEST(EngineEnvironment, LeanSwitchesGoInFrontAndGiveWayToTheUsersOwn) {
    struct Case {
        const char* Flags;
        const char* Expected;
    };
    const Case cases[] = {
        {"", "--no-unsandboxed-zygote"},
        {"  ", "--no-unsandboxed-zygote"},
        {"--disable-gpu --no-sandbox", "--no-unsandboxed-zygote --disable-gpu --no-sandbox"},
        // The user's own switch of that name, in any spelling the engine takes, is left alone,
        {"--disable-gpu --no-unsandboxed-zygote", "--disable-gpu --no-unsandboxed-zygote"},
        {"-no-unsandboxed-zygote", "-no-unsandboxed-zygote"},
        {"--no-unsandboxed-zygote=1 --in-process-gpu", "--no-unsandboxed-zygote=1 --in-process-gpu"},
        // and with no zygote at all there is none to leave out.
        {"--no-sandbox  --no-zygote", "--no-sandbox  --no-zygote"},
        // A switch that only begins with the name is another switch.
        {"--no-zygote-sandbox", "--no-unsandboxed-zygote --no-zygote-sandbox"},
        {"--js-flags=--no-zygote", "--no-unsandboxed-zygote --js-flags=--no-zygote"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::LeanEngineFlags(QByteArray(c.Flags)), QByteArray(c.Expected))
            << '"' << c.Flags << '"';
}

TEST(EngineEnvironment, WindowsDrawInSoftwareOnlyWithTheEnginesGpuOffAndNoBackendChosen) {
    struct Case {
        const char* Flags;
        bool BackendChosen;
        bool Software;
    };
    const Case cases[] = {
        {"--disable-gpu --no-sandbox", false, true},
        {"--no-sandbox -disable-gpu", false, true},
        {"--disable-gpu=1", false, true},
        {"--no-sandbox", false, false},
        {"", false, false},
        {"--disable-gpu-compositing", false, false},
        {"--js-flags=--disable-gpu", false, false},
        // QT_QUICK_BACKEND or QSG_RHI_BACKEND: the user's own choice stands.
        {"--disable-gpu", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Platform::SoftwareDrawingFor(QByteArray(c.Flags), c.BackendChosen), c.Software)
            << '"' << c.Flags << "\" chosen " << c.BackendChosen;
    // This suite runs with the engine's GPU off and no backend chosen: its windows draw in software.
    ASSERT_FALSE(Platform::QuickBackendChosen());
    EXPECT_EQ(QQuickWindow::sceneGraphBackend(), QStringLiteral("software"));
}

// (process, parent) for every process now.
std::vector<std::pair<pid_t, pid_t>> ProcessParents() {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = name.toInt(&number);
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        // The command name in parentheses may hold spaces and parentheses itself.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            parents.emplace_back(pid, fields[1].toInt());
    }
    return parents;
}

QByteArray CommandLine(pid_t pid) {
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll().replace('\0', ' ') : QByteArray();
}

TEST(EngineEnvironment, TheEngineRunsOnlyItsSandboxedZygoteWithTheUsersFlagsKept) {
    // The suite runs with the user's QTWEBENGINE_CHROMIUM_FLAGS set (the tests' environment); what
    // the user gave is still there, behind the lean switches.
    const QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    EXPECT_TRUE(flags.startsWith("--no-unsandboxed-zygote ")) << flags.constData();
    EXPECT_TRUE(flags.contains(" --no-sandbox")) << flags.constData();

    QWebEnginePage page;
    QSignalSpy loaded(&page, &QWebEnginePage::loadFinished);
    page.setHtml(QStringLiteral("<p>zygotes</p>"));
    ASSERT_TRUE(loaded.wait(60000));

    const std::set<pid_t> family = Platform::WithDescendants({getpid()}, ProcessParents());
    int zygotes = 0;
    for (const pid_t pid : family) {
        const QByteArray command = CommandLine(pid);
        if (!command.contains("--type=zygote"))
            continue;
        ++zygotes;
        EXPECT_FALSE(command.contains("--no-zygote-sandbox"))
            << "an unsandboxed zygote runs: " << command.constData();
    }
    EXPECT_GT(zygotes, 0) << "no zygote of the engine found below this process";
}

#endif

} // namespace
