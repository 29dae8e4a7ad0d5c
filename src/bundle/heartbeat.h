#pragma once
// One heartbeat at a time: an asynchronous "HEAD" for the child's root, so that a child that
// stops answering never freezes the window.

#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
#include <QNetworkReply>

namespace TessavinBundle {

class HeartbeatProbe : public QObject {
    Q_OBJECT
public:
    explicit HeartbeatProbe(QObject* parent = nullptr);
    ~HeartbeatProbe() override;

    // Starts a beat on a fresh connection unless one is still on its way; false when skipped.
    // Certificates are checked as the network stack does by default; a server that shows
    // exactly the pinned certificate is trusted as well (the child's own self-signed one).
    bool Beat(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned = {});
    bool InFlight() const { return mReply != nullptr; }
    // Drops a beat on its way without reporting it.
    void Cancel();

signals:
    // The beat ended: alive when it completed with status 200.
    void Finished(bool alive);

private:
    void onFinished();

    QNetworkAccessManager* mNetwork = nullptr;
    QPointer<QNetworkReply> mReply;
};

} // namespace TessavinBundle
