#include "bundle/child_launcher.h"

#include <array>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRandomGenerator>

#include "bundle/project.h"
#include "core/errors.h"
#include "core/log.h"
#include "platform/system_info.h"

namespace TessavinBundle {

ChildLauncher::ChildLauncher(QString resourceFolder, QString userAgent, ReadinessTiming readiness)
    : mResourceFolder(std::move(resourceFolder)), mUserAgent(std::move(userAgent)), mReadiness(readiness) {}

bool ChildLauncher::CopyIfNeeded(const QString& applicationFolder, const QString& executableName,
                                 const Stop& stop) const {
    return InstallShippedChild(mResourceFolder, applicationFolder, executableName, Platform::PlatformKey(), stop);
}

QByteArray DrawLaunchSecret() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), qsizetype(sizeof words)).toHex();
}

ChildLaunch ChildLauncher::Launch(const QString& applicationFolder, const Project& project, const Stop& stop,
                                  const std::function<void(const QString&)>& addressChosen, bool withSecret) {
    ChildLaunch launch;
    if (project.ChildIsDebugging) {
        launch.Port = DebugPort;
        if (project.Secure)
            launch.PortSecure = DebugSecurePort;
    } else {
        const QString executable = project.ExecutableName.isEmpty()
                                       ? QString()
                                       : QDir(applicationFolder).filePath(project.ExecutableName);
        launch.BinaryFile = executable;
        mStarted = executable;
        if (executable.isEmpty() || !QFileInfo::exists(executable))
            throw BundleError(QStringLiteral("Failed to locate child application."));

        launch.Port = GeneratePortNumber(stop);
        // Both ports are drawn even in plain mode; two equal draws would leave the child unable
        // to bind its second server, so the second is drawn again.
        do
            launch.PortSecure = GeneratePortNumber(stop);
        while (launch.PortSecure == launch.Port && !stop());

        if (stop())
            throw BundleError(QStringLiteral("The window closed while the child application was starting."));
        QStringList arguments{QStringLiteral("--port=%1").arg(launch.Port)};
        if (project.Secure)
            arguments << QStringLiteral("--secureport=%1").arg(launch.PortSecure);
        const QByteArray secret = withSecret ? DrawLaunchSecret() : QByteArray();
        launch.Process = Platform::StartChild(executable, arguments, secret);
        mProcess = launch.Process;
        if (!launch.Process.Error.isEmpty())
            qCWarning(logBundle).noquote()
                << "The child application could not be started:" << launch.Process.Error;
        else if (withSecret && !launch.Process.SecretHandedOver)
            qCWarning(logBundle) << "The child application asks for a launch secret, which cannot be handed "
                                    "over on this system; the bundle identifier stays the shared key.";
        if (launch.Process.SecretHandedOver)
            launch.Secret = secret;
    }

    launch.URL = project.Secure ? QStringLiteral("https://127.0.0.1:%1").arg(launch.PortSecure)
                                : QStringLiteral("http://127.0.0.1:%1").arg(launch.Port);
    if (addressChosen)
        addressChosen(launch.URL);

    QElapsedTimer waited;
    waited.start();
    // A child that has already ended will not answer: the wait ends early instead of using up
    // its whole time.
    const Platform::ChildStart process = launch.Process;
    const bool ready = WaitForAnswer(
        QUrl(launch.URL), mUserAgent,
        [&] { return stop() || !process.Error.isEmpty() || Platform::ChildHasEnded(process); }, mReadiness,
        &launch.Certificate);
    qCInfo(logTiming, "readiness wait: %lld ms", qint64(waited.elapsed()));
    if (ready)
        return launch;
    if (stop())
        throw BundleError(QStringLiteral("The window closed while the child application was starting."));
    StopStarted();
    throw BundleError(QStringLiteral("Child application failed to respond."));
}

void ChildLauncher::StopStarted() {
    // A child being debugged was not started here and is not stopped here.
    if (mStarted.isEmpty())
        return;
    Platform::StopChild(mProcess);
    Platform::StopChildren(mStarted);
}

} // namespace TessavinBundle
