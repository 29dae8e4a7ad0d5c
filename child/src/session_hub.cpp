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
        const HubEvent event{++mLastId, type, std::make_shared<const std::string>(std::move(json))};
        if (!sessionId.empty()) {
            append(sessionFor(sessionId), event);
        } else if (mSessions.empty()) {
            append(mUnaddressed, event);
        } else {
            for (auto& [id, session] : mSessions)
                append(session, event);
        }
    }
    mChanged.notify_all();
}

void SessionHub::append(Session& session, const HubEvent& event) {
    if (event.Type == SystemDataEvent)
        session.SystemData = *event.Data;
    session.Backlog.push_back(event);
    session.BacklogBytes += event.Data->size();
    while (session.Backlog.size() > 1 &&
           (session.Backlog.size() > mLimits.BacklogEvents || session.BacklogBytes > mLimits.BacklogBytes)) {
        session.BacklogBytes -= session.Backlog.front().Data->size();
        session.Backlog.pop_front();
    }
    session.LastUsed = ++mUseCounter;
}

SessionHub::Session& SessionHub::sessionFor(const std::string& sessionId) {
    auto found = mSessions.find(sessionId);
    if (found != mSessions.end()) {
        found->second.LastUsed = ++mUseCounter;
        return found->second;
    }
    dropIdleSessions();
    Session& session = mSessions[sessionId];
    session.LastUsed = ++mUseCounter;
    for (const HubEvent& event : mUnaddressed.Backlog)
        append(session, event);
    mUnaddressed = Session();
    return session;
}

void SessionHub::dropIdleSessions() {
    while (mSessions.size() >= mLimits.Sessions) {
        auto oldest = mSessions.end();
        for (auto it = mSessions.begin(); it != mSessions.end(); ++it) {
            if (it->second.Subscribers == 0 &&
                (oldest == mSessions.end() || it->second.LastUsed < oldest->second.LastUsed))
                oldest = it;
        }
        if (oldest == mSessions.end())
            return; // every session has a page reading it
        mSessions.erase(oldest);
    }
}

std::optional<std::string> SessionHub::SystemData(const std::string& sessionId) const {
    std::lock_guard lock(mMutex);
    const auto found = mSessions.find(sessionId);
    if (found == mSessions.end())
        return std::nullopt;
    return found->second.SystemData;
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
    ++mHub.sessionFor(mSessionId).Subscribers;
}

SessionHub::Subscription::~Subscription() {
    std::lock_guard lock(mHub.mMutex);
    const auto found = mHub.mSessions.find(mSessionId);
    if (found != mHub.mSessions.end())
        --found->second.Subscribers;
}

std::optional<std::vector<HubEvent>>
SessionHub::Subscription::WaitForEvents(std::uint64_t afterId, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mHub.mMutex);
    // A subscribed session is never dropped, so the reference stays valid while we wait.
    const Session& session = mHub.sessionFor(mSessionId);
    const auto hasNews = [&] {
        return mHub.mShutDown || (!session.Backlog.empty() && session.Backlog.back().Id > afterId);
    };
    mHub.mChanged.wait_for(lock, timeout, hasNews);
    if (mHub.mShutDown)
        return std::nullopt;
    const auto first =
        std::upper_bound(session.Backlog.begin(), session.Backlog.end(), afterId,
                         [](std::uint64_t id, const HubEvent& event) { return id < event.Id; });
    return std::vector<HubEvent>(first, session.Backlog.end());
}

} // namespace TessavinBundleWeb
