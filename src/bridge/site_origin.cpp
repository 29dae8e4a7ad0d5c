/*
 * Compares URLs by origin, writes an origin as text, cuts the hashtag from a fragment and
 * recognises loopback hosts. effectivePort fills in each scheme's default port, so an omitted port
 * and an explicitly written default compare as equal.
 */
#include "bridge/site_origin.h"

#include <QHostAddress>

namespace TessavinBundle {

namespace {
int effectivePort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    const int fallback = scheme == QLatin1String("https") || scheme == QLatin1String("wss") ? 443
                         : scheme == QLatin1String("http") || scheme == QLatin1String("ws") ? 80
                                                                                            : -1;
    return url.port(fallback);
}
} // namespace

bool IsInsideSite(const QUrl& url, const QUrl& base) {
    if (!url.isValid() || !base.isValid() || base.host().isEmpty())
        return false;
    return url.scheme().compare(base.scheme(), Qt::CaseInsensitive) == 0 &&
           url.host(QUrl::FullyEncoded).compare(base.host(QUrl::FullyEncoded), Qt::CaseInsensitive) == 0 &&
           effectivePort(url) == effectivePort(base);
}

QString SiteOrigin(const QUrl& base) {
    if (!base.isValid() || base.host().isEmpty())
        return {};
    QUrl origin;
    origin.setScheme(base.scheme().toLower());
    origin.setHost(base.host(QUrl::FullyEncoded).toLower());
    const int port = effectivePort(base);
    if (base.port() != -1 && port != effectivePort(origin))
        origin.setPort(port);
    return origin.toString(QUrl::FullyEncoded);
}

std::optional<QString> HashtagOf(const QUrl& url) {
    if (!url.hasFragment())
        return std::nullopt;
    const QString fragment = url.fragment(QUrl::FullyEncoded);
    const qsizetype end = fragment.indexOf(QLatin1String("%23"), 0, Qt::CaseInsensitive);
    return end < 0 ? fragment : fragment.left(end);
}

bool IsLoopback(const QUrl& url) {
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Text that is no IP literal makes a null address, so a host name other than localhost is
    // never loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace TessavinBundle
