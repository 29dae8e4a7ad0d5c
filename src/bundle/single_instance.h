#pragma once
// One running instance of a bundle application per user and data folder. The first start
// holds a lock file and listens on a local socket, both in a folder only the user can reach
// (the runtime folder when it is the user's alone, otherwise one in the data folder); a later
// start finds the lock held, asks the running instance through the socket to come to the
// front, and ends. A lock left by a killed process is stale (its process is gone) and is taken
// over; a lock or socket of another user is never taken for a running instance.

#include <memory>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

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
    // From a later start: asks the running instance to come to the front. False when it did not
    // answer within timeoutMs.
    bool AskRunningInstanceToActivate(int timeoutMs) const;

signals:
    // A later start asked this instance to come to the front.
    void ActivationRequested();

private:
    void onConnection();

    QString mSocketPath;
    std::unique_ptr<QLockFile> mLock;
    QLocalServer mServer;
    bool mRunning = false;
};

} // namespace TessavinBundle
