#pragma once
// A session bus of the test's own (dbus-daemon in a temporary folder) with one stand-in service
// on it, for suites that talk to desktop services over D-Bus. Start() points
// DBUS_SESSION_BUS_ADDRESS at it before the application is built, so every connection of the
// run uses it; the destructor ends the stand-in and the bus.

#include <cstdio>
#include <string>

#include <QTemporaryDir>

namespace TessavinBundle::Testing {

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Starts the bus, then standIn (a command line, run by the shell) once the bus is there.
    // True once the stand-in has printed its first line, "ready".
    bool Start(const std::string& standIn);
    // Starts a bus that can start no service (none of the machine's activatable ones): a desktop
    // without the services a test puts there itself. Leaves the environment as it is.
    bool StartBare();
    // The bus's address, once started.
    const std::string& Address() const { return mAddress; }

private:
    static std::string line(FILE* stream);
    bool startDaemon(const std::string& configuration);

    QTemporaryDir mFolder;
    FILE* mDaemon = nullptr;
    FILE* mStandIn = nullptr;
    int mDaemonPid = 0;
    int mStandInPid = 0;
    std::string mAddress;
};

} // namespace TessavinBundle::Testing
