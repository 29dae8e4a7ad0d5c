/*
 * StagedSave::Open turns a page's path into a hidden replacement file after checking that there is
 * room. StagedSaves keeps open saves in a map under one lock, keyed by a random id. Piece and
 * Commit take a save out of the map and work on it with no lock held. Piece puts the save back
 * only when it is not the next piece or after it was written. Any other way out leaves the save
 * dropped, along with its hidden file.
 */
#include "files/channel/staged_save.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <QElapsedTimer>

#include "core/log.h"
#include "files/channel/channel_access.h"
#include "files/channel_fields.h"

namespace TessavinBundle {

namespace http = boost::beast::http;

namespace {

// A count of bytes in a field's text: decimal digits only, that fit a qint64.
std::optional<qint64> countText(std::string_view text) {
    // from_chars accepts a leading '-', so the check on the first character refuses "-5". "12x"
    // fails the stop check, an empty text fails the first test, and a count too large for qint64
    // sets error.
    qint64 value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() < '0' || text.front() > '9' || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

const QString NoSuchSave = QStringLiteral("No such save.");

} // namespace

std::variant<StagedSave, ChannelFailure> StagedSave::Open(const PagePaths& paths, const QString& pathText,
                                                          qint64 announced) {
    auto resolved = ResolvePagePath(paths, pathText);
    if (auto* refusal = std::get_if<ChannelFailure>(&resolved))
        return *refusal;
    StagedSave save;
    save.PathText = pathText;
    save.NativePath = std::get<QString>(resolved);
    try {
        save.File = std::make_unique<Platform::FileReplacement>(save.NativePath);
        const QString target = save.File->Target();
        // The folder is the text before the last '/'. "/a/b.txt" gives "/a", and "/b.txt" (index
        // 0, raised to 1) gives "/".
        const QString folder = target.left(std::max<qsizetype>(target.lastIndexOf(QLatin1Char('/')), 1));
        // An announced size of 0 or -1 skips the check. The shortfall is thrown as ENOSPC so that
        // it is answered like a disk that really filled.
        if (announced > 0 && quint64(announced) > Platform::AvailableBytes(folder))
            throw IOError(ENOSPC, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    } catch (const IOError& error) {
        return ChannelFailure::Of(error);
    }
    // The clock starts at opening, so a save that never gets a piece is also dropped after
    // IdleSaveSeconds.
    save.Touched = std::chrono::steady_clock::now();
    return save;
}

bool StagedSaves::Begin(ChannelExchange& exchange, const QString& pathText, bool keepAlive) {
    // -1 when the request has no size field.
    qint64 announced = -1;
    if (const auto given = exchange.Field(ChannelFields::SizeHeader)) {
        const auto count = countText(*given);
        if (!count)
            return exchange.Fail(
                {HttpStatus::bad_request, QStringLiteral("The save's size is not a number of bytes.")}, false,
                pathText);
        announced = *count;
    }
    auto opened = StagedSave::Open(mPaths, pathText, announced);
    if (auto* refusal = std::get_if<ChannelFailure>(&opened))
        return exchange.Fail(*refusal, keepAlive, pathText);
    StagedSave& save = std::get<StagedSave>(opened);
    const std::string id = ChannelAccess::RandomHex(24);
    Json body = Json::object();
    body["path"] = pathText.toStdString();
    body["actualPath"] = save.NativePath.toStdString();
    body["save"] = id;
    // Put in the table before the answer goes, so a piece sent as soon as the page reads the id
    // finds the save.
    put(id, std::move(save));
    return exchange.Answer(HttpStatus::created, keepAlive, body);
}

bool StagedSaves::Piece(ChannelExchange& exchange, const std::string& id, qint64 at) {
    // Taken out while its piece comes in: a second piece at once, or a commit, finds none.
    std::optional<StagedSave> save = take(id);
    if (!save)
        return exchange.Fail({HttpStatus::not_found, NoSuchSave}, false);
    // If 8192 bytes have been written and a piece says at=4096, the save goes back unchanged and
    // the answer is 409. The connection closes because the piece's body is left unread.
    if (at != save->File->Written()) {
        put(id, std::move(*save));
        return exchange.Fail({HttpStatus::conflict, QStringLiteral("The piece is not the next one.")}, false);
    }
    // Read from the request here: once receive has taken the whole body, the connection may stay.
    const bool keepAlive = exchange.Request().keep_alive();
    QElapsedTimer clock;
    clock.start();
    try {
        // The page stopped sending (a cancelled save): the save ends and its hidden file goes.
        if (!receive(exchange, *save))
            return false;
    } catch (const IOError& error) {
        // Not put back either: a piece that failed to write drops the whole save.
        return exchange.Fail(ChannelFailure::Of(error), false, save->PathText);
    }
    save->Touched = std::chrono::steady_clock::now();
    qCDebug(logFiles, "File channel: took a piece of a save, %lld bytes in all, in %lld ms",
            static_cast<long long>(save->File->Written()), static_cast<long long>(clock.elapsed()));
    Json body = Json::object();
    body["written"] = save->File->Written();
    // Put back before the answer, so the page's next piece finds it.
    put(id, std::move(*save));
    return exchange.Answer(HttpStatus::ok, keepAlive, body);
}

bool StagedSaves::receive(ChannelExchange& exchange, StagedSave& save) {
    ChannelParser& parser = exchange.Parser;
    std::vector<char> piece(ChannelPieceBytes);
    size_t filled = 0;
    while (!parser.is_done()) {
        // The parser writes the body straight into the free tail of piece. read_some lowers size
        // by the bytes it stored.
        parser.get().body().data = piece.data() + filled;
        parser.get().body().size = piece.size() - filled;
        boost::system::error_code error;
        // A save whose bytes stop coming for IdleSaveSeconds ends, as one between its pieces.
        exchange.Watch.Within(ChannelFields::IdleSaveSeconds);
        http::read_some(exchange.Socket, exchange.Buffer, parser, error);
        exchange.Watch.Unlimited();
        // need_buffer is beast's sign that piece is full, not a failure.
        if (error == http::error::need_buffer)
            error = {};
        if (error)
            return false;
        filled = piece.size() - parser.get().body().size;
        // A body one and a half pieces long is written as one full piece and then the half at the
        // end. A request with an empty body never enters the loop and writes nothing.
        if (filled == piece.size() || (parser.is_done() && filled > 0)) {
            save.File->Write(piece.data(), qsizetype(filled));
            filled = 0;
        }
    }
    return true;
}

bool StagedSaves::Commit(ChannelExchange& exchange, const std::string& id, bool keepAlive) {
    // Taken out for good: whether the commit works or fails, the save is gone afterward and cannot
    // be committed again.
    std::optional<StagedSave> save = take(id);
    if (!save)
        return exchange.Fail({HttpStatus::not_found, NoSuchSave}, keepAlive);
    Json body = Json::object();
    body["path"] = save->PathText.toStdString();
    // Read before Commit, so the body has the target even when the commit throws.
    body["actualPath"] = save->File->Target().toStdString();
    try {
        save->File->Commit();
    } catch (const IOError& error) {
        return exchange.Fail(ChannelFailure::Of(error), keepAlive, save->PathText);
    }
    body["result"] = true;
    body["length"] = save->File->Written();
    return exchange.Answer(HttpStatus::ok, keepAlive, body);
}

bool StagedSaves::Drop(ChannelExchange& exchange, const std::string& id, bool keepAlive) {
    take(id); // dropped here, outside the lock, with its hidden file
    return exchange.Answer(HttpStatus::no_content, keepAlive);
}

void StagedSaves::DropIdle() {
    const auto limit =
        std::chrono::steady_clock::now() - std::chrono::seconds(ChannelFields::IdleSaveSeconds);
    // Declared before the lock is taken, so that the hidden files go after it is let go.
    std::vector<StagedSave> dropped;
    const std::lock_guard guard(mLock);
    for (auto it = mSaves.begin(); it != mSaves.end();) {
        // Touched changes only after a piece finishes. A save whose piece is still coming in is
        // out of the map and is not looked at here.
        if (it->second.Touched < limit) {
            dropped.push_back(std::move(it->second));
            it = mSaves.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<StagedSave> StagedSaves::take(const std::string& id) {
    const std::lock_guard guard(mLock);
    const auto found = mSaves.find(id);
    if (found == mSaves.end())
        return std::nullopt;
    StagedSave save = std::move(found->second);
    mSaves.erase(found);
    return save;
}

void StagedSaves::put(const std::string& id, StagedSave save) {
    const std::lock_guard guard(mLock);
    // emplace leaves any entry already under this id in place.
    mSaves.emplace(id, std::move(save));
}

} // namespace TessavinBundle
