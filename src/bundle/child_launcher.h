#pragma once
// Installing, starting, awaiting and stopping the child application. Runs on the loader
// thread; what it finds out comes back as one value that the caller hands to the user-interface
// thread, never as fields shared across threads.

#include <functional>
#include <memory>
#include <vector>

#include <QSslCertificate>
#include <QString>

#include "bundle/child_install.h"
#include "platform/child_process.h"
#include "platform/listening_socket.h"

namespace TessavinBundle {

class HeldPorts;
class Project;

// Where the child was started and how to reach it.
struct ChildLaunch {
    // The child's base URL ("http://127.0.0.1:<port>"), empty until a launch has chosen it.
    QString URL;
    qint64 Port = 0;
    qint64 PortSecure = 0;
    // The child's executable, empty when this window started none (a child being debugged).
    QString BinaryFile;
    // The certificate the child showed when it first answered over TLS on the loopback address.
    QSslCertificate Certificate;
    Platform::ChildStart Process;
    // The launch secret handed to the child: the shared key of the one-time codes in place of
    // the bundle identifier. Empty when none was asked for or it could not be handed over.
    QByteArray Secret;
};

// A fresh launch secret: 32 random bytes from the system's secure source, written as 64
// lower-case hexadecimal characters (the form in which the child receives it).
QByteArray DrawLaunchSecret();

// What the child's configuration asks of its start.
struct ChildWishes {
    // A launch secret in place of the bundle identifier ("launchSecret").
    bool Secret = false;
    // Its listening sockets from the host ("listenSockets").
    bool Sockets = false;
};

class ChildLauncher {
public:
    using Stop = std::function<bool()>;

    // A child that is being debugged runs on these fixed ports; the host starts nothing.
    static constexpr qint64 DebugPort = 8080;
    static constexpr qint64 DebugSecurePort = 8081;

    ChildLauncher(QString resourceFolder, QString userAgent, ReadinessTiming readiness = {});
    ~ChildLauncher();
    ChildLauncher(const ChildLauncher&) = delete;
    ChildLauncher& operator=(const ChildLauncher&) = delete;

    // Installs the shipped child into applicationFolder unless a whole one of the same or a
    // higher version is there (InstallShippedChild); true when the child's configuration is to
    // be read again. stop() ends the copy with nothing changed.
    bool CopyIfNeeded(const QString& applicationFolder, const QString& executableName,
                      const Stop& stop) const;

    // Draws the ports, starts the child from applicationFolder and waits until it answers.
    // Raises "Failed to locate child application." and "Child application failed to respond."
    // (after stopping what it started); stop() says the window is closing.
    // addressChosen hears the child's address as soon as it is known, before the wait.
    // wishes: what the child's configuration asks for (a child being debugged, which the host
    // does not start, gets neither a secret nor sockets).
    //
    // Trust starts from the process: a child that takes sockets gets ports the host holds from
    // the draw on; for any child, an answer counts only while the listener on its port is one of
    // the child's own descriptors. When another program holds the port, the child is stopped and
    // started once more on fresh ports; a second time raises StrangerMessage().
    ChildLaunch Launch(const QString& applicationFolder, const Project& project, const Stop& stop,
                       const std::function<void(const QString&)>& addressChosen = {},
                       ChildWishes wishes = {});

    static QString StrangerMessage();

    // Stops the child this launcher started, if any. Call it from the thread that launched, or
    // after that thread has ended.
    void StopStarted();

private:
    // One start on freshly drawn ports and its wait.
    Readiness startAndWait(ChildLaunch& launch, const QString& executable, const Project& project,
                           const Stop& stop, const std::function<void(const QString&)>& addressChosen,
                           ChildWishes wishes);

    QString mResourceFolder;
    QString mUserAgent;
    ReadinessTiming mReadiness;
    QString mStarted;
    Platform::ChildStart mProcess;
    // Once the child answers, the sockets handed to it go to a watch on the application's
    // thread that keeps them until the child is stopped.
    void keepPorts(const Platform::ChildStart& process);

    // The listening sockets handed to the child being started.
    std::vector<Platform::ListeningSocket> mHeld;
    std::unique_ptr<HeldPorts> mPorts;
};

} // namespace TessavinBundle
