#pragma once

#include <QString>

namespace TessavinBundle {

// Configuration record of one bundle application. The window's subclass fills it in its
// Opening handler, before loading starts; the bundle host only reads it afterwards.
class Project {
public:
    // Base URL of an application that already runs elsewhere; set, it selects remote mode.
    QString ApplicationURL;
    // Reverse-DNS identifier: names the data folder and is the bridge's TOTP secret.
    QString BundleID = QStringLiteral("com.example.tessavinbundle");
    // The child is started by someone else on ports 8080 and 8081; the host neither starts nor stops it.
    bool ChildIsDebugging = false;
    // File name of the child's executable inside the data folder's "application".
    QString ExecutableName;
    bool RememberPosition = true;
    bool RememberSize = false;
    // The child also serves HTTPS on a second port, and the host talks to it there.
    bool Secure = false;
    // Address of the version manifest.
    QString UpdateURL;
    // Base64 Ed25519 public key that signs this application's updates. Set, an update without a
    // valid signature of its payload is refused; empty, unsigned updates are accepted.
    QString UpdatePublicKey;
};

} // namespace TessavinBundle
