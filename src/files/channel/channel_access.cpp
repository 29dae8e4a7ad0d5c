/*
 * Decides whether a request may use the channel, by its Host, its Origin and the secret it
 * carries. Port and secret are fixed when the object is made; only the site's origin changes,
 * written by SetSite and read by AllowedOrigin under mLock.
 */
#include "files/channel/channel_access.h"

#include <QByteArray>
#include <QRandomGenerator>

#include "bridge/site_origin.h"

namespace TessavinBundle {

ChannelAccess::ChannelAccess(quint16 port) : mPort(port), mSecret(RandomHex(32)) {}

std::string ChannelAccess::RandomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    // Fills whole 32-bit words, so bytes is kept a multiple of 4; 32 bytes give 8 words and 64 hex
    // digits.
    QRandomGenerator::system()->generate(reinterpret_cast<quint32*>(raw.data()),
                                         reinterpret_cast<quint32*>(raw.data() + raw.size()));
    return raw.toHex().toStdString();
}

void ChannelAccess::SetSite(const QUrl& site) {
    const std::lock_guard guard(mLock);
    mSiteOrigin = SiteOrigin(site);
}

bool ChannelAccess::NamesThisHost(std::optional<std::string_view> host) const {
    return host && *host == "127.0.0.1:" + std::to_string(mPort);
}

std::optional<QString> ChannelAccess::AllowedOrigin(std::optional<std::string_view> origin) const {
    if (!origin)
        return std::nullopt;
    const std::lock_guard guard(mLock);
    const QString given = QString::fromUtf8(origin->data(), qsizetype(origin->size()));
    // Case does not matter; an empty origin, as before SetSite, refuses all.
    if (mSiteOrigin.isEmpty() || given.compare(mSiteOrigin, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return mSiteOrigin;
}

bool ChannelAccess::IsSecret(std::string_view given) const {
    if (given.size() != mSecret.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < mSecret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ mSecret[i]);
    return difference == 0;
}

} // namespace TessavinBundle
