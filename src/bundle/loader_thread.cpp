#include "bundle/loader_thread.h"

#include <chrono>

#include "bundle/load_sequence.h"

namespace TessavinBundle {

namespace {
// How often the thread, waiting for the answer on a host update, looks whether to give up.
constexpr std::chrono::milliseconds AnswerPoll{50};
} // namespace

LoaderThread::LoaderThread(LoadSequence& sequence, QObject* parent) : QThread(parent), mSequence(sequence) {
    qRegisterMetaType<TessavinBundle::LoaderRecord>();
    setObjectName(QStringLiteral("loader"));
}

LoaderThread::~LoaderThread() {
    requestInterruption();
    wait();
}

void LoaderThread::AnswerHostUpdate(bool closing) {
    std::lock_guard guard(mAnswerLock);
    try {
        mAnswer.set_value(closing);
    } catch (const std::future_error&) {
        // Answered already, or nobody asked.
    }
}

bool LoaderThread::waitForAnswer(const QString& file) {
    std::future<bool> answer;
    {
        std::lock_guard guard(mAnswerLock);
        mAnswer = std::promise<bool>();
        answer = mAnswer.get_future();
    }
    emit HostUpdateReady(file);
    while (answer.wait_for(AnswerPoll) != std::future_status::ready)
        if (isInterruptionRequested())
            return true;
    return answer.get();
}

void LoaderThread::run() {
    LoadSequence::Hooks hooks;
    hooks.Post = [this](qint64 state, std::optional<double> value) { emit Posted({state, value, {}}); };
    hooks.Stop = [this] { return isInterruptionRequested(); };
    hooks.HostUpdateReady = [this](const QString& file) { return waitForAnswer(file); };
    // Errors end the sequence here, at the thread boundary, and are raised again on the
    // receiving thread, where the application's handler shows them.
    try {
        if (std::optional<LoadResult> loaded = mSequence.Run(hooks))
            emit Posted({LoadState::Complete, {}, std::make_shared<const LoadResult>(std::move(*loaded))});
    } catch (const std::exception& error) {
        emit Failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit Failed(QString());
    }
}

} // namespace TessavinBundle
