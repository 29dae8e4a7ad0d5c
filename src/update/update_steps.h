#pragma once
// The two update steps of the load sequence, run on the loader thread in this order: the host's
// own update, then the child's. Both read the version manifest at the project's update address;
// anything that goes wrong after that address is known is logged and the load goes on.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include "core/version.h"
#include "platform/system_info.h"
#include "update/archive.h"
#include "update/manifest.h"

class QObject;

namespace TessavinBundle {

// One start's answer from the update server: the host's step and the child's read the same
// manifest, fetched by whichever asks first (a server that does not answer is waited on, and
// logged, once per start).
class ManifestOnce {
public:
    // The body of the manifest at url as FetchManifest gives it, fetched on the first call for
    // that url; later calls give the same answer, or the same lack of one, without asking again.
    // A fetch that options.Stop abandoned is not kept.
    std::optional<QByteArray> Fetch(const QString& url, const FetchOptions& options);

private:
    std::optional<QString> mUrl;
    std::optional<QByteArray> mBody;
};

struct UpdateContext {
    // The version manifest's address (the project's UpdateURL); empty: no update step runs.
    QString ManifestURL;
    // Shared by the steps of one start so that the manifest is fetched once; unset, each step
    // fetches its own.
    std::shared_ptr<ManifestOnce> Manifest;
    // The project's Base64 Ed25519 public key. Set, a payload is taken only with a release
    // statement signed with it that names this application and this very offer, has not expired,
    // and describes the downloaded bytes; set but empty or malformed, every update is refused
    // (UpdateKeyRefusal). Unset: the project runs without a key.
    std::optional<QString> PublicKey;
    // The application's bundle identifier, which a signed release statement must name.
    QString BundleID;
    // With a key, statements of the older form (no application, no expiry) are taken too.
    bool AllowLegacyStatements = false;
    // What the statements' expiry is compared with; invalid: the system's clock.
    QDateTime Now;
    // The installed child's folder ("application" in the data folder).
    QString ApplicationFolder;
    // "version" of the installed child's application.json (InstalledVersion()).
    qint64 InstalledVersion = 0;
    // The highest child version installed here before (kept in the settings database): an offer
    // at or below it is not installed, even when the folder holds an older child (one restored
    // from a backup), so an old release cannot come back.
    qint64 VersionFloor = 0;
    // Told the version of each child installed, so that the floor kept rises with it.
    std::function<void(qint64 version)> ChildInstalled;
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
    // The archive's limits; their FreeBytes (measured when not given) also bounds a download.
    ArchiveLimits Limits;
    // Without a key, plain http:// addresses are accepted only on the loopback address; true
    // accepts them anywhere.
    bool AllowUnsignedHttp = false;
    // File types of a host update that are downloaded and handed to the desktop's installer
    // (extensions without the dot); empty: Platform::InstallerPackageTypes().
    QStringList HostUpdateTypes;
    // Without a key, the largest download; a signed release is bounded by its own size.
    quint64 UnsignedLimit = quint64(2) * 1024 * 1024 * 1024;
};

// Hears the download's progress: percent from 0 to 100, or IndeterminateProgress (updater.h).
using UpdateProgress = std::function<void(double percent)>;
// Asked while waiting on the network; true (the window is closing) abandons the step.
using UpdateStop = std::function<bool()>;

// Where a child update's archive is downloaded: beside the application folder, not in it.
QString PayloadFileOf(const QString& applicationFolder);

// The host's own folder for its update files, beside the application folder: nothing there is
// the child's, so a host update never meets a child file of the same name.
QString HostUpdateFolderOf(const QString& applicationFolder);

// Puts right what an interrupted child update left (see RecoverInterruptedInstall) and removes a
// leftover download. Call before application.json is first read.
void RecoverInterruptedUpdate(const QString& applicationFolder);

// Installs a newer child when the manifest offers one for this platform and family above the
// installed version and the floor: downloaded, its release statement checked when the project
// has a key, and unpacked all or nothing. True when a new child is in place (then read
// application.json again). With a key, the statement of an offer that is not newer is checked as
// well, so that an expired one is logged. Raises BundleError "Unable to locate user path." for an
// empty folder; every later failure is logged and returns false.
bool ApplicationUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                               const UpdateStop& stop);

// Downloads a newer host when the manifest offers one above the build number as an installer
// package (HostUpdateTypes). Returns the downloaded file ("update-<version>.<extension>" in
// HostUpdateFolderOf), which the caller hands to OpenHostUpdate on the user-interface thread;
// nothing when the host is current, the offer is no installer package, or the step failed.
// Raises as ApplicationUpdateIfNeeded does.
std::optional<QString> SelfUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                                          const UpdateStop& stop);

// "update-<version>." and the extension of the address's last path segment
// ("https://h.example/dl/app.deb?x=1", 12 gives "update-12.deb"); empty when that segment has no
// extension of letters and digits.
QString HostUpdateFileName(const QString& address, qint64 version);

// Whether a file of this name is a package the desktop's installer takes: its extension is one
// of types (in any case), or of Platform::InstallerPackageTypes() when types is empty.
bool IsHostUpdateType(const QString& fileName, const QStringList& types);

struct HostOpenOptions {
    // As UpdateContext::HostUpdateTypes.
    QStringList Types;
    // How long the desktop's opener may take to report; past it the file counts as not opened.
    std::chrono::milliseconds Limit{60000};
};

// Hands the downloaded host update to the desktop's opener (xdg-open, open) and calls done on
// context's thread, from its event loop, once the opener has exited: opened is true only when
// it exited with 0, and the caller then quits so the new build can take over. A file that is no
// installer package (IsHostUpdateType) is refused without running anything. Nothing blocks; done
// runs once, unless context is destroyed first. On the user-interface thread.
void OpenHostUpdate(const QString& file, QObject* context, std::function<void(bool opened)> done,
                    const HostOpenOptions& options = {});

} // namespace TessavinBundle
