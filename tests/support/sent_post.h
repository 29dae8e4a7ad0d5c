#pragma once
// A post's outcome for a test to look at. The message sender never waits for a post: it tells the
// post's Ended how the exchange went, on its own thread. A test hands the post in through
// SentPost and waits here, on any thread, without turning an event loop.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QString>

#include "bridge/message_sender.h"

namespace TessavinBundle::Testing {

class SentPost {
public:
    // Hands post to sender; an Ended the post already has is told first.
    SentPost(MessageSender& sender, OutboundPost post) : mState(std::make_shared<State>()) {
        post.Ended = [state = mState, ended = std::move(post.Ended)](const PostOutcome& outcome) {
            if (ended)
                ended(outcome);
            {
                std::lock_guard lock(state->Lock);
                state->Outcome = outcome;
            }
            state->Changed.notify_all();
        };
        if (!sender.Post(std::move(post)))
            mState->Outcome = PostOutcome{0, QStringLiteral("Not queued: the sender refused the post.")};
    }

    // Waits until the exchange has ended (or the sender dropped the post); an outcome that has
    // not come within limit is an error of its own, so that a hung test fails rather than hangs.
    PostOutcome Outcome(std::chrono::milliseconds limit = std::chrono::minutes(2)) const {
        std::unique_lock lock(mState->Lock);
        if (!mState->Changed.wait_for(lock, limit, [this] { return mState->Outcome.has_value(); }))
            return PostOutcome{0, QStringLiteral("The test gave up waiting for the post's outcome.")};
        return *mState->Outcome;
    }
    bool Ended() const {
        std::lock_guard lock(mState->Lock);
        return mState->Outcome.has_value();
    }

private:
    struct State {
        std::mutex Lock;
        std::condition_variable Changed;
        std::optional<PostOutcome> Outcome;
    };
    std::shared_ptr<State> mState;
};

// Hands post to sender and waits for its outcome.
inline PostOutcome Send(MessageSender& sender, OutboundPost post) {
    return SentPost(sender, std::move(post)).Outcome();
}

} // namespace TessavinBundle::Testing
