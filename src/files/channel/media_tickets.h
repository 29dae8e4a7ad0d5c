#pragma once
// Tickets for media elements, which cannot send the secret's field: POST /ticket?path= checks the
// file as a read would and answers a URL, /media/<ticket>, that reads that one file (with ranges,
// for seeking) until DELETE /ticket/<ticket> or the window closes. A ticket's name is the
// channel's only secret that stands in a URL, and it opens no other file. A page holds at most
// MaxTickets; the oldest goes when another is asked for.

#include <list>
#include <map>
#include <mutex>
#include <string>

#include <QString>

#include "files/channel/channel_exchange.h"

namespace TessavinBundle {

class ChannelAccess;

class MediaTickets {
public:
    static constexpr size_t MaxTickets = 256;

    MediaTickets(const ChannelAccess& access, const PagePaths& paths) : mAccess(access), mPaths(paths) {}

    // Each answers the exchange's request; false when the connection must close.
    bool Issue(ChannelExchange& exchange, const QString& pathText, bool keepAlive);
    bool Read(ChannelExchange& exchange, const std::string& ticket, bool keepAlive);
    bool Revoke(ChannelExchange& exchange, const std::string& ticket, bool keepAlive);

private:
    const ChannelAccess& mAccess;
    const PagePaths& mPaths;
    // Held only to look up or change the table, never while an answer is written: a page that
    // stops reading one answer holds up no request on another connection.
    std::mutex mLock;
    std::map<std::string, QString> mNativePaths;
    std::list<std::string> mOrder;
};

} // namespace TessavinBundle
