#pragma once
// Everything that differs between operating systems sits behind this header: one .cpp per OS.

#include <QString>
#include <QtGlobal>

namespace TessavinBundle::Platform {

// The running operating system's version as the bundle reports it (user agent, system data).
struct SystemVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
    QString build;
    // System name, blank, the three numbers joined by ".", blank, the build in parentheses.
    QString text;
};

SystemVersion RunningSystemVersion();
// "<systemName> <major>.<minor>.<patch> (<build>)"
QString FormatVersionText(const QString& systemName, const SystemVersion& version);

// Processor architecture of this build, as the user agent names it ("x86_64", "arm64").
QString ArchitectureText();

// Codes of the system data. Platform: 0 macOS, 1 Windows, 2 Linux.
// Processor family: 1 x86, 2 ARM. Architecture: 1 x86-64, 2 64-bit ARM.
qint64 PlatformCode();
qint64 ProcessorCode();
qint64 ArchitectureCode();

// Key of this platform in the version manifest and in the resources' "compiled" folder.
QString PlatformKey();

// The current user's per-user folder for application support files.
QString ApplicationDataFolder();

// The host application's resources folder, or an empty text when the platform has none.
QString ResourcesFolder();

// One line to the system log. levelCode is on the 1000-based scale where 1000 is the most
// severe and each step down is one syslog priority (1002 is critical).
void SystemLog(int levelCode, const QString& line);

} // namespace TessavinBundle::Platform

#include <functional>

#include <QStringList>

class QObject;

namespace TessavinBundle::Platform {

// Calls onTerminate on the thread of context, through its event loop, when the process is
// asked to end (SIGTERM, SIGINT, SIGHUP), so that windows close through their closing steps.
void OnTerminationRequest(QObject* context, std::function<void()> onTerminate);

// The child application's process, as far as the host keeps track of it.
struct ChildStart {
    // Process id when this platform knows it (Linux), else 0.
    qint64 ProcessId = 0;
    // Why the start failed, when the platform can tell; empty otherwise.
    QString Error;
};

// Starts executable with arguments in its own folder, without a shell, detached from the
// host's terminal. On Linux the child receives SIGTERM when the host process dies, however it
// dies. On macOS this runs the "open" command line.
ChildStart StartChild(const QString& executable, const QStringList& arguments);

// True once a child started by StartChild has ended; false while it runs or when the platform
// cannot tell.
bool ChildHasEnded(const ChildStart& child);

// Sends the termination signal to every process running from executable, whoever started it.
void StopChildren(const QString& executable);

} // namespace TessavinBundle::Platform

namespace TessavinBundle::Platform::Shell {

// Command lines of the macOS side. Pure text functions, so that they are checked on every
// system even where they cannot run.

// The path as one word for /bin/sh, in the form a shell path is shown: every character the
// shell would split on or interpret is escaped with a backslash (a newline is quoted).
QString Quote(const QString& path);
// "open -n -j -a <path> --args <arguments joined by blanks>"
QString OpenCommand(const QString& executable, const QStringList& arguments);
// "kill $(lsof -t <path>)"
QString KillCommand(const QString& executable);

} // namespace TessavinBundle::Platform::Shell
