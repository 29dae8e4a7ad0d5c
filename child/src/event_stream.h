#pragma once
// A session's events as Server-Sent Events. Each event carries an id of the form
// "<run>-<number>": the number increases, and the run (random per process) tells a
// reconnect after a restart of the child from one within this run, so that the first
// resumes from the start of the backlog instead of skipping everything.

#include <chrono>
#include <cstdint>
#include <string>

#include <httplib.h>

#include "session_hub.h"

namespace TessavinBundleWeb {

class EventStream {
public:
    // keepAlive: how often an idle stream sends a comment, so that a page that has gone
    // away is noticed (its write fails) and proxies keep the connection open.
    EventStream(SessionHub& hub, std::chrono::milliseconds keepAlive);

    // Streams sessionId's events to response, starting after the one the request names in
    // its "Last-Event-ID" header (sent by a reconnecting EventSource) or, failing that, in
    // its "after" query parameter (a page that reloads); with neither, from the start of the
    // backlog. The stream ends when the hub shuts down.
    void Serve(const httplib::Request& request, httplib::Response& response, const std::string& sessionId);

    std::string EventId(std::uint64_t number) const;

private:
    std::uint64_t resumeAfter(const httplib::Request& request) const;

    SessionHub& mHub;
    const std::chrono::milliseconds mKeepAlive;
    const std::string mRun;
};

} // namespace TessavinBundleWeb
