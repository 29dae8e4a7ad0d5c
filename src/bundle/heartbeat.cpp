#include "bundle/heartbeat.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace TessavinBundle {

namespace {
// A beat that has not completed within this time has failed.
constexpr int BeatTimeoutMs = 1000;
} // namespace

HeartbeatProbe::HeartbeatProbe(QObject* parent) : QObject(parent) {}

HeartbeatProbe::~HeartbeatProbe() {
    Cancel();
}

bool HeartbeatProbe::Beat(const QUrl& url, const QString& userAgent, const QSslCertificate& pinned) {
    if (InFlight())
        return false;
    // A new manager per beat: no connection is kept alive from one beat to the next, so each
    // beat really reaches the child.
    mNetwork = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent.toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    mReply = mNetwork->head(request);
    if (!pinned.isNull()) {
        QNetworkReply* reply = mReply;
        connect(reply, &QNetworkReply::sslErrors, this, [reply, pinned](const QList<QSslError>&) {
            // The TLS handshake has proven that the server holds the pinned certificate's key.
            if (reply->sslConfiguration().peerCertificate() == pinned)
                reply->ignoreSslErrors();
        });
    }
    auto* deadline = new QTimer(mReply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, mReply, &QNetworkReply::abort);
    deadline->start(BeatTimeoutMs);
    connect(mReply, &QNetworkReply::finished, this, &HeartbeatProbe::onFinished);
    return true;
}

void HeartbeatProbe::Cancel() {
    if (mReply) {
        mReply->disconnect(this);
        mReply->abort();
        mReply->deleteLater();
        mReply = nullptr;
    }
    if (mNetwork) {
        mNetwork->deleteLater();
        mNetwork = nullptr;
    }
}

void HeartbeatProbe::onFinished() {
    QNetworkReply* reply = mReply;
    if (!reply)
        return;
    const bool alive = reply->error() == QNetworkReply::NoError &&
                       reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    reply->deleteLater();
    mReply = nullptr;
    mNetwork->deleteLater();
    mNetwork = nullptr;
    emit Finished(alive);
}

} // namespace TessavinBundle
