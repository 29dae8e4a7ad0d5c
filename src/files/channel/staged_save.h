#pragma once
// Saves made of plain HTTP requests, for programs without WebSockets: POST /save opens one (a
// hidden file beside its target), PUT /save/<id>?at= brings its pieces in order, POST
// /save/<id>/commit puts it in the target's place and DELETE /save/<id> drops it. Between its
// requests a save is a record in a table under a lock; a piece takes it out while it writes, so
// that a second piece or a commit at the same time finds none. A save whose pieces stop coming
// for ChannelFields::IdleSaveSeconds is dropped, its hidden file removed.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <QString>

#include "files/channel/channel_exchange.h"
#include "platform/file_stream.h"

namespace TessavinBundle {

// A save under way: its hidden file and what the page called it.
struct StagedSave {
    std::unique_ptr<Platform::FileReplacement> File;
    QString PathText;
    QString NativePath;
    std::chrono::steady_clock::time_point Touched;

    // The hidden file of a save of the page's path text, with room for announced bytes (-1: not
    // told), or the file services' refusal.
    static std::variant<StagedSave, ChannelFailure> Open(const PagePaths& paths, const QString& pathText,
                                                         qint64 announced);
};

class StagedSaves {
public:
    explicit StagedSaves(const PagePaths& paths) : mPaths(paths) {}

    // Each answers the exchange's request; false when the connection must close.
    bool Begin(ChannelExchange& exchange, const QString& pathText, bool keepAlive);
    bool Piece(ChannelExchange& exchange, const std::string& id, qint64 at);
    bool Commit(ChannelExchange& exchange, const std::string& id, bool keepAlive);
    bool Drop(ChannelExchange& exchange, const std::string& id, bool keepAlive);

    void DropIdle();

private:
    std::optional<StagedSave> take(const std::string& id);
    void put(const std::string& id, StagedSave save);
    // The piece's body into the save's file. False when the page stopped sending; an IOError
    // when the file could not take it.
    static bool receive(ChannelExchange& exchange, StagedSave& save);

    const PagePaths& mPaths;
    std::mutex mLock;
    std::map<std::string, StagedSave> mSaves;
};

} // namespace TessavinBundle
