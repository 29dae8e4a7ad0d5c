#pragma once
// A session's events as Server-Sent Events. Each event carries an id of the form
// "<run>-<number>": the number increases, and the run (random per process) tells a
// reconnect after a restart of the child from one within this run, so that the first
// resumes from the start of the backlog instead of skipping everything.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session_hub.h"

namespace TessavinBundleWeb {

class EventStream {
public:
    // A stream opened with "?large=fetch" announces each message above this size with a
    // "largeMessage" event of the same id, {"bytes": <size>}, and the page fetches the message
    // itself (see SessionHub::Announce): the engine takes a large body several times faster
    // than the same text as one event. Below it, the event is quicker than a second request.
    static constexpr size_t LargeEventBytes = size_t(1) << 20;
    static constexpr const char* LargeMessageEvent = "largeMessage";

    // keepAlive: how often an idle stream sends a comment, so that a page that has gone
    // away is noticed (its write fails) and proxies keep the connection open. maxStreams:
    // how many may be open at once; a new one beyond ends the oldest.
    EventStream(SessionHub& hub, std::chrono::milliseconds keepAlive, size_t maxStreams);

    // Writes the pieces of one piece of the stream (an event, a comment) at once; false when
    // the page can no longer be written to.
    using Writer = std::function<bool(std::initializer_list<std::string_view> pieces)>;
    // What the page asked for.
    struct Request {
        std::string SessionId;
        // The "Last-Event-ID" header (sent by a reconnecting EventSource) or, failing that,
        // the "after" query parameter (a page that reloads).
        std::string LastEventId;
        // "?large=fetch": large messages are announced, not sent.
        bool FetchesLarge = false;
    };

    // Streams the session's events through write, starting after LastEventId; with none (or
    // one of an earlier run), from the start of the backlog. Returns when the page has gone,
    // the stream was ended to make way for a newer one, or the hub shuts down.
    void Serve(const Request& request, const Writer& write);

    std::string EventId(std::uint64_t number) const;
    // The number of an id of this run; nullopt for any other text.
    std::optional<std::uint64_t> EventNumber(const std::string& id) const;

private:
    // Counts subscription among the open streams, ending the oldest when there are too many.
    void open(const std::shared_ptr<SessionHub::Subscription>& subscription);

    SessionHub& mHub;
    const std::chrono::milliseconds mKeepAlive;
    const size_t mMaxStreams;
    const std::string mRun;
    std::mutex mMutex;
    // Oldest first; a stream is open while its subscription exists.
    std::deque<std::weak_ptr<SessionHub::Subscription>> mOpen;
};

} // namespace TessavinBundleWeb
