#pragma once
// A real Secret Service of the test's own: gnome-keyring-daemon (its secrets component only) on a
// bus that can start nothing else, its files in a temporary folder, its login keyring made with a
// password and unlocked. A keyring a test locks stays locked: the desktop's unlock prompt cannot
// be started on this bus, so an unlock is refused at once.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "support/private_session_bus.h"

namespace TessavinBundle::Testing {

class PrivateKeyring {
public:
    PrivateKeyring() = default;
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // True once the daemon owns org.freedesktop.secrets on its bus; why not in Problem().
    bool Start();
    QString Problem() const { return mProblem; }
    // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
    QString Address() const { return QString::fromStdString(mBus.Address()); }
    // The folder holding the keyring's files and its control socket.
    QString Folder() const { return mFolder.path(); }
    // Locks the login keyring, as the desktop does after a while or on a screen lock.
    bool Lock();

private:
    PrivateSessionBus mBus;
    QTemporaryDir mFolder;
    QProcess mDaemon;
    QString mProblem;
};

} // namespace TessavinBundle::Testing
