#pragma once
// Starting and stopping the child application's process. One .cpp per OS; the macOS command
// lines are pure text functions compiled everywhere, so that they are checked on every system.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace TessavinBundle::Platform {

// The child application's process, as far as the host keeps track of it.
struct ChildStart {
    // Process id when this platform knows it (Linux), else 0.
    qint64 ProcessId = 0;
    // Why the start failed, when the platform can tell; empty otherwise.
    QString Error;
    // True when the launch secret asked for went to the child (see StartChild).
    bool SecretHandedOver = false;
    // True when the listening sockets went to the child (see StartChild).
    bool SocketsHandedOver = false;
};

// The environment variable that names the descriptor from which a child reads its launch secret.
inline constexpr const char* LaunchSecretVariable = "TESSAVINBUNDLE_LAUNCH_SECRET_FD";

// A listening socket the host opened and hands to the child, under the name the child knows it
// by ("plain", "secure").
struct HandedSocket {
    int Descriptor = -1;
    QByteArray Name;
};

// Starts executable with arguments in its own folder, without a shell, detached from the
// host's terminal. On Linux the child receives SIGKILL when the host process dies, however it
// dies (SIGKILL also ends a stopped child; a normal close goes through StopChildren instead).
// On macOS this runs the "open" command line.
//
// A non-empty secret goes to the child through an inherited pipe whose descriptor number
// LaunchSecretVariable names: the secret's bytes, then end of file. It never appears on the
// child's command line, in its environment or on disk. Where the platform cannot hand it over
// (the "open" command line), the child starts without it and SecretHandedOver stays false.
//
// sockets go to the child as the common socket-activation convention has them: descriptors 3,
// 4, ... in the order given, LISTEN_FDS their count, LISTEN_PID the child's process id and
// LISTEN_FDNAMES their names joined by ':'; the secret's pipe then follows them. Only these
// descriptors pass (every other one of the host is closed on exec), and LISTEN_* variables the
// host itself inherited never reach a child. Where the platform cannot hand them over,
// SocketsHandedOver stays false and the child binds its ports itself.
ChildStart StartChild(const QString& executable, const QStringList& arguments, const QByteArray& secret = {},
                      const std::vector<HandedSocket>& sockets = {});

// True when StartChild can hand listening sockets to the child on this platform.
bool CanHandOverSockets();

// True once a child started by StartChild has ended; false while it runs or when the platform
// cannot tell.
bool ChildHasEnded(const ChildStart& child);

// Continues the process StartChild started and sends it the termination signal, while it runs;
// it is killed if it has not ended after a grace (see StopChildren). This also reaches a script
// child, whose process runs the interpreter rather than the script's file.
void StopChild(const ChildStart& child);

// Continues and sends the termination signal to every process running from executable, whoever
// started it; waits for them and for the child StopChild asked to end, at most a grace of a few
// seconds, and kills the ones still running then. On Linux it returns once all have ended or
// been killed.
void StopChildren(const QString& executable);

} // namespace TessavinBundle::Platform

namespace TessavinBundle::Platform::Shell {

// "open -n -j -a <path> --args <arguments joined by blanks>"
QString OpenCommand(const QString& executable, const QStringList& arguments);
// "kill $(lsof -t <path>)"
QString KillCommand(const QString& executable);

} // namespace TessavinBundle::Platform::Shell
