/*
 * Streams a session's hub events to a page in Server-Sent Events form. Each Serve call subscribes
 * to the hub and registers the subscription, so that at most mMaxStreams stay open, cancelling the
 * oldest first. It then loops: it waits for events after the last one sent, writes each, or writes
 * a keep-alive comment when the wait returns none. Event ids carry a random prefix drawn once per
 * EventStream, so an id from another instance maps to nothing and the page gets everything still
 * kept.
 */
#include "event_stream.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <random>

namespace TessavinBundleWeb {

namespace {

std::string randomRun() {
    std::random_device device;
    std::uniform_int_distribution<std::uint32_t> digit(0, 15);
    std::string run;
    // Twelve hex digits drawn from std::random_device give 48 random bits per run.
    for (int i = 0; i < 12; ++i)
        run.push_back("0123456789abcdef"[digit(device)]);
    return run;
}

} // namespace

EventStream::EventStream(SessionHub& hub, std::chrono::milliseconds keepAlive, size_t maxStreams)
    : mHub(hub), mKeepAlive(keepAlive), mMaxStreams(maxStreams), mRun(randomRun()) {}

void EventStream::open(const std::shared_ptr<SessionHub::Subscription>& subscription) {
    std::lock_guard lock(mMutex);
    // Streams that have already ended are pruned first, so they do not count against the limit.
    mOpen.erase(std::remove_if(mOpen.begin(), mOpen.end(), [](const auto& open) { return open.expired(); }),
                mOpen.end());
    while (mOpen.size() >= mMaxStreams) {
        if (const auto oldest = mOpen.front().lock())
            oldest->Cancel();
        mOpen.pop_front();
    }
    mOpen.push_back(subscription);
}

std::string EventStream::EventId(std::uint64_t number) const {
    return mRun + "-" + std::to_string(number);
}

// With run "r", "r-42" gives 42, while "r-", "r-42x" or an id with another prefix give nullopt.
std::optional<std::uint64_t> EventStream::EventNumber(const std::string& id) const {
    const std::string prefix = mRun + "-";
    if (id.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::uint64_t number = 0;
    const char* end = id.data() + id.size();
    const auto [stop, error] = std::from_chars(id.data() + prefix.size(), end, number);
    return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}

void EventStream::Serve(const Request& request, const Writer& write) {
    const auto subscription = std::make_shared<SessionHub::Subscription>(mHub, request.SessionId);
    open(subscription);
    // None, or from an earlier run of the child: everything still kept is news.
    std::uint64_t after = EventNumber(request.LastEventId).value_or(0);
    // Sent at once so that the page sees the stream open; asks for quick reconnects.
    if (!write({"retry: 1000\n\n"}))
        return;
    for (;;) {
        // No value ends the stream; an empty list gets only an SSE comment line, which the page
        // does not see as an event.
        const auto events = subscription->WaitForEvents(after, mKeepAlive);
        if (!events)
            return;
        if (events->empty()) {
            if (!write({": keep-alive\n\n"}))
                return;
            continue;
        }
        for (const HubEvent& event : *events) {
            std::string_view type = event.Type;
            std::shared_ptr<const std::string> data = event.Data;
            // Only for requests that fetch large messages: the full event is handed to the hub
            // with Announce, and the page gets only its size, for example {"bytes":300000} as a
            // LargeMessageEvent.
            if (request.FetchesLarge && event.Type == SessionHub::MessageEvent &&
                data->size() > LargeEventBytes) {
                mHub.Announce(request.SessionId, event);
                type = LargeMessageEvent;
                data =
                    std::make_shared<const std::string>(R"({"bytes":)" + std::to_string(data->size()) + "}");
            }
            // The data is one line of JSON text (control characters are escaped in JSON),
            // so it fits a single "data:" field.
            const std::string head =
                "id: " + EventId(event.Id) + "\nevent: " + std::string(type) + "\ndata: ";
            if (!write({head, *data, "\n\n"}))
                return;
            // The position moves only past events that were written, so the next wait starts right
            // after the last one sent.
            after = event.Id;
        }
    }
}

} // namespace TessavinBundleWeb
