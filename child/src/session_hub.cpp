/*
 * Keeps one backlog of published events per session under a single mutex, and wakes waiting
 * subscribers through one condition variable. An event with an empty session id goes to every
 * session, or waits in mUnaddressed until the first session is created. mHeld counts how many
 * backlogs hold each event id, so an event shared by several backlogs counts its bytes once
 * against TotalBacklogBytes. A Subscription keeps its session from being dropped while a page
 * waits on it. Announce and Fetch keep a separate list of events that can be fetched once by id.
 */
#include "session_hub.h"

#include <algorithm>

namespace TessavinBundleWeb {

SessionHub::SessionHub(Limits limits) : mLimits(limits) {}

void SessionHub::PublishMessage(const std::string& sessionId, std::string json) {
    publish(sessionId, MessageEvent, std::move(json));
}

void SessionHub::PublishSystemData(const std::string& sessionId, std::string json) {
    publish(sessionId, SystemDataEvent, std::move(json));
}

void SessionHub::publish(const std::string& sessionId, const char* type, std::string json) {
    {
        std::lock_guard lock(mMutex);
        // ++mLastId gives each event a larger id than any before it, which keeps every backlog
        // sorted by id for the binary searches in Fetch and WaitForEvents.
        const HubEvent event{++mLastId, type, std::make_shared<const std::string>(std::move(json))};
        if (!sessionId.empty()) {
            append(sessionFor(sessionId), event);
        } else if (mSessions.empty()) {
            append(mUnaddressed, event);
        } else {
            for (auto& [id, session] : mSessions)
                append(session, event);
        }
        trimTotal();
    }
    // Waiters are woken after the lock is released, so they do not wake only to block on it.
    mChanged.notify_all();
}

void SessionHub::append(Session& session, const HubEvent& event) {
    // The latest system data is kept apart from the backlog, so it outlives its event being
    // trimmed away.
    if (event.Type == SystemDataEvent)
        session.SystemData = event.Data;
    session.Backlog.push_back(event);
    session.BacklogBytes += event.Data->size();
    // Bytes are added only for the first backlog: an event broadcast to three sessions adds its
    // size to mHeldBytes once.
    Held& held = mHeld[event.Id];
    if (held.Backlogs++ == 0) {
        held.Bytes = event.Data->size();
        mHeldBytes += held.Bytes;
    }
    // The newest event always stays, even when it alone exceeds BacklogBytes.
    while (session.Backlog.size() > 1 &&
           (session.Backlog.size() > mLimits.BacklogEvents || session.BacklogBytes > mLimits.BacklogBytes))
        dropOldest(session);
    session.LastUsed = ++mUseCounter;
}

void SessionHub::dropOldest(Session& session) {
    const HubEvent& oldest = session.Backlog.front();
    session.BacklogBytes -= oldest.Data->size();
    // Released before pop_front, while the reference to the front element is still valid.
    release(oldest);
    session.Backlog.pop_front();
}

void SessionHub::release(const HubEvent& event) {
    const auto found = mHeld.find(event.Id);
    if (found == mHeld.end() || --found->second.Backlogs > 0)
        return;
    mHeldBytes -= found->second.Bytes;
    mHeld.erase(found);
}

void SessionHub::forget(Session& session) {
    for (const HubEvent& event : session.Backlog)
        release(event);
    session = Session();
}

void SessionHub::trimTotal() {
    // mHeld's first entry is taken as the oldest held id, and at least one held event is always
    // kept.
    while (mHeldBytes > mLimits.TotalBacklogBytes && mHeld.size() > 1) {
        // Backlogs are in id order, so the oldest held event is at the front of every
        // backlog that holds it.
        const std::uint64_t oldest = mHeld.begin()->first;
        const auto dropFrom = [&](Session& session) {
            if (!session.Backlog.empty() && session.Backlog.front().Id == oldest)
                dropOldest(session);
        };
        dropFrom(mUnaddressed);
        for (auto& [id, session] : mSessions)
            dropFrom(session);
        if (!mHeld.empty() && mHeld.begin()->first == oldest)
            return; // not where it should be; never loop on it
    }
}

SessionHub::Session& SessionHub::sessionFor(const std::string& sessionId) {
    auto found = mSessions.find(sessionId);
    if (found != mSessions.end()) {
        found->second.LastUsed = ++mUseCounter;
        return found->second;
    }
    // Room is made before inserting: with a limit of N sessions, idle ones are dropped until fewer
    // than N remain.
    dropIdleSessions();
    Session& session = mSessions[sessionId];
    session.LastUsed = ++mUseCounter;
    // Appending before forget keeps each moved event's hold count above zero, so its bytes are
    // neither released nor counted twice.
    for (const HubEvent& event : mUnaddressed.Backlog)
        append(session, event);
    forget(mUnaddressed);
    return session;
}

void SessionHub::dropIdleSessions() {
    // Only sessions without subscribers can go; the one with the smallest LastUsed goes first.
    while (mSessions.size() >= mLimits.Sessions) {
        auto oldest = mSessions.end();
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (it->second.Subscribers == 0 &&
                (oldest == mSessions.end() || it->second.LastUsed < oldest->second.LastUsed))
                oldest = it;
        }
        if (oldest == mSessions.end())
            return; // every session has a page reading it
        forget(oldest->second);
        mSessions.erase(oldest);
    }
}

std::optional<std::string> SessionHub::SystemData(const std::string& sessionId) const {
    std::lock_guard lock(mMutex);
    const auto found = mSessions.find(sessionId);
    if (found == mSessions.end() || !found->second.SystemData)
        return std::nullopt;
    return *found->second.SystemData;
}

void SessionHub::Announce(const std::string& sessionId, const HubEvent& event) {
    std::lock_guard lock(mMutex);
    mAnnounced.push_back({sessionId, event});
    mAnnouncedBytes += event.Data->size();
    // Announced events are capped by the same total byte limit, oldest first, always keeping the
    // newest.
    while (mAnnounced.size() > 1 && mAnnouncedBytes > mLimits.TotalBacklogBytes) {
        mAnnouncedBytes -= mAnnounced.front().Event.Data->size();
        mAnnounced.pop_front();
    }
}

std::shared_ptr<const std::string> SessionHub::Fetch(const std::string& sessionId, std::uint64_t id) {
    std::lock_guard lock(mMutex);
    // An announced event must match both id and session, and is removed once fetched; otherwise
    // the session's backlog is searched and left as it is.
    for (auto at = mAnnounced.begin(); at != mAnnounced.end(); ++at) {
        if (at->Event.Id == id && at->SessionId == sessionId) {
            std::shared_ptr<const std::string> data = at->Event.Data;
            mAnnouncedBytes -= data->size();
            mAnnounced.erase(at);
            return data;
        }
    }
    const auto found = mSessions.find(sessionId);
    if (found == mSessions.end())
        return nullptr;
    const std::deque<HubEvent>& backlog = found->second.Backlog;
    const auto event =
        std::lower_bound(backlog.begin(), backlog.end(), id,
                         [](const HubEvent& event, std::uint64_t id) { return event.Id < id; });
    return event != backlog.end() && event->Id == id ? event->Data : nullptr;
}

void SessionHub::Shutdown() {
    {
        std::lock_guard lock(mMutex);
        mShutDown = true;
    }
    mChanged.notify_all();
}

SessionHub::Subscription::Subscription(SessionHub& hub, std::string sessionId)
    : mHub(hub), mSessionId(std::move(sessionId)) {
    std::lock_guard lock(mHub.mMutex);
    // Subscribing creates the session if needed, and the count keeps dropIdleSessions away from
    // it.
    ++mHub.sessionFor(mSessionId).Subscribers;
}

SessionHub::Subscription::~Subscription() {
    std::lock_guard lock(mHub.mMutex);
    const auto found = mHub.mSessions.find(mSessionId);
    if (found != mHub.mSessions.end())
        --found->second.Subscribers;
}

void SessionHub::Subscription::Cancel() {
    {
        std::lock_guard lock(mHub.mMutex);
        mCancelled = true;
    }
    mHub.mChanged.notify_all();
}

std::optional<std::vector<HubEvent>>
SessionHub::Subscription::WaitForEvents(std::uint64_t afterId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mHub.mMutex);
    // A subscribed session is never dropped, so the reference stays valid while we wait.
    const Session& session = mHub.sessionFor(mSessionId);
    const auto hasNews = [&] {
        return mHub.mShutDown || mCancelled ||
               (!session.Backlog.empty() && session.Backlog.back().Id > afterId);
    };
    mHub.mChanged.wait_for(lock, timeout, hasNews);
    // nullopt means shutdown or cancellation; a timeout with nothing new returns an empty vector.
    if (mHub.mShutDown || mCancelled)
        return std::nullopt;
    // Finds the first event after afterId: with ids 4, 5 and 7 and afterId 5, only 7 is returned.
    const auto first =
        std::upper_bound(session.Backlog.begin(), session.Backlog.end(), afterId,
                         [](std::uint64_t id, const HubEvent& event) { return id < event.Id; });
    return std::vector<HubEvent>(first, session.Backlog.end());
}

} // namespace TessavinBundleWeb
