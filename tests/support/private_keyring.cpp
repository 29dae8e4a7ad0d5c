/*
 * Runs gnome-keyring-daemon's secrets component for a test, on a bare private bus and with its
 * home, data and control folders inside a temporary folder. Start brings up the bus, starts the
 * daemon with that bus as its session bus, feeds it the password and waits until it owns
 * org.freedesktop.secrets. Lock then talks to the daemon on that same bus. The destructor's body
 * stops the daemon first; the members' own destructors then remove the folder and end the bus.
 */
#include "support/private_keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QUuid>

namespace TessavinBundle::Testing {

namespace {

// Another connection of the test's to the keyring's bus, under a name of its own.
QDBusConnection busAt(const QString& address) {
    // A new name on each call, because connectToBus hands back an existing connection of the same
    // name; each caller disconnects by this name when it is done.
    return QDBusConnection::connectToBus(address,
                                         QStringLiteral("keyring-") + QUuid::createUuid().toString());
}

} // namespace

bool PrivateKeyring::Start() {
    // The bus is started bare, so on it the daemon cannot be replaced by any service the machine
    // could activate.
    if (!mFolder.isValid() || !mBus.StartBare()) {
        mProblem = QStringLiteral("no private bus (dbus-daemon)");
        return false;
    }
    const QString control = mFolder.filePath(QStringLiteral("control"));
    QDir().mkpath(control);
    // Owner-only, as the XDG rules ask of a runtime folder, which this folder becomes below.
    QFile::setPermissions(control, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The daemon sees only this bus and this folder, not the real user's keyrings.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), Address());
    environment.insert(QStringLiteral("HOME"), mFolder.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), mFolder.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), control);
    mDaemon.setProcessEnvironment(environment);
    mDaemon.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // --unlock reads the login keyring's password from its input, making the keyring if need be.
    mDaemon.start(QStringLiteral("gnome-keyring-daemon"),
                  {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                   QStringLiteral("--components=secrets"), QStringLiteral("--control-directory=") + control});
    if (!mDaemon.waitForStarted(10000)) {
        mProblem = QStringLiteral("gnome-keyring-daemon did not start (is gnome-keyring installed?)");
        return false;
    }
    // Closing the channel ends the input, so the daemon has the whole password.
    mDaemon.write("test password");
    mDaemon.closeWriteChannel();
    QDBusConnection bus = busAt(Address());
    // Polled for up to 20 s while events are processed; a daemon that has exited never counts,
    // even if the name was taken earlier.
    const bool owned = QTest::qWaitFor(
        [&] {
            return mDaemon.state() == QProcess::Running &&
                   bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")).value();
        },
        20000);
    // Without this, each call to Start would leave an extra connection open to the bus.
    QDBusConnection::disconnectFromBus(bus.name());
    if (!owned)
        mProblem = QStringLiteral("gnome-keyring-daemon did not take org.freedesktop.secrets on its bus");
    return owned;
}

bool PrivateKeyring::Lock() {
    QDBusConnection bus = busAt(Address());
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
    // Lock takes an array of object paths; a QList of QDBusObjectPath in a QVariant is sent as
    // that array.
    call << QVariant::fromValue(
        QList<QDBusObjectPath>{QDBusObjectPath(QStringLiteral("/org/freedesktop/secrets/collection/login"))});
    // Blocks for up to 10 s; an error reply or a timeout is not a ReplyMessage, so Lock returns
    // false.
    const QDBusMessage answer = bus.call(call, QDBus::Block, 10000);
    QDBusConnection::disconnectFromBus(bus.name());
    return answer.type() == QDBusMessage::ReplyMessage;
}

// The daemon gets 10 s to end after SIGTERM before it is killed.
PrivateKeyring::~PrivateKeyring() {
    if (mDaemon.state() != QProcess::NotRunning) {
        mDaemon.terminate();
        if (!mDaemon.waitForFinished(10000))
            mDaemon.kill();
        mDaemon.waitForFinished(10000);
    }
}

} // namespace TessavinBundle::Testing
