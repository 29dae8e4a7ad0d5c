#include "files/channel/streamed_save.h"

#include <cstdint>
#include <limits>

#include "core/log.h"
#include "files/channel/channel_access.h"
#include "files/channel/staged_save.h"
#include "files/channel_fields.h"

namespace TessavinBundle {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// A streamed save tells the page how far it has written after every this many bytes: the page's
// progress, and what it may send ahead of the disk.
constexpr qint64 StreamAckBytes = qint64(4) << 20;
// The page's messages are as long as it makes them; only its text ones are capped, at this.
constexpr size_t TextMessageBytes = 64 * 1024;

// A field of a message, read with its type: nothing when the key is missing or holds a value of
// another type.
std::optional<std::string> textField(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// True only when the key holds the JSON value true.
bool isTrue(const Json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() && found->get<bool>();
}

// A count of bytes: a whole JSON number from 0 up that fits a qint64; nothing for anything else
// (a fraction, a text, a negative number).
std::optional<qint64> countField(const Json& message, const char* key) {
    const auto found = message.find(key);
    if (found == message.end())
        return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(value);
    }
    if (found->is_number_integer()) {
        const auto value = found->get<std::int64_t>();
        return value < 0 ? std::nullopt : std::optional<qint64>(value);
    }
    return std::nullopt;
}

ChannelFailure badRequest(const QString& message) {
    return {HttpStatus::bad_request, message};
}

} // namespace

bool StreamedSave::Run(ChannelExchange& exchange, const ChannelAccess& access, const PagePaths& paths) {
    StreamedSave save(exchange.Socket, exchange.Watch);
    return save.run(exchange.Request(), access, paths);
}

StreamedSave::StreamedSave(ChannelSocket& socket, ConnectionWatch& watch)
    : mSocket(socket), mWatch(watch), mPiece(ChannelPieceBytes) {
    mSocket.read_message_max(0);
}

bool StreamedSave::run(const ChannelRequest& request, const ChannelAccess& access, const PagePaths& paths) {
    mSocket.accept(request, mError);
    if (mError) {
        qCDebug(logFiles, "File channel: a streamed save's handshake failed: %s", mError.message().c_str());
        return false;
    }
    std::optional<StagedSave> save = open(access, paths);
    // Ended, whatever the way: a save never committed leaves no hidden file.
    return save && receive(*save);
}

std::optional<StagedSave> StreamedSave::open(const ChannelAccess& access, const PagePaths& paths) {
    // The opening comes as the socket opens, as a request's head would.
    mWatch.Within(ChannelFields::HeaderSeconds);
    const size_t count = mSocket.read_some(asio::buffer(mPiece), mError);
    if (mError) {
        qCDebug(logFiles, "File channel: a streamed save ended before its opening: %s",
                mError.message().c_str());
        return std::nullopt;
    }
    const std::optional<Json> opening = mSocket.got_text() ? textMessage(count) : std::nullopt;
    const auto secret = opening ? textField(*opening, "secret") : std::nullopt;
    if (!secret || !access.IsSecret(*secret)) {
        refuse({HttpStatus::unauthorized, QStringLiteral("The request lacks the launch's secret.")});
        return std::nullopt;
    }
    const auto path = textField(*opening, "path");
    if (!path) {
        refuse(badRequest(QStringLiteral("The save names no path.")));
        return std::nullopt;
    }
    mPathText = QString::fromStdString(*path);
    qint64 announced = -1;
    if (opening->contains("size")) {
        const auto size = countField(*opening, "size");
        if (!size) {
            refuse(badRequest(QStringLiteral("The save's size is not a number of bytes.")));
            return std::nullopt;
        }
        announced = *size;
    }
    auto opened = StagedSave::Open(paths, mPathText, announced);
    if (auto* refusal = std::get_if<ChannelFailure>(&opened)) {
        refuse(*refusal);
        return std::nullopt;
    }
    StagedSave save = std::move(std::get<StagedSave>(opened));
    Json ready = Json::object();
    ready["path"] = save.PathText.toStdString();
    ready["actualPath"] = save.NativePath.toStdString();
    ready["written"] = 0;
    if (!send(ready))
        return std::nullopt;
    return save;
}

bool StreamedSave::receive(StagedSave& save) {
    QElapsedTimer clock;
    clock.start();
    qint64 told = 0;
    for (;;) {
        mWatch.Within(ChannelFields::IdleSaveSeconds);
        const size_t count = mSocket.read_some(asio::buffer(mPiece), mError);
        // The page closed or went (a cancelled save).
        if (mError)
            return false;
        if (mSocket.got_text())
            return commit(save, textMessage(count), clock);
        try {
            save.File->Write(mPiece.data(), qsizetype(count));
        } catch (const IOError& failure) {
            return refuse(ChannelFailure::Of(failure));
        }
        if (save.File->Written() - told >= StreamAckBytes) {
            told = save.File->Written();
            Json progress = Json::object();
            progress["written"] = told;
            if (!send(progress))
                return false;
        }
    }
}

bool StreamedSave::commit(StagedSave& save, const std::optional<Json>& message, const QElapsedTimer& clock) {
    if (!message || !isTrue(*message, "commit"))
        return refuse(badRequest(QStringLiteral("The save's message is not understood.")));
    const std::optional<qint64> given = countField(*message, "length");
    if (!given)
        return refuse(
            badRequest(QStringLiteral("The save's commit gives no length; the file was left as it was.")));
    const qint64 length = *given;
    if (length != save.File->Written())
        return refuse(
            badRequest(QStringLiteral("The save ended after %1 of %2 bytes; the file was left as it was.")
                           .arg(save.File->Written())
                           .arg(length)));
    const qint64 received = clock.elapsed();
    Json body = Json::object();
    body["path"] = mPathText.toStdString();
    body["actualPath"] = save.File->Target().toStdString();
    try {
        save.File->Commit();
    } catch (const IOError& failure) {
        return refuse(ChannelFailure::Of(failure));
    }
    body["result"] = true;
    body["length"] = length;
    qCDebug(logFiles,
            "File channel: streamed a save of %lld bytes in %lld ms, synced and in place after %lld ms",
            static_cast<long long>(length), static_cast<long long>(received),
            static_cast<long long>(clock.elapsed()));
    return finish(body);
}

std::optional<Json> StreamedSave::textMessage(size_t count) {
    std::string text(mPiece.data(), count);
    while (!mSocket.is_message_done()) {
        mWatch.Within(ChannelFields::IdleSaveSeconds);
        const size_t more = mSocket.read_some(asio::buffer(mPiece), mError);
        if (mError || text.size() + more > TextMessageBytes)
            return std::nullopt;
        text.append(mPiece.data(), more);
    }
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object())
        return std::nullopt;
    return message;
}

bool StreamedSave::send(const Json& message) {
    const std::string text = message.dump();
    mSocket.text(true);
    mSocket.write(asio::buffer(text), mError);
    return !mError;
}

bool StreamedSave::finish(const Json& message) {
    send(message);
    // The page's side of the close is waited for only briefly.
    mWatch.Within(ChannelFields::HeaderSeconds);
    boost::system::error_code ignored;
    mSocket.close(websocket::close_code::normal, ignored);
    return false;
}

bool StreamedSave::refuse(const ChannelFailure& failure) {
    Json message = failure.Body(mPathText);
    message["status"] = static_cast<int>(failure.Status);
    return finish(message);
}

} // namespace TessavinBundle
