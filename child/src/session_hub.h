#pragma once
// The messages waiting for each page, one queue per session id. The host posts them; the
// page reads them through its event stream and may reconnect at any time, so every queue
// keeps a bounded backlog that a reconnect resumes from. The backlogs together are bounded
// as well: beyond that, the oldest events go, in whichever session they are, and a page that
// resumes after them gets what is left.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TessavinBundleWeb {

struct HubEvent {
    // Increases with every event of the hub, so ids also increase within each session and a
    // session that was dropped and made again never reuses an id.
    std::uint64_t Id = 0;
    std::string Type;
    // One line of JSON text, shared between the backlog and the streams that send it.
    std::shared_ptr<const std::string> Data;
};

class SessionHub {
public:
    static constexpr const char* MessageEvent = "message";
    static constexpr const char* SystemDataEvent = "systemData";

    struct Limits {
        size_t BacklogEvents = 1000;
        // File contents travel as messages; a few large ones must not pile up without bound.
        // The newest event is kept whatever its size.
        size_t BacklogBytes = size_t(256) << 20;
        // All sessions together, each event counted once however many sessions hold it; the
        // newest event is kept whatever its size.
        size_t TotalBacklogBytes = size_t(512) << 20;
        // Sessions without a connected page are dropped, oldest first, beyond this many.
        size_t Sessions = 256;
    };

    SessionHub() : SessionHub(Limits{}) {}
    explicit SessionHub(Limits limits);

    // Queues a message (a JSON text of one line) for sessionId. The empty session id is what
    // the host uses before the page has told it its id: such a message goes to every page
    // that has a session; when there is none yet, it waits for the first session made.
    void PublishMessage(const std::string& sessionId, std::string json);
    // Stores the host's system data for sessionId and queues it like a message.
    void PublishSystemData(const std::string& sessionId, std::string json);
    std::optional<std::string> SystemData(const std::string& sessionId) const;

    // A page may be told of a large event on its stream and fetch the event's data on its own
    // (the engine takes a body far faster than one huge event). Announce keeps the data
    // fetchable for sessionId, even once the backlog has dropped it, until it is fetched or
    // newer announcements push it out (TotalBacklogBytes of them are kept, the newest always).
    void Announce(const std::string& sessionId, const HubEvent& event);
    // The data of sessionId's event id: an announced one (then no longer kept for the fetch)
    // or one in the session's backlog; nullptr when it is neither.
    std::shared_ptr<const std::string> Fetch(const std::string& sessionId, std::uint64_t id);

    // Keeps sessionId from being dropped while a page reads it.
    class Subscription {
    public:
        Subscription(SessionHub& hub, std::string sessionId);
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

        // Waits until the session has events with ids above afterId, timeout passes or the hub
        // shuts down. nullopt after shut-down; an empty list on time-out.
        std::optional<std::vector<HubEvent>> WaitForEvents(std::uint64_t afterId,
                                                           std::chrono::milliseconds timeout);
        // Ends this subscription's waits, now and later, as Shutdown() does for all of them.
        void Cancel();

    private:
        SessionHub& mHub;
        std::string mSessionId;
        bool mCancelled = false; // guarded by the hub's mutex
    };

    // Ends every wait, now and later, so that the servers can stop.
    void Shutdown();

private:
    struct Session {
        std::deque<HubEvent> Backlog;
        size_t BacklogBytes = 0;
        std::shared_ptr<const std::string> SystemData;
        int Subscribers = 0;
        std::uint64_t LastUsed = 0;
    };
    // An event held by one or more backlogs.
    struct Held {
        size_t Bytes = 0;
        size_t Backlogs = 0;
    };

    // The caller holds mMutex for all of these.
    void publish(const std::string& sessionId, const char* type, std::string json);
    void append(Session& session, const HubEvent& event);
    void dropOldest(Session& session);
    void release(const HubEvent& event);
    void forget(Session& session);
    // Drops the oldest events of all sessions until they fit the total again.
    void trimTotal();
    // Finds or makes the session.
    Session& sessionFor(const std::string& sessionId);
    void dropIdleSessions();

    const Limits mLimits;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::map<std::string, Session> mSessions;
    // Events for every page, posted while no session existed.
    Session mUnaddressed;
    // Every event some backlog holds, by id, and their bytes together.
    std::map<std::uint64_t, Held> mHeld;
    size_t mHeldBytes = 0;
    struct Announced {
        std::string SessionId;
        HubEvent Event;
    };
    // Oldest first.
    std::deque<Announced> mAnnounced;
    size_t mAnnouncedBytes = 0;
    std::uint64_t mLastId = 0;
    std::uint64_t mUseCounter = 0;
    bool mShutDown = false;
};

} // namespace TessavinBundleWeb
