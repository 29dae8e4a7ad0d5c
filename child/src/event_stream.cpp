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
    for (int i = 0; i < 12; ++i)
        run.push_back("0123456789abcdef"[digit(device)]);
    return run;
}

} // namespace

EventStream::EventStream(SessionHub& hub, std::chrono::milliseconds keepAlive, size_t maxStreams)
    : mHub(hub), mKeepAlive(keepAlive), mMaxStreams(maxStreams), mRun(randomRun()) {}

void EventStream::open(const std::shared_ptr<SessionHub::Subscription>& subscription) {
    std::lock_guard lock(mMutex);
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

std::optional<std::uint64_t> EventStream::EventNumber(const std::string& id) const {
    const std::string prefix = mRun + "-";
    if (id.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    std::uint64_t number = 0;
    const char* end = id.data() + id.size();
    const auto [stop, error] = std::from_chars(id.data() + prefix.size(), end, number);
    return error == std::errc() && stop == end ? std::optional(number) : std::nullopt;
}

std::uint64_t EventStream::resumeAfter(const httplib::Request& request) const {
    std::string id = request.get_header_value("Last-Event-ID");
    if (id.empty())
        id = request.get_param_value("after");
    // None, or from an earlier run of the child: everything still kept is news.
    return EventNumber(id).value_or(0);
}

void EventStream::Serve(const httplib::Request& request, httplib::Response& response,
                        const std::string& sessionId) {
    auto subscription = std::make_shared<SessionHub::Subscription>(mHub, sessionId);
    open(subscription);
    auto after = std::make_shared<std::uint64_t>(resumeAfter(request));
    const bool fetchesLarge = request.get_param_value("large") == "fetch";
    response.set_header("Cache-Control", "no-store");
    response.set_chunked_content_provider("text/event-stream", [this, subscription, after, sessionId,
                                                                fetchesLarge](size_t offset,
                                                                              httplib::DataSink& sink) {
        if (offset == 0) {
            // Sent at once so that the page sees the stream open; asks for quick reconnects.
            static const std::string Opening = "retry: 1000\n\n";
            if (!sink.write(Opening.data(), Opening.size()))
                return false;
        }
        const auto events = subscription->WaitForEvents(*after, mKeepAlive);
        if (!events) {
            sink.done();
            return true;
        }
        if (events->empty()) {
            static const std::string KeepAlive = ": keep-alive\n\n";
            return sink.write(KeepAlive.data(), KeepAlive.size());
        }
        for (const HubEvent& event : *events) {
            std::string_view type = event.Type;
            std::shared_ptr<const std::string> data = event.Data;
            if (fetchesLarge && event.Type == SessionHub::MessageEvent && data->size() > LargeEventBytes) {
                mHub.Announce(sessionId, event);
                type = LargeMessageEvent;
                data =
                    std::make_shared<const std::string>(R"({"bytes":)" + std::to_string(data->size()) + "}");
            }
            // The data is one line of JSON text (control characters are escaped in JSON),
            // so it fits a single "data:" field.
            const std::string head =
                "id: " + EventId(event.Id) + "\nevent: " + std::string(type) + "\ndata: ";
            static const std::string Tail = "\n\n";
            if (!sink.write(head.data(), head.size()) || !sink.write(data->data(), data->size()) ||
                !sink.write(Tail.data(), Tail.size()))
                return false;
            *after = event.Id;
        }
        return true;
    });
}

} // namespace TessavinBundleWeb
