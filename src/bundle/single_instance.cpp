#include "bundle/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "core/log.h"
#include "platform/folders.h"
#include "platform/private_folder.h"

namespace TessavinBundle {

namespace {
const QByteArray ActivateRequest = QByteArrayLiteral("activate\n");
const QByteArray ActivateAnswer = QByteArrayLiteral("ok\n");

// The lock's and the socket's name without extension. The names are derived from the bundle
// identifier and the data folder, so two homes (or two test environments) never share an
// instance and a bundle identifier never becomes part of a path. They live in the user's runtime
// folder when it is private to the user, otherwise in a private folder in the user's data
// folder, where the name is kept short (a socket's path has about a hundred bytes); never in a
// shared folder such as /tmp, where another user could plant a lock under the predictable name
// first. Empty when there is no such folder.
QString instanceBasePath(const QString& bundleId) {
    const QByteArray key = (bundleId + QLatin1Char('\n') + Platform::ApplicationDataFolder()).toUtf8();
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex());
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (Platform::IsPrivateFolder(runtime))
        return QDir(runtime).filePath(QStringLiteral("tessavinbundle-") + digest.left(24));
    const QString data = Platform::ApplicationDataFolder();
    if (data.isEmpty())
        return {};
    const QString own = QDir(data).filePath(QStringLiteral(".tessavinbundle"));
    return Platform::MakePrivateFolder(own) ? QDir(own).filePath(digest.left(16)) : QString();
}
} // namespace

SingleInstance::SingleInstance(const QString& bundleId, QObject* parent) : QObject(parent) {
    // Whatever stands in the way of the guard, the application starts: unguarded rather than
    // not at all.
    mRunning = true;
    const QString base = instanceBasePath(bundleId);
    if (base.isEmpty()) {
        qCWarning(logBundle) << "No folder private to this user for the single-instance lock; starting without it.";
        return;
    }
    mSocketPath = base + QStringLiteral(".socket");
    const QString lockPath = base + QStringLiteral(".lock");
    // Only the user's own lock and socket say anything about the user's instances.
    for (const QString& path : {lockPath, mSocketPath})
        if (Platform::IsOwnedByAnotherUser(path)) {
            qCWarning(logBundle).noquote() << path << "belongs to another user; starting without the single-instance guard.";
            return;
        }
    mLock = std::make_unique<QLockFile>(lockPath);
    // Only a lock whose process is gone is stale, however long the instance has been running.
    mLock->setStaleLockTime(0);
    if (!mLock->tryLock(0)) {
        if (mLock->error() == QLockFile::LockFailedError) {
            mRunning = false;
            return;
        }
        qCWarning(logBundle).noquote()
            << "Cannot make the single-instance lock" << mLock->fileName() << "- starting without it.";
        return;
    }
    // The lock is ours, so a socket file left there belongs to a process that is gone.
    QLocalServer::removeServer(mSocketPath);
    mServer.setSocketOptions(QLocalServer::UserAccessOption);
    if (!mServer.listen(mSocketPath))
        qCWarning(logBundle).noquote() << "Later starts cannot reach this instance:" << mServer.errorString();
    connect(&mServer, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    mServer.close();
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = mServer.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                // Nothing but the one short request is expected.
                if (socket->bytesAvailable() > ActivateRequest.size())
                    socket->abort();
                return;
            }
            const bool activate = socket->readLine(ActivateRequest.size() + 1) == ActivateRequest;
            if (activate)
                socket->write(ActivateAnswer);
            socket->disconnectFromServer();
            if (activate)
                emit ActivationRequested();
        });
    }
}

bool SingleInstance::AskRunningInstanceToActivate(int timeoutMs) const {
    const QDeadlineTimer deadline(timeoutMs);
    // The running instance listens a moment after it takes the lock: try until the deadline.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(mSocketPath);
        if (socket.waitForConnected(int(qMin<qint64>(1000, deadline.remainingTime())))) {
            socket.write(ActivateRequest);
            socket.waitForBytesWritten(int(deadline.remainingTime()));
            while (!socket.canReadLine() && socket.waitForReadyRead(int(deadline.remainingTime()))) {
            }
            return socket.readLine() == ActivateAnswer;
        }
        QThread::msleep(100);
    }
    return false;
}

} // namespace TessavinBundle
