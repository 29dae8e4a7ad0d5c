#pragma once
// The page's direct way to file bytes: a small HTTP server on 127.0.0.1 and a random port, inside
// the host, that streams reads (with byte ranges, for media elements and seeking) and takes saves
// in pieces into a hidden file that replaces its target when the save is committed. Bytes never
// pass through the child and are never Base64.
//
// Only the child's own pages may use it: a request must come from the site's origin (CORS is
// answered for that origin alone), name this server's own address as its Host, carry the
// launch's secret in the SecretHeader field (the page has it from the bridge, never from the
// child or a URL) and, where the system tells, come from a socket of the user the host runs
// as, the socket found by both of the connection's ends whole. Every socket of the server is
// close-on-exec from the start. A media element cannot send a field: the page asks for a ticket,
// a URL good for one file only until the page gives it back or the window closes.
//
// Paths are the page's path texts, resolved and refused by the file services' resolver
// (PagePaths: macros, NUL) and opened through the one walk (regular files only, the link rule at
// every part of a path, a save's commit made through the descriptors its checks opened), with the
// same error texts.
//
// Its parts, in files/channel/ (private to the library, as Beast's headers are): ChannelListener
// (the listening socket, admission, the watchdog), ChannelRouter (a connection's requests, their
// checks and routes), ChannelAccess (Host, origin, secret), RangedRead (reads and ranges),
// StagedSaves (saves in HTTP pieces), StreamedSave (saves on a WebSocket), MediaTickets.
//
// Threads: the window's thread makes the server, sets its site and folders and stops it; nothing
// else. ChannelListener's accepting thread admits each connection and starts a thread for it;
// its watchdog thread shuts down the sockets of connections whose wait has run out. Each
// connection's own thread runs ChannelRouter::Serve: it reads the requests and answers them,
// reading and writing the files. The site and the tables of saves and tickets are shared by the
// connections' threads under their own locks, never held while an answer is written; PagePaths
// guards its folders itself.

#include <memory>

#include <QString>
#include <QUrl>

#include "files/channel_fields.h"
#include "files/path_macros.h" // WindowFolders

namespace TessavinBundle {

class ByteChannel {
public:
    // The channel's fields and bounds (see ChannelFields).
    static constexpr const char* SecretHeader = ChannelFields::SecretHeader;
    static constexpr const char* SizeHeader = ChannelFields::SizeHeader;
    static constexpr const char* ActualPathHeader = ChannelFields::ActualPathHeader;
    static constexpr int IdleSaveSeconds = ChannelFields::IdleSaveSeconds;
    static constexpr int HeaderSeconds = ChannelFields::HeaderSeconds;
    static constexpr int MaxConnections = ChannelFields::MaxConnections;
    static constexpr int MaxConnectionsPerPeer = ChannelFields::MaxConnectionsPerPeer;

    // Listens at once; throws BundleError when no port can be had.
    ByteChannel();
    ~ByteChannel();
    ByteChannel(const ByteChannel&) = delete;
    ByteChannel& operator=(const ByteChannel&) = delete;

    // The pages allowed in: those of site's origin. Until set, every request is refused.
    void SetSite(const QUrl& site);
    // The window's folders behind its path macros.
    void SetFolders(const WindowFolders& folders);

    // "http://127.0.0.1:<port>".
    QString Origin() const;
    // The launch's secret: 64 hex digits, drawn when the server started.
    QString Secret() const;

    // What the page receives from the bridge: {"origin", "secret"} as JSON text.
    QString PageOffer() const;

private:
    struct Parts;
    std::unique_ptr<Parts> mParts;
};

} // namespace TessavinBundle
