#pragma once
// One running instance of a bundle application per user and data folder. The first start
// holds a lock file and listens on a local socket, both in a folder only the user can reach
// (the runtime folder when it is the user's alone, otherwise one in the data folder); a later
// start finds the lock held, hands the running instance what it was asked to open (or only asks
// it to come to the front) through the socket, and ends. The socket takes one bounded request
// per connection, from processes of the same user only; a connection that has not sent its
// request soon is dropped, and at the bound on connections the one waiting longest makes room,
// so idle connections never lock later starts out. A later start tries again for a few seconds
// before it gives up. A lock left by a killed process is stale (its process is gone) and is
// taken over; a lock or socket of another user is never taken for a running instance.

#include <memory>

#include <QList>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include "bundle/open_request.h"

class QLocalSocket;

namespace TessavinBundle {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Claims the instance of bundleId for this process.
    explicit SingleInstance(const QString& bundleId, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the running instance (also when no lock could be made at all:
    // the application then starts unguarded rather than not at all).
    bool IsRunningInstance() const { return mRunning; }
    // Where the running instance listens (empty without a private folder), for diagnostics.
    QString SocketPath() const { return mSocketPath; }
    // From a later start: asks the running instance to come to the front. False when it did not
    // answer within timeoutMs.
    bool AskRunningInstanceToActivate(int timeoutMs) const;
    // From a later start: hands request to the running instance, which also comes to the front
    // (a request without arguments only asks for that). A connection that fails or is closed
    // unanswered is tried again, with growing pauses, until timeoutMs has passed. False, with a
    // log line saying why, when the running instance did not take the request by then, refused
    // it, or the request is too large (see MaxRequestBytes, MaxArguments). A request left
    // unanswered on an open connection is never sent again (it could be taken twice), and a
    // running instance that was only slow may still take it after this gave up.
    bool AskRunningInstanceToOpen(const OpenRequest& request, int timeoutMs) const;

    // Bounds of one request: its line's bytes and its arguments. A desktop hands a few files or
    // one link; anything beyond is refused whole rather than opened in part.
    static constexpr qsizetype MaxRequestBytes = 64 * 1024;
    static constexpr qsizetype MaxArguments = 64;
    // Connections served at a time. A start sends its request as soon as it is connected, so
    // this many at once only comes of idle ones: at the bound the oldest is dropped for a new one.
    static constexpr int MaxConnections = 64;
    // A connection must have sent its whole request by then; a start sends it at once.
    static constexpr int RequestTimeoutMs = 2000;
    // How long a later start keeps trying to hand its request over: long enough to outlast a
    // running instance that is still starting to listen or is dropping idle connections, short
    // enough that a start facing a hung instance says so within moments.
    static constexpr int HandOverTimeoutMs = 5000;

signals:
    // A later start asked this instance to come to the front.
    void ActivationRequested();
    // A later start asked this instance to open the request's arguments (never empty). Raised
    // after ActivationRequested.
    void OpenRequested(const TessavinBundle::OpenRequest& request);

private:
    void onConnection();
    void onRequest(QLocalSocket* socket);

    QString mSocketPath;
    std::unique_ptr<QLockFile> mLock;
    // Connections whose request has not come yet, oldest first. Declared before the server,
    // which deletes its connections (and so updates this list) when it goes.
    QList<QLocalSocket*> mWaiting;
    QLocalServer mServer;
    bool mRunning = false;
};

} // namespace TessavinBundle
