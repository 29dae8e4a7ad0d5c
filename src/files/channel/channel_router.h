#pragma once
// A connection's requests, one after another, each checked and handed to the part that answers
// it. The checks, in order: the Host names the channel, the Origin is the site's (a media
// element's request alone comes without one), the launch's secret is in SecretHeader (a streamed
// save's comes in its opening instead). Routes: GET /read, the saves (StagedSaves,
// StreamedSave) and the tickets (MediaTickets).

#include <atomic>

#include <QString>
#include <QUrlQuery>

#include "files/channel/channel_exchange.h"

namespace TessavinBundle {

class ChannelAccess;
class MediaTickets;
class StagedSaves;

class ChannelRouter {
public:
    ChannelRouter(const ChannelAccess& access, const PagePaths& paths, MediaTickets& tickets,
                  StagedSaves& saves)
        : mAccess(access), mPaths(paths), mTickets(tickets), mSaves(saves) {}

    // Serves the connection, on its own thread, until it ends, an answer closes it or stopping
    // turns true.
    void Serve(ChannelSocket& socket, ConnectionWatch& watch, const std::atomic<bool>& stopping);

private:
    // One request, its head read. False when the connection must close.
    bool handle(ChannelExchange& exchange);
    // A request that passed every check.
    bool dispatch(ChannelExchange& exchange, const QString& route, const QUrlQuery& query, bool keepAlive);
    // /save/<id>...: rest is what follows "/save/".
    bool dispatchSave(ChannelExchange& exchange, const QString& rest, const QUrlQuery& query, bool keepAlive);

    const ChannelAccess& mAccess;
    const PagePaths& mPaths;
    MediaTickets& mTickets;
    StagedSaves& mSaves;
};

} // namespace TessavinBundle
