#include "update/updater.h"

#include <algorithm>
#include <cmath>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "core/log.h"
#include "update/signature.h"
#include "update/update_timing.h"

namespace TessavinBundle {

namespace {
// How often the waiting caller looks at the progress and its stop condition.
constexpr int PollMs = 50;
// How often the worker looks for a stop request.
constexpr int StopPollMs = 20;
// What the connection may hold before the worker has written it out: the body is streamed,
// never gathered in memory.
constexpr qint64 ReadBufferBytes = 512 * 1024;
} // namespace

Updater::Updater(const QString& url, const QString& destination, Options options)
    : options(std::move(options)) {
    if (!url.isEmpty() && !destination.isEmpty()) {
        this->url = url;
        path = destination;
    }
}

Updater::Updater(const QString& url, const QString& destination) : Updater(url, destination, Options{}) {}

Updater::~Updater() {
    RequestStop();
    wait();
}

QString Updater::Failure() const {
    std::lock_guard guard(failureLock);
    return mFailure;
}

QByteArray Updater::Sha256() const {
    std::lock_guard guard(failureLock);
    return mSha256;
}

void Updater::fail(const QString& why) {
    std::lock_guard guard(failureLock);
    if (mFailure.isEmpty())
        mFailure = why;
}

bool Updater::RunToEnd(const ProgressFunction& progress, const StopFunction& stop) {
    start();
    bool reported = false;
    double last = 0;
    const auto report = [&] {
        const double now = PercentComplete();
        const bool changed = IsIndeterminate(now) || IsIndeterminate(last)
                                 ? IsIndeterminate(now) != IsIndeterminate(last)
                                 : std::floor(now) != std::floor(last);
        if (progress && (!reported || changed))
            progress(now);
        reported = true;
        last = now;
    };
    while (!wait(QDeadlineTimer(PollMs))) {
        if (stop && stop())
            RequestStop();
        report();
    }
    if (Result())
        report();
    return Result();
}

void Updater::run() {
    mResult = false;
    mPercent = 0;
    mReceived = 0;
    if (url.isEmpty()) {
        fail(QStringLiteral("nothing to download"));
        return;
    }
    QFile file(path);
    // Created here or not at all (NewOnly): whatever already has this name is someone else's.
    // Unbuffered, so that a full disk shows at the write that failed.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        fail(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
        return;
    }
    std::optional<Sha256Hash> hash;
    if (options.HashSha256)
        hash.emplace();
    const quint64 maxBytes = options.MaxBytes.value_or(std::numeric_limits<quint64>::max());

    QNetworkAccessManager network;
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("User-Agent", options.UserAgent.toUtf8());
    request.setTransferTimeout(int(options.StallLimit.count()));
    if (!options.TrustedCertificates.isEmpty()) {
        auto tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(options.TrustedCertificates);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network.get(request);
    reply->setReadBufferSize(ReadBufferBytes);

    QEventLoop loop;
    bool writeFailed = false;
    // An aborted reply is finished; a second abort would only complain.
    const auto abort = [reply] {
        if (!reply->isFinished())
            reply->abort();
    };
    // Progress is counted here from what reached the file: the reply's own progress signal is
    // held back for the first 100 ms and after every emission, so a stalled transfer would
    // never show what it did receive.
    qint64 written = 0;
    qint64 total = -1;
    // Where the worker's own time goes, for the timing log: the file's writes and the hash.
    QElapsedTimer stepClock;
    qint64 writeNs = 0;
    qint64 hashNs = 0;
    const auto updatePercent = [&] {
        mPercent =
            total > 0 ? std::min(100.0, double(written) / double(total) * 100.0) : IndeterminateProgress;
    };
    const auto tooLarge = [&] {
        writeFailed = true;
        fail(QStringLiteral("the body is larger than its limit of %1 bytes").arg(maxBytes));
        abort();
    };
    const auto drain = [&] {
        while (!writeFailed && reply->isOpen() && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(ReadBufferBytes);
            if (quint64(written) + quint64(piece.size()) > maxBytes)
                return tooLarge();
            stepClock.start();
            if (file.write(piece) != piece.size()) {
                writeFailed = true;
                fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
                abort();
                return;
            }
            writeNs += stepClock.nsecsElapsed();
            if (hash) {
                stepClock.start();
                hash->Add(piece.constData(), piece.size());
                hashNs += stepClock.nsecsElapsed();
            }
            written += piece.size();
        }
        updatePercent();
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        // Only a 200 answer is a payload; an error page is not worth fetching.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200 && (status.toInt() < 300 || status.toInt() >= 400)) {
            fail(QStringLiteral("the server answered with status %1").arg(status.toInt()));
            abort();
            return;
        }
        // A body the connection decompresses arrives longer than the announced length.
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        total = length.isValid() && (encoding.isEmpty() || encoding == "identity") ? length.toLongLong() : -1;
        if (total > 0 && quint64(total) > maxBytes)
            return tooLarge();
        updatePercent();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, drain);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, reply, [&] {
        if (mStop) {
            fail(QStringLiteral("stopped"));
            abort();
        }
    });
    stopPoll.start(StopPollMs);
    if (!reply->isFinished())
        loop.exec();
    drain();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The first reason stands: a stop, an error status or a full disk aborted the reply itself.
    const auto error = reply->error();
    if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError)
        fail(QStringLiteral("no data for %1 s").arg(options.StallLimit.count() / 1000.0));
    else if (error != QNetworkReply::NoError)
        fail(reply->errorString());
    else if (status != 200)
        fail(QStringLiteral("the server answered with status %1").arg(status));
    delete reply;

    const bool complete = Failure().isEmpty() && !writeFailed;
    file.close();
    if (!complete || file.error() != QFileDevice::NoError) {
        fail(file.errorString());
        file.remove();
        qCInfo(logUpdate).noquote() << "Download of" << url << "failed:" << Failure();
        return;
    }
    {
        std::lock_guard guard(failureLock);
        if (hash)
            mSha256 = hash->Result();
    }
    StepClock::Log("download write", writeNs);
    if (hash)
        StepClock::Log("download hash", hashNs);
    mReceived = quint64(written);
    mPercent = 100;
    mResult = true;
}

} // namespace TessavinBundle
