#pragma once

#include <optional>

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "core/version.h"

namespace TessavinBundle {

// Configuration record of one bundle application. The window's subclass fills it in its
// Opening handler, before loading starts; the bundle host only reads it afterwards.
class Project {
public:
    // Base URL of an application that already runs elsewhere; set, it selects remote mode.
    QString ApplicationURL;
    // Reverse-DNS identifier: names the data folder and is the bridge's TOTP secret.
    QString BundleID = QStringLiteral("com.example.tessavinbundle");
    // The child is started by someone else on ChildLauncher::DebugPort and DebugSecurePort; the host
    // neither starts nor stops it.
    bool ChildIsDebugging = false;
    // File name of the child's executable inside the data folder's "application".
    QString ExecutableName;
    bool RememberPosition = true;
    bool RememberSize = false;
    // The child also serves HTTPS on a second port, and the host talks to it there.
    bool Secure = false;
    // The page's downloads are saved into the user's Downloads folder without a dialog, a name
    // already taken there getting " (1)", " (2)", ...; false: the save dialog asks where, opening
    // in that folder with the name the download suggests.
    bool SaveDownloadsWithoutAsking = false;
    // The options of a start that a start at login repeats: "--tray" names a switch, "--appearance="
    // an option given with its value ("--appearance=dark"). Nothing else from the command line goes
    // into the login entry (not the engine's switches, a debugging port, remote or development
    // runs, nor the items to open); empty, the application starts at login without options.
    QStringList LoginOptions;
    // URL schemes of the application's own links ("myapp" for "myapp://..."), which a start may
    // hand to the window to open (see View::OpenRequested); a URL of any other scheme is refused.
    QStringList URLSchemes;
    // Address of the version manifest.
    QString UpdateURL;
    // Base64 Ed25519 public key that signs this application's releases. Set, an update is taken
    // only with a release statement signed by it that names this application (BundleID) and the
    // very offer, has not expired, and describes the downloaded bytes; set but empty or malformed,
    // every update is refused. Unset, the application runs without a key and unsigned updates are
    // accepted (with a warning in the log).
    std::optional<QString> UpdatePublicKey;
    // With UpdatePublicKey, release statements of the older form, which name no application and
    // never expire, are accepted too. Off: such a statement is refused until it is signed again.
    bool AllowLegacyReleaseStatements = false;

    // The application's own release version ("1.2.0") and build number. The build number is what
    // the self-update compares with the manifest's "parent" version; an application built on the
    // installed library sets both from its CMake (tessavinbundle_app_version), the demo keeps the
    // library's. An empty Version leaves the user agent as the library's alone.
    QString Version;
    qint64 BuildNumber = TessavinBundle::BuildNumber;
    // Without UpdatePublicKey, plain-http:// manifests and payloads are refused unless they
    // are on the loopback address; true accepts them anywhere (a network attacker could then
    // install child code).
    bool AllowUnsignedHttpUpdates = false;
    // File types of a host update that are handed to the desktop's installer, without the dot
    // ("deb", "rpm"); empty: the platform's installer packages. Anything else is refused.
    QStringList HostUpdateTypes;
    // Without UpdatePublicKey, a download larger than this is abandoned (a signed release
    // bounds its own size).
    quint64 UnsignedUpdateLimit = quint64(2) * 1024 * 1024 * 1024;

    // The page zooms with Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl+wheel, and the zoom is kept for
    // the next start; false: the page stays at 100%, and Ctrl+wheel reaches the page unzoomed.
    bool Zoom = true;
    // Ctrl+F opens the window's find bar; false: the key is left to the page.
    bool FindInPage = true;
};

} // namespace TessavinBundle
