#include "bundle/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include "core/log.h"
#include "platform/folders.h"

namespace TessavinBundle {

namespace {
const QByteArray ActivateRequest = QByteArrayLiteral("activate\n");
const QByteArray ActivateAnswer = QByteArrayLiteral("ok\n");

// The user's private runtime folder; the names in it are derived from the bundle identifier
// and the data folder, so two homes (or two test environments) never share an instance and a
// bundle identifier never becomes part of a path.
QString instanceBasePath(const QString& bundleId) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    const QByteArray key = (bundleId + QLatin1Char('\n') + Platform::ApplicationDataFolder()).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(24);
    return QDir(folder).filePath(QStringLiteral("tessavinbundle-") + QString::fromLatin1(digest));
}
} // namespace

SingleInstance::SingleInstance(const QString& bundleId, QObject* parent) : QObject(parent) {
    const QString base = instanceBasePath(bundleId);
    mSocketPath = base + QStringLiteral(".socket");
    mLock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    // Only a lock whose process is gone is stale, however long the instance has been running.
    mLock->setStaleLockTime(0);
    if (!mLock->tryLock(0)) {
        if (mLock->error() == QLockFile::LockFailedError)
            return;
        qCWarning(logBundle).noquote()
            << "Cannot make the single-instance lock" << mLock->fileName() << "- starting without it.";
        mRunning = true;
        return;
    }
    mRunning = true;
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
