#pragma once
// A save on a WebSocket (GET /save-stream): the page's bytes as binary messages, its opening and
// its commit as text messages. A WebSocket's messages pass through the engine in small pieces as
// the socket drains, where a fetch's body is copied whole first; the page paces itself by the
// written counts it is told. A WebSocket cannot carry a field of the page's, so the launch's
// secret comes in the opening: {"secret", "path", "size"?}, answered at once with the save's
// paths, or with a refusal. The commit, {"commit": true, "length"}, is the one text message after
// it: anything else, or a length other than what came, ends the save with the target as it was.

#include <optional>
#include <vector>

#include <boost/beast/websocket.hpp>

#include <QElapsedTimer>
#include <QString>

#include "files/channel/channel_exchange.h"

namespace TessavinBundle {

class ChannelAccess;
struct StagedSave;

class StreamedSave {
public:
    // Runs a save on the connection of the exchange's upgrade request. The connection ends with
    // it: always false.
    static bool Run(ChannelExchange& exchange, const ChannelAccess& access, const PagePaths& paths);

private:
    StreamedSave(ChannelSocket& socket, ConnectionWatch& watch);

    bool run(const ChannelRequest& request, const ChannelAccess& access, const PagePaths& paths);
    // The save the opening asks for, the page told of it; nothing when it was refused or the page
    // went.
    std::optional<StagedSave> open(const ChannelAccess& access, const PagePaths& paths);
    bool receive(StagedSave& save);
    bool commit(StagedSave& save, const std::optional<Json>& message, const QElapsedTimer& clock);

    // The rest of a text message whose first count bytes are in mPiece: a small JSON object, or
    // nothing.
    std::optional<Json> textMessage(size_t count);
    bool send(const Json& message);
    // Says the last word and closes; false.
    bool finish(const Json& message);
    // A refusal as a streamed save tells it: the file services' keys and the HTTP status the same
    // refusal has on the channel's other routes. False.
    bool refuse(const ChannelFailure& failure);

    boost::beast::websocket::stream<ChannelSocket&> mSocket;
    ConnectionWatch& mWatch;
    std::vector<char> mPiece;
    boost::system::error_code mError;
    // The page's path text, once the opening has named it.
    QString mPathText;
};

} // namespace TessavinBundle
