#pragma once
// One HTTP/1.1 POST at a time over a kept-alive connection, plain or TLS, written straight to
// the socket. The network access manager hands a body to its own network thread in pieces of
// 16 KiB, a round trip between two threads for each: a few hundred microseconds on every
// message and most of a second on a hundred megabytes. Here the head and the body go to the
// socket from the thread that owns it, as one write each.

#include <functional>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include "bridge/child_trust.h"

namespace TessavinBundle {

struct HttpPostRequest {
    QUrl Url;
    // After Host, in this order; Content-Type, Content-Length and Connection follow them.
    QList<std::pair<QByteArray, QByteArray>> Headers;
    QByteArray ContentType;
    QByteArray Body;
    // TLS only: the system's rules decide, and Trust lets the child through with the certificate
    // it showed at start-up.
    ChildTrust Trust;
    // The whole answer must have come within this long of the request's last byte leaving
    // (bytes of the answer do not extend it); past it the connection is dropped. Zero: none.
    int AnswerDeadlineMs = 0;
};

struct HttpPostResult {
    // The answer's status, 0 when none came.
    int Status = 0;
    // Why the exchange failed; empty when an answer came, whatever its status. An answer cut
    // off (too long in coming, or too large) after a 2xx status line counts as come: the child
    // took the post, and its answer's body is skipped anyway.
    QString Error;
};

class HttpPoster : public QObject {
public:
    using Done = std::function<void(HttpPostResult)>;

    explicit HttpPoster(QObject* parent = nullptr);
    ~HttpPoster() override;

    // Sends request over the kept connection when it goes to the same place with the same
    // trust, or over a new one. progress is called whenever bytes move either way; done once,
    // when the answer has been read whole (its body is skipped) or the exchange failed. A kept
    // connection is looked at before it is used: one the peer has closed (or that holds bytes
    // nobody asked for) is replaced first. Once any byte of the request has been handed to a
    // connection it is never sent again, whatever happens next: the peer may have taken it. One
    // exchange at a time.
    void Start(HttpPostRequest request, std::function<void()> progress, Done done);
    // Ends the exchange in flight, if any, without calling done, and drops the connection.
    void Abort();

private:
    // The connection and the exchange on it. Nothing of it shows here, so that another way of
    // posting (the benchmarks' libcurl one) can stand in for it behind this interface.
    class Connection;
    std::unique_ptr<Connection> mConnection;
};

} // namespace TessavinBundle
