// The poster behind HttpPoster's interface done with libcurl instead of by hand, for the
// benchmarks only: linked into the "-curl" copies of the bridge and file benchmarks, where it
// stands in for src/bridge/http_post.cpp (whose object the linker then never takes from the
// library). One easy handle, reused, on the sender's thread; the body is posted from the
// request's own bytes (no copy); the head is the same bytes in the same order (no Accept, no
// Expect); the child's certificate is pinned by its public key.
//
// A post runs to its end inside Start (curl_easy_perform blocks the sender's thread, which does
// nothing else meanwhile): the most favourable way to use libcurl for speed. The limits of the
// hand-written poster are kept: the answer deadline, the head and body caps, and an answer cut
// off after a 2xx status counting as delivered.

#include "bridge/http_answer_reader.h"
#include "bridge/http_post.h"

#include <curl/curl.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QSslKey>

#include "bridge/site_origin.h"

namespace TessavinBundle {

class HttpPoster::Connection {
public:
    Connection() : mCurl(curl_easy_init()) {}
    ~Connection() { curl_easy_cleanup(mCurl); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start(HttpPostRequest request, std::function<void()> progress, Done done) {
        mRequest = std::move(request);
        mProgress = std::move(progress);
        mHeadBytes = mBodyBytes = 0;
        mSentAt = -1;
        mCutOff.clear();
        mClock.start();
        HttpPostResult result = perform();
        mRequest.Body = QByteArray();
        mProgress = nullptr;
        if (done)
            done(std::move(result));
    }

    // Nothing is ever in flight between calls: a post ends inside Start.
    void Abort() {}

private:
    HttpPostResult perform() {
        CURL* curl = mCurl;
        const QByteArray url = mRequest.Url.toString(QUrl::FullyEncoded).toLatin1();
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, mRequest.Body.constData());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(mRequest.Body.size()));
        // The largest pieces libcurl hands a body to the socket in.
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 2L << 20);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, mError);
        mError[0] = 0;

        curl_slist* headers = nullptr;
        for (const auto& [name, value] : mRequest.Headers)
            headers = curl_slist_append(headers, (name + ": " + value).constData());
        if (!mRequest.ContentType.isEmpty())
            headers = curl_slist_append(headers, ("Content-Type: " + mRequest.ContentType).constData());
        headers = curl_slist_append(
            headers, ("Content-Length: " + QByteArray::number(mRequest.Body.size())).constData());
        headers = curl_slist_append(headers, "Connection: Keep-Alive");
        // Headers libcurl would add of its own.
        headers = curl_slist_append(headers, "Accept:");
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

        const bool pinned = mRequest.Trust.IsPinned() && IsLoopback(mRequest.Url);
        QByteArray pin;
        if (pinned) {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        } else {
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        }
        if (pinned) {
            // The certificate's public key (SubjectPublicKeyInfo), as libcurl compares it.
            const QByteArray key = mRequest.Trust.Pinned().publicKey().toDer();
            pin = "sha256//" + QCryptographicHash::hash(key, QCryptographicHash::Sha256).toBase64();
        }
        curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, pin.isEmpty() ? nullptr : pin.constData());

        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Connection::onHead);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Connection::onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Connection::onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        const CURLcode code = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);

        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK)
            return {int(status), QString()};
        if (!mCutOff.isEmpty())
            return status / 100 == 2 ? HttpPostResult{int(status), QString()}
                                     : HttpPostResult{int(status), mCutOff};
        return {0, QString::fromUtf8(mError[0] ? mError : curl_easy_strerror(code))};
    }

    static size_t onHead(char* data, size_t size, size_t count, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->mHeadBytes += size * count;
        if (connection->mHeadBytes > AnswerHeadLimit)
            return connection->cutOff();
        Q_UNUSED(data);
        return size * count;
    }

    static size_t onBody(char*, size_t size, size_t count, void* self) {
        auto* connection = static_cast<Connection*>(self);
        connection->mBodyBytes += size * count;
        if (connection->mBodyBytes > AnswerBodyLimit)
            return connection->cutOff();
        return size * count;
    }

    size_t cutOff() {
        mCutOff = QStringLiteral("The answer passed %1 KiB of head or %2 KiB of body.")
                      .arg(AnswerHeadLimit >> 10)
                      .arg(AnswerBodyLimit >> 10);
        return 0;
    }

    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
        auto* connection = static_cast<Connection*>(self);
        if (connection->mProgress)
            connection->mProgress();
        const HttpPostRequest& request = connection->mRequest;
        if (connection->mSentAt < 0 && uploaded >= curl_off_t(request.Body.size()))
            connection->mSentAt = connection->mClock.elapsed();
        if (request.AnswerDeadlineMs > 0 && connection->mSentAt >= 0 &&
            connection->mClock.elapsed() - connection->mSentAt > request.AnswerDeadlineMs) {
            connection->mCutOff =
                QStringLiteral("Timed out: no whole answer within %1 ms of the post leaving.")
                    .arg(request.AnswerDeadlineMs);
            return 1;
        }
        return 0;
    }

    CURL* mCurl;
    HttpPostRequest mRequest;
    std::function<void()> mProgress;
    size_t mHeadBytes = 0;
    size_t mBodyBytes = 0;
    QElapsedTimer mClock;
    qint64 mSentAt = -1;
    QString mCutOff;
    char mError[CURL_ERROR_SIZE] = {};
};

HttpPoster::HttpPoster(QObject* parent) : QObject(parent), mConnection(std::make_unique<Connection>()) {}

HttpPoster::~HttpPoster() = default;

void HttpPoster::Start(HttpPostRequest request, std::function<void()> progress, Done done) {
    mConnection->Start(std::move(request), std::move(progress), std::move(done));
}

void HttpPoster::Abort() {
    mConnection->Abort();
}

} // namespace TessavinBundle
