#include "support/private_session_bus.h"

#include <csignal>
#include <cstdlib>

namespace TessavinBundle::Testing {

bool PrivateSessionBus::Start(const std::string& standIn) {
    if (!mFolder.isValid())
        return false;
    // The session bus's own rules, listening in a folder of the test's.
    mDaemon =
        ::popen(("exec dbus-daemon --session --nofork --print-address=1 --print-pid=1 --address=unix:dir=" +
                 mFolder.path().toStdString())
                    .c_str(),
                "r");
    const std::string address = line(mDaemon);
    mDaemonPid = std::atoi(line(mDaemon).c_str());
    if (address.empty() || mDaemonPid <= 0)
        return false;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The shell's own number is the stand-in's once it execs: a Qt program stays when its bus
    // goes, so the end of the run stops it by that number.
    mStandIn = ::popen(("echo $$; exec " + standIn).c_str(), "r");
    mStandInPid = std::atoi(line(mStandIn).c_str());
    return mStandInPid > 0 && line(mStandIn) == "ready";
}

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
