#include "support/private_session_bus.h"

#include <csignal>
#include <cstdlib>

#include <QFile>

namespace TessavinBundle::Testing {

bool PrivateSessionBus::Start(const std::string& standIn) {
    // The session bus's own rules, listening in a folder of the test's.
    if (!startDaemon("--session --address=unix:dir=" + mFolder.path().toStdString()))
        return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
    // The shell's own number is the stand-in's once it execs: a Qt program stays when its bus
    // goes, so the end of the run stops it by that number.
    mStandIn = ::popen(("echo $$; exec " + standIn).c_str(), "r");
    // The first line is the shell's process number; the second line must be "ready".
    mStandInPid = std::atoi(line(mStandIn).c_str());
    return mStandInPid > 0 && line(mStandIn) == "ready";
}

bool PrivateSessionBus::StartBare() {
    const QString path = mFolder.filePath(QStringLiteral("bare.conf"));
    QFile file(path);
    // The configuration lists no service folders, so no service on this bus can be started on
    // demand.
    const QByteArray rules =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
        mFolder.path().toUtf8() +
        "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!mFolder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(rules) != rules.size())
        return false;
    file.close();
    return startDaemon("--config-file=" + path.toStdString());
}

bool PrivateSessionBus::startDaemon(const std::string& configuration) {
    if (!mFolder.isValid())
        return false;
    // Both printouts go to standard output; the address comes first, then the process number.
    mDaemon =
        ::popen(("exec dbus-daemon --nofork --print-address=1 --print-pid=1 " + configuration).c_str(), "r");
    mAddress = line(mDaemon);
    mDaemonPid = std::atoi(line(mDaemon).c_str());
    // If the daemon fails to start, fgets reaches end of input and the address is empty.
    return !mAddress.empty() && mDaemonPid > 0;
}

// pclose waits for its process to end, so the processes are signalled before the pipes are closed.
PrivateSessionBus::~PrivateSessionBus() {
    if (mStandInPid > 0)
        ::kill(mStandInPid, SIGTERM);
    if (mDaemonPid > 0)
        ::kill(mDaemonPid, SIGTERM);
    if (mStandIn)
        ::pclose(mStandIn);
    if (mDaemon)
        ::pclose(mDaemon);
}

// Blocks until a full line arrives; a line longer than 511 characters is cut. Returns empty on a
// null stream or at end of input.
std::string PrivateSessionBus::line(FILE* stream) {
    char buffer[512] = {};
    if (!stream || !std::fgets(buffer, sizeof buffer, stream))
        return {};
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace TessavinBundle::Testing
