#include "update/manifest.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

#include "core/log.h"

namespace TessavinBundle {

namespace {
// A manifest is a few hundred bytes; anything far beyond that is not one.
constexpr qint64 ManifestMaximum = 1024 * 1024;
constexpr int StopPollMs = 20;

const Json* memberOf(const Json& object, const QString& key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key.toStdString());
    return it == object.end() ? nullptr : &*it;
}

// The text of a platform member for this family: a plain text serves every family, an object
// is keyed by family. Anything else is no text.
QString forFamily(const Json* member, const QString& familyKey) {
    if (!member)
        return {};
    if (member->is_string())
        return QString::fromStdString(member->get<std::string>());
    if (member->is_object())
        if (const Json* text = memberOf(*member, familyKey); text && text->is_string())
            return QString::fromStdString(text->get<std::string>());
    return {};
}

// A release record looks like a platform member: one record for every family, or an object of
// records keyed by family. A record is told from the keyed form by its own "signature".
Json releaseFor(const Json* member, const QString& familyKey) {
    if (!member || !member->is_object())
        return nullptr;
    if (member->contains("signature"))
        return *member;
    if (const Json* record = memberOf(*member, familyKey))
        return *record;
    return nullptr;
}
} // namespace

qint64 JsonToInteger(const Json& value) {
    if (value.is_number_integer())
        return value.is_number_unsigned() &&
                       value.get<quint64>() > quint64(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : value.get<qint64>();
    if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        if (std::isnan(number))
            return 0;
        if (number >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (number <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(number);
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        errno = 0;
        return std::strtoll(text.c_str(), nullptr, 10); // saturates on overflow, 0 without digits
    }
    return 0;
}

Json ParseManifest(const QByteArray& text) {
    Json parsed = Json::parse(text.constBegin(), text.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object())
        throw std::invalid_argument("the manifest is not a JSON object");
    return parsed;
}

UpdateEntry ManifestEntry(const Json& manifest, UpdateRole role, const QString& platformKey,
                          const QString& familyKey) {
    if (!manifest.is_object())
        throw std::invalid_argument("the manifest is not a JSON object");
    const QString roleKey = role == UpdateRole::Child ? QStringLiteral("child") : QStringLiteral("parent");
    const Json* entry = &manifest;
    if (const Json* own = memberOf(manifest, roleKey)) {
        if (!own->is_object())
            throw std::invalid_argument("the manifest's entry is not an object");
        entry = own;
    }
    UpdateEntry result;
    if (const Json* version = memberOf(*entry, QStringLiteral("version")))
        result.Version = JsonToInteger(*version);
    result.Address = forFamily(memberOf(*entry, platformKey), familyKey);
    if (const Json* releases = memberOf(*entry, QStringLiteral("release")))
        result.Release = releaseFor(memberOf(*releases, platformKey), familyKey);
    if (const Json* signatures = memberOf(*entry, QStringLiteral("signature")))
        result.Signature = forFamily(memberOf(*signatures, platformKey), familyKey);
    return result;
}

std::optional<QByteArray> FetchManifest(const QString& url, const FetchOptions& options) {
    struct Outcome {
        std::atomic<bool> stop{false};
        bool answered = false;
        QByteArray body;
    };
    auto outcome = std::make_shared<Outcome>();
    const int limitMs = int(options.Limit.count());

    // The request runs on its own thread with its own event loop, so the caller (the loader, or
    // any thread) only blocks and never re-enters its own event handlers.
    std::unique_ptr<QThread> worker(QThread::create([url, options, outcome, limitMs] {
        QNetworkAccessManager network;
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("User-Agent", options.UserAgent.toUtf8());
        if (!options.TrustedCertificates.isEmpty()) {
            auto tls = QSslConfiguration::defaultConfiguration();
            tls.addCaCertificates(options.TrustedCertificates);
            request.setSslConfiguration(tls);
        }
        QNetworkReply* reply = network.get(request);
        QEventLoop loop;
        bool tooLong = false;
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
            if (reply->bytesAvailable() + outcome->body.size() > ManifestMaximum) {
                tooLong = true;
                reply->abort();
                return;
            }
            outcome->body += reply->readAll();
        });
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, reply, [reply] {
            if (!reply->isFinished())
                reply->abort();
        });
        QTimer stopPoll;
        QObject::connect(&stopPoll, &QTimer::timeout, reply, [&] {
            if (outcome->stop && !reply->isFinished())
                reply->abort();
        });
        deadline.start(limitMs);
        stopPoll.start(StopPollMs);
        if (!reply->isFinished())
            loop.exec();
        if (!tooLong && reply->isOpen())
            outcome->body += reply->readAll();
        // An HTTP error status still delivers its body; only a missing answer counts as none.
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        outcome->answered = !tooLong && status.isValid() &&
                            (reply->error() == QNetworkReply::NoError ||
                             reply->error() >= QNetworkReply::ContentAccessDenied);
        if (!outcome->answered)
            qCInfo(logUpdate).noquote() << "No manifest from" << url << "-" << reply->errorString();
        delete reply;
    }));
    worker->start();
    while (!worker->wait(QDeadlineTimer(StopPollMs)))
        if (options.Stop && options.Stop())
            outcome->stop = true;
    if (!outcome->answered)
        return std::nullopt;
    return outcome->body;
}

} // namespace TessavinBundle
