/*
 * Decides whether a peer is the pinned child and hooks that verdict into Qt's TLS error signals.
 * Accepts needs a loopback address, the pinned port when one is set, and exactly the pinned
 * certificate. Both Apply overloads run that check on each sslErrors signal and ignore the errors
 * only when it passes. Key names the trust, so connections made under different pins are kept
 * apart.
 */
#include "bridge/child_trust.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QSslSocket>

#include "bridge/site_origin.h"

namespace TessavinBundle {

ChildTrust::ChildTrust(QSslCertificate pinned, int port) : mPinned(std::move(pinned)), mPort(port) {}

bool ChildTrust::Accepts(const QUrl& url, const QSslCertificate& certificate) const {
    // The pin stands for the child on this machine only: the same certificate shown by another
    // host proves nothing about that host.
    return IsPinned() && !certificate.isNull() && IsLoopback(url) && (mPort <= 0 || url.port() == mPort) &&
           certificate == mPinned;
}

void ChildTrust::Apply(QSslSocket& socket, const QUrl& url) const {
    if (!IsPinned())
        return;
    // The lambda holds its own copy of this trust, so the check does not depend on this object
    // outliving the socket.
    QObject::connect(&socket, &QSslSocket::sslErrors, &socket,
                     [trust = *this, socket = &socket, url](const QList<QSslError>& errors) {
                         if (trust.Accepts(url, socket->peerCertificate()))
                             socket->ignoreSslErrors(errors);
                     });
}

void ChildTrust::Apply(QNetworkReply& reply) const {
    if (!IsPinned())
        return;
    QObject::connect(&reply, &QNetworkReply::sslErrors, &reply,
                     [trust = *this, reply = &reply](const QList<QSslError>& errors) {
                         if (trust.Accepts(reply->url(), reply->sslConfiguration().peerCertificate()))
                             reply->ignoreSslErrors(errors);
                     });
}

QByteArray ChildTrust::Key() const {
    if (!IsPinned())
        return QByteArrayLiteral("system");
    // The port is part of the key: one certificate pinned at port 0 and at port 8443 gives two
    // different keys.
    return "pinned:" + mPinned.digest(QCryptographicHash::Sha256).toHex() + ':' + QByteArray::number(mPort);
}

} // namespace TessavinBundle
