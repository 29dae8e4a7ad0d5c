/*
 * Runs an Xvfb X server and a trayer tray as child processes, so desktop tests get a display and a
 * system tray of their own; small helpers drive that display with xdotool and save screenshots.
 * The constructor checks the tools, starts Xvfb with -displayfd to learn its display number
 * through a pipe, points DISPLAY and QT_QPA_PLATFORM at it and starts the tray. Once a Qt
 * application exists, WaitForTray waits for the tray. A failed step leaves a message in the
 * file-wide problem string, which Problem reports and which turns WaitForTray into a no-op; the
 * destructor stops the tray before the server.
 */
#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

namespace TessavinBundle::Testing {
namespace {

// Empty while everything works; the constructor returns at its first failure, so that failure is
// the one kept.
QString problem;

// Starts a program whose output goes to outFd (or nowhere); it ends with the test process.
pid_t spawn(const std::vector<std::string>& arguments, int outFd = -1) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // The child gets 0 here and runs on below; the parent gets the child's id, or -1 when fork
    // fails.
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child asks for SIGTERM when the test process dies, so the server and the tray do not
    // outlive it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int nowhere = open("/dev/null", O_RDWR);
    dup2(nowhere, 0);
    dup2(outFd >= 0 ? outFd : nowhere, 1);
    dup2(nowhere, 2);
    // execvp searches PATH; when it fails, the child leaves with status 127 through _exit, so none
    // of the parent's cleanup runs in it.
    execvp(argv[0], argv.data());
    _exit(127);
}

void stop(pid_t pid) {
    // 0 means the program was never started and -1 that fork failed; both are skipped.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// The display number Xvfb writes once it accepts clients; empty when it did not within 20 s.
std::string readDisplay(int fd) {
    std::string number;
    pollfd wait{fd, POLLIN, 0};
    // Each character gets up to 20 s; reading stops at a newline, end of stream or time-out, so
    // "1\n" gives "1".
    while (poll(&wait, 1, 20000) > 0) {
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    return number;
}

} // namespace

DesktopSession::DesktopSession() {
    for (const char* tool : {"Xvfb", "trayer", "xdotool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            problem = QStringLiteral("%1 is not installed (scripts/install-deps installs it)").arg(tool);
            return;
        }
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        problem = QStringLiteral("no pipe for Xvfb");
        return;
    }
    mServer =
        spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, pipeFds[1]);
    // The parent closes its write end so that a read reaches end of stream if Xvfb exits without
    // writing.
    close(pipeFds[1]);
    const std::string display = readDisplay(pipeFds[0]);
    close(pipeFds[0]);
    if (display.empty()) {
        problem = QStringLiteral("Xvfb did not start");
        return;
    }
    // Display "1" becomes DISPLAY=":1".
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // An X11 desktop of its own, also when the tests start from a Wayland session.
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    // A tray along the top right of the screen.
    mTray = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "40",
                   "--SetDockType", "true", "--SetPartialStrut", "false", "--expand", "true"});
}

DesktopSession::~DesktopSession() {
    stop(mTray);
    stop(mServer);
}

void DesktopSession::WaitForTray() {
    if (!problem.isEmpty())
        return;
    // qWaitFor keeps handling events while it polls, for at most 20 s.
    if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000))
        problem = QStringLiteral("trayer did not make a system tray");
}

QString DesktopSession::Problem() {
    return problem;
}

bool XDoTool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool ClickAt(QPoint at, int button, int count) {
    // ClickAt({10, 20}, 3, 2) runs "xdotool mousemove 10 20 click --repeat 2 --delay 100 3".
    return XDoTool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                    QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(count),
                    QStringLiteral("--delay"), QStringLiteral("100"), QString::number(button)});
}

void SaveScreenshot(const QString& name) {
    const QString folder = qEnvironmentVariable("TESSAVINBUNDLE_SCREENSHOT_DIR");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    // Window id 0 grabs the whole screen.
    QGuiApplication::primaryScreen()->grabWindow(0).save(
        QDir(folder).filePath(name + QStringLiteral(".png")));
}

} // namespace TessavinBundle::Testing
