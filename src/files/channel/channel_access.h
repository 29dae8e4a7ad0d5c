#pragma once
// Who may use the file channel: a request that names the channel's own address as its Host
// (against DNS rebinding), comes from the site's origin and carries the launch's secret. The
// secret is drawn once, when the channel starts; the site is set by the window's thread and read
// by the connections'.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QUrl>

namespace TessavinBundle {

class ChannelAccess {
public:
    explicit ChannelAccess(quint16 port);

    // Bytes from the system's generator as hex digits: the secret, and the names of saves and
    // tickets, which are as hard to guess.
    static std::string RandomHex(int bytes);

    quint16 Port() const { return mPort; }
    const std::string& Secret() const { return mSecret; }

    void SetSite(const QUrl& site);

    // host: the request's Host field, nothing when it has none.
    bool NamesThisHost(std::optional<std::string_view> host) const;
    // The site's origin when origin (the request's Origin field) is it; nothing for another
    // origin, none, or before the site is set.
    std::optional<QString> AllowedOrigin(std::optional<std::string_view> origin) const;
    // Compares without stopping at the first difference, so that the time taken tells nothing.
    bool IsSecret(std::string_view given) const;

private:
    const quint16 mPort;
    const std::string mSecret;
    mutable std::mutex mLock;
    QString mSiteOrigin;
};

} // namespace TessavinBundle
