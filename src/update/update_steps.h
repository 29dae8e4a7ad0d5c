#pragma once
// The two update steps of the load sequence, run on the loader thread in this order: the host's
// own update, then the child's. Both read the version manifest at the project's update address;
// anything that goes wrong after that address is known is logged and the load goes on.

#include <chrono>
#include <functional>
#include <optional>

#include <QList>
#include <QSslCertificate>
#include <QString>

#include "core/version.h"
#include "platform/system_info.h"
#include "update/archive.h"

namespace TessavinBundle {

struct UpdateContext {
    // The version manifest's address (the project's UpdateURL); empty: no update step runs.
    QString ManifestURL;
    // The project's Base64 Ed25519 public key. Set, every payload must carry a valid signature.
    QString PublicKey;
    // The installed child's folder ("application" in the data folder).
    QString ApplicationFolder;
    // "version" of the installed child's application.json (InstalledVersion()).
    qint64 InstalledVersion = 0;
    qint64 HostBuildNumber = BuildNumber;
    QString UserAgent;
    QString PlatformKey = Platform::PlatformKey();
    QString FamilyKey = Platform::FamilyKey();
    // Certificates trusted beside the system's, for an update server with a private authority.
    QList<QSslCertificate> TrustedCertificates;
    // The manifest request gets this long in all.
    std::chrono::milliseconds ManifestLimit{1000};
    // A download ends after this long without data.
    std::chrono::milliseconds StallLimit{60000};
    ArchiveLimits Limits;
};

// Hears the download's progress: percent from 0 to 100, or IndeterminateProgress (updater.h).
using UpdateProgress = std::function<void(double percent)>;
// Asked while waiting on the network; true (the window is closing) abandons the step.
using UpdateStop = std::function<bool()>;

// Where a child update's archive is downloaded: beside the application folder, not in it.
QString PayloadFileOf(const QString& applicationFolder);

// Puts right what an interrupted child update left (see RecoverInterruptedInstall) and removes a
// leftover download. Call before application.json is first read.
void RecoverInterruptedUpdate(const QString& applicationFolder);

// Installs a newer child when the manifest offers one for this platform and family: downloaded,
// its signature checked when the project has a key, and unpacked all or nothing. True when a
// new child is in place (then read application.json again). Raises BundleError "Unable to
// locate user path." for an empty folder; every later failure is logged and returns false.
bool ApplicationUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                               const UpdateStop& stop);

// Downloads a newer host when the manifest offers one above the build number. Returns the
// downloaded file ("update.<extension>" in the application folder), which the caller hands to
// OpenHostUpdate on the user-interface thread; nothing when the host is current or the step
// failed. Raises as ApplicationUpdateIfNeeded does.
std::optional<QString> SelfUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                                          const UpdateStop& stop);

// "update." and the extension of the address's last path segment ("https://h.example/dl/app.deb?x=1"
// gives "update.deb"); empty when that segment has no extension of letters and digits.
QString HostUpdateFileName(const QString& address);

// Opens a file with the application the desktop associates with its type; true when that worked.
using FileOpener = std::function<bool(const QString& path)>;
FileOpener DesktopOpener();

// Hands the downloaded host update to opener (the desktop's, by default). True when it was
// opened: the caller then quits the window so the new build can take over. On the
// user-interface thread.
bool OpenHostUpdate(const QString& file, const FileOpener& opener = DesktopOpener());

} // namespace TessavinBundle
