#pragma once
// Trust in the child application's certificate, decided in one place for every way the host
// reaches the child: the viewer's page, the heartbeat, the handshake and every message.
//
// The child on this machine serves TLS with a self-signed certificate; the launcher captures
// the one it showed when it first answered at start-up (the pin). A peer at a loopback address
// that shows exactly that certificate is the child, and its TLS handshake has proven that it
// holds the certificate's key. Any other site, and any other certificate, is checked by the
// system's rules alone.

#include <QByteArray>
#include <QSslCertificate>
#include <QUrl>

class QNetworkReply;
class QSslSocket;

namespace TessavinBundle {

class ChildTrust {
public:
    // The system's rules only: a remote application, or a child that serves no TLS.
    ChildTrust() = default;
    // The child's certificate, trusted at a loopback address (at port only, when port > 0).
    explicit ChildTrust(QSslCertificate pinned, int port = 0);

    const QSslCertificate& Pinned() const { return mPinned; }
    bool IsPinned() const { return !mPinned.isNull(); }

    // Whether a peer at url that showed certificate (the first of its chain) is trusted although
    // the system's checks did not pass it.
    bool Accepts(const QUrl& url, const QSslCertificate& certificate) const;
    // Lets the socket's or the reply's TLS handshake with url go on past the system's checks
    // when the peer is the child (Accepts); otherwise the system's verdict stands.
    void Apply(QSslSocket& socket, const QUrl& url) const;
    void Apply(QNetworkReply& reply) const;

    // Names this trust: a connection made under one is not used again under another.
    QByteArray Key() const;

private:
    QSslCertificate mPinned;
    int mPort = 0;
};

} // namespace TessavinBundle
