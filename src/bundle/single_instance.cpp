#include "bundle/single_instance.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include "core/json.h"
#include "core/log.h"
#include "platform/folders.h"
#include "platform/local_peer.h"
#include "platform/private_folder.h"

namespace TessavinBundle {

namespace {
const QByteArray ActivateRequest = QByteArrayLiteral("activate\n");
const QByteArray ActivateAnswer = QByteArrayLiteral("ok\n");
// "open " and one line of JSON: {"directory": text, "arguments": [text, ...]}. JSON writes a
// line break inside a text as an escape, so the request stays one line whatever it holds.
const QByteArray OpenPrefix = QByteArrayLiteral("open ");
const QByteArray RefusedAnswer = QByteArrayLiteral("refused\n");

QByteArray openLine(const OpenRequest& request) {
    Json arguments = Json::array();
    for (const QString& argument : request.Arguments)
        arguments.push_back(argument.toStdString());
    const Json body = {{"directory", request.Directory.toStdString()}, {"arguments", std::move(arguments)}};
    return OpenPrefix + QByteArray::fromStdString(body.dump()) + '\n';
}

// The request of an "open" line; nullopt when it is not one this instance takes.
std::optional<OpenRequest> parseOpenLine(const QByteArray& line) {
    try {
        const Json body = Json::parse(line.mid(OpenPrefix.size()).trimmed().toStdString());
        const Json& directory = body.at("directory");
        const Json& arguments = body.at("arguments");
        if (!directory.is_string() || !arguments.is_array() ||
            arguments.size() > size_t(SingleInstance::MaxArguments))
            return std::nullopt;
        OpenRequest request;
        request.Directory = QString::fromStdString(directory.get<std::string>());
        for (const Json& argument : arguments) {
            if (!argument.is_string())
                return std::nullopt;
            request.Arguments << QString::fromStdString(argument.get<std::string>());
        }
        return request;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Pauses between a later start's attempts: the first short (the running instance may be just
// about to listen), then doubling.
constexpr auto FirstRetryPause = std::chrono::milliseconds(100);
constexpr auto LastRetryPause = std::chrono::milliseconds(1000);

struct HandOver {
    // The running instance's answer line; empty when there was none.
    QByteArray Answer;
    // Why there was no answer.
    QString Problem;
};

// One connection: sends line and waits for the answer until the deadline. Only a failed or
// dropped connection ends sooner; a connection that stays open is waited on, since a request
// sent again on another one could be taken twice.
HandOver handOver(const QString& socketPath, const QByteArray& line, const QDeadlineTimer& deadline) {
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(int(qMin<qint64>(1000, deadline.remainingTime()))))
        return {{}, socket.errorString()};
    socket.write(line);
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(int(deadline.remainingTime()))) {
    }
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
           socket.waitForReadyRead(int(deadline.remainingTime()))) {
    }
    if (socket.canReadLine())
        return {socket.readLine(), {}};
    if (deadline.hasExpired())
        return {{}, QStringLiteral("no answer on the connection")};
    return {{}, QStringLiteral("the connection was closed unanswered")};
}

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
        qCWarning(logBundle)
            << "No folder private to this user for the single-instance lock; starting without it.";
        return;
    }
    mSocketPath = base + QStringLiteral(".socket");
    const QString lockPath = base + QStringLiteral(".lock");
    // Only the user's own lock and socket say anything about the user's instances.
    for (const QString& path : {lockPath, mSocketPath})
        if (Platform::IsOwnedByAnotherUser(path)) {
            qCWarning(logBundle).noquote()
                << path << "belongs to another user; starting without the single-instance guard.";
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
    // Starts that come while the event loop is busy wait in the system's queue, not refused.
    mServer.setListenBacklogSize(MaxConnections);
    if (!mServer.listen(mSocketPath))
        qCWarning(logBundle).noquote() << "Later starts cannot reach this instance:" << mServer.errorString();
    connect(&mServer, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
    mServer.close();
}

void SingleInstance::onConnection() {
    while (QLocalSocket* socket = mServer.nextPendingConnection()) {
        if (!Platform::LocalPeerIsThisUser(socket->socketDescriptor())) {
            qCWarning(logBundle) << "A connection to the single-instance socket was refused (another user).";
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A start sends its request as soon as it is connected: the connection that has waited
        // longest is the one least likely to be a start, and a start that loses its place tries
        // again.
        if (mWaiting.size() >= MaxConnections) {
            qCWarning(logBundle) << "The single-instance socket has" << MaxConnections
                                 << "connections waiting; the oldest was dropped.";
            QLocalSocket* oldest = mWaiting.takeFirst();
            oldest->abort();
            oldest->deleteLater();
        }
        mWaiting.append(socket);
        connect(socket, &QObject::destroyed, this, [this, socket] { mWaiting.removeOne(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // A peer that connects and says nothing does not hold its place for long.
        QTimer::singleShot(RequestTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onRequest(socket); });
    }
}

void SingleInstance::onRequest(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        // One line is expected, at most MaxRequestBytes long.
        if (socket->bytesAvailable() > MaxRequestBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(MaxRequestBytes + 1);
    // One request per connection: whatever follows is not read. Being answered, the connection
    // no longer waits for a place.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    mWaiting.removeOne(socket);
    if (!line.endsWith('\n') || line.size() > MaxRequestBytes) {
        // A line past the bound is not read to its end, let alone answered.
        socket->abort();
        return;
    }
    std::optional<OpenRequest> request;
    bool taken = line == ActivateRequest;
    if (!taken && line.startsWith(OpenPrefix)) {
        request = parseOpenLine(line);
        taken = request.has_value();
    }
    if (!taken)
        qCWarning(logBundle) << "A malformed request on the single-instance socket was refused.";
    socket->write(taken ? ActivateAnswer : RefusedAnswer);
    socket->flush();
    socket->disconnectFromServer();
    if (!taken)
        return;
    emit ActivationRequested();
    if (request && !request->IsEmpty())
        emit OpenRequested(*request);
}

bool SingleInstance::AskRunningInstanceToActivate(int timeoutMs) const {
    return AskRunningInstanceToOpen(OpenRequest(), timeoutMs);
}

bool SingleInstance::AskRunningInstanceToOpen(const OpenRequest& request, int timeoutMs) const {
    const QByteArray line = request.IsEmpty() ? ActivateRequest : openLine(request);
    if (request.Arguments.size() > MaxArguments || line.size() > MaxRequestBytes) {
        qCWarning(logBundle) << "Too much to hand to the running instance:" << request.Arguments.size()
                             << "arguments," << line.size() << "bytes.";
        return false;
    }
    const QDeadlineTimer deadline(timeoutMs);
    int attempts = 0;
    QString problem;
    auto pause = FirstRetryPause;
    for (;;) {
        ++attempts;
        const HandOver outcome = handOver(mSocketPath, line, deadline);
        if (outcome.Answer == ActivateAnswer)
            return true;
        if (!outcome.Answer.isEmpty()) {
            // Sending it again would get the same answer.
            qCWarning(logBundle) << "The running instance refused this start's request:"
                                 << outcome.Answer.trimmed();
            return false;
        }
        problem = outcome.Problem;
        // A running instance that has not listened yet, or dropped the connection to make room,
        // takes the request a moment later.
        if (deadline.remainingTimeAsDuration() <= pause)
            break;
        QThread::msleep(static_cast<unsigned long>(pause.count()));
        pause = std::min(pause * 2, LastRetryPause);
    }
    qCWarning(logBundle).noquote()
        << QStringLiteral(
               "The running instance did not take this start's request within %1 s (attempts: %2; the "
               "last: %3).")
               .arg(timeoutMs / 1000.0)
               .arg(attempts)
               .arg(problem);
    return false;
}

} // namespace TessavinBundle
