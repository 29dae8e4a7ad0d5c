#include "bundle/child_launcher.h"

#include <array>
#include <utility>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include "bundle/held_ports.h"
#include "bundle/project.h"
#include "core/errors.h"
#include "core/log.h"
#include "platform/listener_owner.h"
#include "platform/listening_socket.h"
#include "platform/system_info.h"

namespace TessavinBundle {

ChildLauncher::ChildLauncher(QString resourceFolder, QString userAgent, ReadinessTiming readiness)
    : mResourceFolder(std::move(resourceFolder)), mUserAgent(std::move(userAgent)), mReadiness(readiness) {}

ChildLauncher::~ChildLauncher() = default;

void ChildLauncher::keepPorts(const Platform::ChildStart& process) {
    if (mHeld.empty())
        return;
    mPorts = std::make_unique<HeldPorts>(std::exchange(mHeld, {}), process);
    // Made on the loader thread, watched on the application's, which outlives the launch.
    if (auto* app = QCoreApplication::instance())
        mPorts->moveToThread(app->thread());
    QMetaObject::invokeMethod(mPorts.get(), &HeldPorts::Start, Qt::QueuedConnection);
}

bool ChildLauncher::CopyIfNeeded(const QString& applicationFolder, const QString& executableName,
                                 const Stop& stop) const {
    return InstallShippedChild(mResourceFolder, applicationFolder, executableName, Platform::PlatformKey(),
                               stop);
}

QByteArray DrawLaunchSecret() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), qsizetype(sizeof words)).toHex();
}

QString ChildLauncher::StrangerMessage() {
    return QStringLiteral("Another program took the application's port");
}

namespace {
QString urlOf(const Project& project, qint64 port, qint64 securePort) {
    return project.Secure ? QStringLiteral("https://127.0.0.1:%1").arg(securePort)
                          : QStringLiteral("http://127.0.0.1:%1").arg(port);
}

[[noreturn]] void raiseClosing() {
    throw BundleError(QStringLiteral("The window closed while the child application was starting."));
}
} // namespace

ChildLaunch ChildLauncher::Launch(const QString& applicationFolder, const Project& project, const Stop& stop,
                                  const std::function<void(const QString&)>& addressChosen,
                                  ChildWishes wishes) {
    if (project.ChildIsDebugging) {
        // Started by someone else on fixed ports: there is no process of ours to look at.
        ChildLaunch launch;
        launch.Port = DebugPort;
        if (project.Secure)
            launch.PortSecure = DebugSecurePort;
        launch.URL = urlOf(project, launch.Port, launch.PortSecure);
        if (addressChosen)
            addressChosen(launch.URL);
        if (WaitForAnswer(QUrl(launch.URL), mUserAgent, stop, mReadiness, &launch.Certificate))
            return launch;
        if (stop())
            raiseClosing();
        throw BundleError(QStringLiteral("Child application failed to respond."));
    }

    const QString executable = project.ExecutableName.isEmpty()
                                   ? QString()
                                   : QDir(applicationFolder).filePath(project.ExecutableName);
    mStarted = executable;
    if (executable.isEmpty() || !QFileInfo::exists(executable))
        throw BundleError(QStringLiteral("Failed to locate child application."));

    // A stranger on the port may have been quick by chance: one more start on fresh ports, and
    // no more, since a program that takes every port the child is given is no chance.
    for (int round = 0;; ++round) {
        ChildLaunch launch;
        launch.BinaryFile = executable;
        const Readiness readiness = startAndWait(launch, executable, project, stop, addressChosen, wishes);
        if (readiness == Readiness::Answered) {
            keepPorts(launch.Process);
            return launch;
        }
        if (stop())
            raiseClosing();
        StopStarted();
        if (readiness != Readiness::Stranger)
            throw BundleError(QStringLiteral("Child application failed to respond."));
        qCWarning(logBundle).noquote() << "Another program listens on" << launch.URL
                                       << "where the child application was to answer; nothing it says is used"
                                       << (round == 0 ? "(trying fresh ports)" : "");
        if (round >= 1)
            throw BundleError(StrangerMessage());
    }
}

Readiness ChildLauncher::startAndWait(ChildLaunch& launch, const QString& executable, const Project& project,
                                      const Stop& stop,
                                      const std::function<void(const QString&)>& addressChosen,
                                      ChildWishes wishes) {
    // The ports the child takes from the host are held from the draw on: nobody can bind them
    // between the draw and the child's start. They close here once the child has its copies.
    std::vector<Platform::ListeningSocket> held;
    const bool handSockets = wishes.Sockets && Platform::CanHandOverSockets();
    if (handSockets) {
        held.push_back(HoldPort(stop));
        if (project.Secure)
            held.push_back(HoldPort(stop, held.front().Port()));
        if (stop())
            raiseClosing();
        launch.Port = held.front().Port();
        launch.PortSecure = project.Secure ? held.back().Port() : 0;
    } else {
        launch.Port = GeneratePortNumber(stop);
    }
    // Both ports are drawn even in plain mode; two equal draws would leave the child unable to
    // bind its second server, so the second is drawn again.
    while (launch.PortSecure == 0 || launch.PortSecure == launch.Port) {
        if (stop())
            raiseClosing();
        launch.PortSecure = GeneratePortNumber(stop);
    }
    if (stop())
        raiseClosing();

    QStringList arguments{QStringLiteral("--port=%1").arg(launch.Port)};
    if (project.Secure)
        arguments << QStringLiteral("--secureport=%1").arg(launch.PortSecure);
    std::vector<Platform::HandedSocket> sockets;
    if (!held.empty())
        sockets.push_back({held.front().Descriptor(), QByteArrayLiteral("plain")});
    if (held.size() > 1)
        sockets.push_back({held.back().Descriptor(), QByteArrayLiteral("secure")});
    const QByteArray secret = wishes.Secret ? DrawLaunchSecret() : QByteArray();
    launch.Process = Platform::StartChild(executable, arguments, secret, sockets);
    // The host keeps its copies while the child runs: should the child end, its ports stay the
    // host's (connections turned away, see HeldPorts) instead of falling free for another
    // program to take while the window still points at them.
    mHeld = std::move(held);
    mProcess = launch.Process;
    if (!launch.Process.Error.isEmpty())
        qCWarning(logBundle).noquote()
            << "The child application could not be started:" << launch.Process.Error;
    else if (wishes.Secret && !launch.Process.SecretHandedOver)
        qCWarning(logBundle) << "The child application asks for a launch secret, which cannot be handed "
                                "over on this system; the bundle identifier stays the shared key.";
    if (launch.Process.SecretHandedOver)
        launch.Secret = secret;

    launch.URL = urlOf(project, launch.Port, launch.PortSecure);
    if (addressChosen)
        addressChosen(launch.URL);

    QElapsedTimer waited;
    waited.start();
    // A child that has already ended will not answer: the wait ends early instead of using up
    // its whole time.
    const Platform::ChildStart process = launch.Process;
    const auto port = quint16(project.Secure ? launch.PortSecure : launch.Port);
    const Readiness readiness = WaitForChild(
        QUrl(launch.URL), mUserAgent,
        [&] { return stop() || !process.Error.isEmpty() || Platform::ChildHasEnded(process); },
        [&] { return Platform::ProveListener(process, executable, port); }, mReadiness, &launch.Certificate);
    qCInfo(logTiming, "readiness wait: %lld ms", qint64(waited.elapsed()));
    return readiness;
}

void ChildLauncher::StopStarted() {
    // A child being debugged was not started here and is not stopped here.
    if (mStarted.isEmpty())
        return;
    Platform::StopChild(mProcess);
    Platform::StopChildren(mStarted);
    mHeld.clear();
    mPorts.reset();
}

} // namespace TessavinBundle
