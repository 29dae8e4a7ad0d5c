#include "files/byte_channel.h"

#include "core/json.h"
#include "files/channel/channel_access.h"
#include "files/channel/channel_listener.h"
#include "files/channel/channel_router.h"
#include "files/channel/media_tickets.h"
#include "files/channel/staged_save.h"
#include "files/page_paths.h"

namespace TessavinBundle {

struct ByteChannel::Parts {
    // First, so that the port is known to the rest; it serves nothing until Start.
    ChannelListener Listener;
    ChannelAccess Access{Listener.Port()};
    // The one resolver of page paths; it guards its folders itself.
    PagePaths Paths;
    MediaTickets Tickets{Access, Paths};
    StagedSaves Saves{Paths};
    ChannelRouter Router{Access, Paths, Tickets, Saves};

    Parts() {
        Listener.Start([this](ChannelSocket& socket, ConnectionWatch& watch,
                              const std::atomic<bool>& stopping) { Router.Serve(socket, watch, stopping); });
    }
    // Every connection ends before the parts it uses go; saves never committed then leave no
    // hidden file behind.
    ~Parts() { Listener.Stop(); }
};

ByteChannel::ByteChannel() : mParts(std::make_unique<Parts>()) {}

ByteChannel::~ByteChannel() = default;

void ByteChannel::SetSite(const QUrl& site) {
    mParts->Access.SetSite(site);
}

void ByteChannel::SetFolders(const WindowFolders& folders) {
    mParts->Paths.SetFolders(folders);
}

QString ByteChannel::Origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(mParts->Access.Port());
}

QString ByteChannel::Secret() const {
    return QString::fromStdString(mParts->Access.Secret());
}

QString ByteChannel::PageOffer() const {
    Json offer = Json::object();
    offer["origin"] = Origin().toStdString();
    offer["secret"] = mParts->Access.Secret();
    return QString::fromStdString(offer.dump());
}

} // namespace TessavinBundle
