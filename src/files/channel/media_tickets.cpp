/*
 * Keeps a table from ticket to native path behind one lock, together with a list that holds the
 * tickets in issue order so the oldest can be dropped. Issue resolves and probes a path and then
 * adds a ticket. Read copies the path out and hands it to RangedRead. Revoke removes the ticket
 * from both the table and the list.
 */
#include "files/channel/media_tickets.h"

#include <optional>
#include <variant>

#include "files/channel/channel_access.h"
#include "files/channel/ranged_read.h"
#include "platform/file_stream.h"

namespace TessavinBundle {

bool MediaTickets::Issue(ChannelExchange& exchange, const QString& pathText, bool keepAlive) {
    auto resolved = ResolvePagePath(mPaths, pathText);
    if (auto* refusal = std::get_if<ChannelFailure>(&resolved))
        return exchange.Fail(*refusal, keepAlive, pathText);
    const QString nativePath = std::get<QString>(resolved);
    // Refused now as a read would be, so that the page learns of a wrong path at once.
    try {
        // The probe is opened and closed at once; only whether it throws matters.
        Platform::ReadableFile probe(nativePath);
    } catch (const IOError& error) {
        return exchange.Fail(ChannelFailure::Of(error), keepAlive, pathText);
    }
    const std::string ticket = ChannelAccess::RandomHex(24);
    {
        const std::lock_guard guard(mLock);
        mNativePaths[ticket] = nativePath;
        mOrder.push_back(ticket);
        // When the 257th ticket is issued, the first one issued is erased from both the table and
        // the list.
        while (mOrder.size() > MaxTickets) {
            mNativePaths.erase(mOrder.front());
            mOrder.pop_front();
        }
    }
    Json body = Json::object();
    body["path"] = pathText.toStdString();
    body["actualPath"] = nativePath.toStdString();
    body["ticket"] = ticket;
    body["url"] = "http://127.0.0.1:" + std::to_string(mAccess.Port()) + "/media/" + ticket;
    return exchange.Answer(HttpStatus::created, keepAlive, body);
}

bool MediaTickets::Read(ChannelExchange& exchange, const std::string& ticket, bool keepAlive) {
    std::optional<QString> nativePath;
    {
        const std::lock_guard guard(mLock);
        // Copied out under the lock, so the file is sent with no lock held.
        if (const auto found = mNativePaths.find(ticket); found != mNativePaths.end())
            nativePath = found->second;
    }
    if (!nativePath)
        return exchange.Fail({HttpStatus::not_found, QStringLiteral("No such ticket.")}, keepAlive);
    return RangedRead::Answer(exchange, *nativePath, keepAlive);
}

bool MediaTickets::Revoke(ChannelExchange& exchange, const std::string& ticket, bool keepAlive) {
    {
        const std::lock_guard guard(mLock);
        // The list's linear remove runs only for a ticket that was in the table.
        if (mNativePaths.erase(ticket) > 0)
            mOrder.remove(ticket);
    }
    // A ticket that was unknown or already revoked gets the same 204.
    return exchange.Answer(HttpStatus::no_content, keepAlive);
}

} // namespace TessavinBundle
