#include "desktop/secret_keeper.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include "core/log.h"

namespace TessavinBundle {

namespace {

// A successful answer about key's secret.
Json succeeded(const Platform::SecretKey& key) {
    return Json{{"result", true}, {"name", key.Name.toStdString()}};
}

} // namespace

SecretKeeper::SecretKeeper(std::chrono::milliseconds bound, QObject* parent)
    : QObject(parent), mBound(bound), mWorker(new QObject) {
    mThread.setObjectName(QStringLiteral("secrets"));
    mWorker->moveToThread(&mThread);
    mThread.start();
}

SecretKeeper::~SecretKeeper() {
    // A call under way ends at once (libsecret takes the cancellation); the rest are never run.
    for (auto& [id, job] : mJobs)
        job.Call->Cancel();
    mThread.quit();
    mThread.wait();
    // Its thread has ended, so it is deleted here: a deleteLater queued at the thread's end was
    // found left behind at exit (LeakSanitizer, in an application that quit with the keeper).
    delete mWorker;
}

SecretKeeper& SecretKeeper::Shared() {
    static QPointer<SecretKeeper> shared;
    if (!shared)
        shared = new SecretKeeper(DefaultBound, QCoreApplication::instance());
    return *shared;
}

Json SecretKeeper::Failure(const QString& message) {
    return Json{{"result", false}, {"errorMessage", message.toStdString()}};
}

void SecretKeeper::Store(const Platform::SecretKey& key, const QString& value, Done done) {
    submit(
        [key, bytes = value.toUtf8()](const Platform::SecretCall& call) {
            Platform::StoreSecret(key, bytes, call);
            Json answer = succeeded(key);
            return answer;
        },
        std::move(done), Json{{"name", key.Name.toStdString()}});
}

void SecretKeeper::Read(const Platform::SecretKey& key, Done done) {
    submit(
        [key](const Platform::SecretCall& call) {
            const std::optional<QByteArray> value = Platform::ReadSecret(key, call);
            Json answer = succeeded(key);
            answer["found"] = value.has_value();
            if (value)
                answer["value"] = QString::fromUtf8(*value).toStdString();
            return answer;
        },
        std::move(done), Json{{"name", key.Name.toStdString()}});
}

void SecretKeeper::Delete(const Platform::SecretKey& key, Done done) {
    submit(
        [key](const Platform::SecretCall& call) {
            const bool deleted = Platform::DeleteSecret(key, call);
            Json answer = succeeded(key);
            answer["deleted"] = deleted;
            return answer;
        },
        std::move(done), Json{{"name", key.Name.toStdString()}});
}

void SecretKeeper::Status(Done done) {
    submit(
        [](const Platform::SecretCall& call) {
            const Platform::SecretStoreState state = Platform::SecretStoreStatus(call);
            return Json{{"result", true},
                        {"store", state.Store.toStdString()},
                        {"collection", state.Collection.toStdString()},
                        {"locked", state.Locked}};
        },
        std::move(done), Json::object());
}

void SecretKeeper::AnswerInTurn(const Json& answer, Done done) {
    submit([answer](const Platform::SecretCall&) { return answer; }, std::move(done), answer);
}

void SecretKeeper::submit(Work work, Done done, Json failureBase) {
    const quint64 id = ++mLastJob;
    Job& job = mJobs[id];
    job.Answer = std::move(done);
    job.Call = std::make_shared<Platform::SecretCall>();
    job.Bound = new QTimer(this);
    job.Bound->setSingleShot(true);
    // Counted from the request, so that the bounds of requests waiting behind a stalled one
    // run out in the order the requests came.
    connect(job.Bound, &QTimer::timeout, this, [this, id, failureBase] {
        const auto found = mJobs.find(id);
        if (found == mJobs.end())
            return;
        found->second.Call->Cancel();
        const QString message =
            QStringLiteral(
                "The desktop's keyring gave no answer within %1 s (an unlock prompt may still be open), "
                "so the request was given up; try again once the keyring answers.")
                .arg(std::chrono::duration_cast<std::chrono::seconds>(mBound).count());
        qCWarning(logBundle, "secrets: %s", qUtf8Printable(message));
        Json answer = Failure(message);
        answer.update(failureBase);
        finish(id, answer);
    });
    job.Bound->start(mBound);
    QMetaObject::invokeMethod(
        mWorker,
        [this, id, call = job.Call, work = std::move(work), failureBase = std::move(failureBase)] {
            Json answer;
            if (call->Cancelled())
                return;
            try {
                answer = work(*call);
            } catch (const std::exception& error) {
                // Messages name the keyring and what failed, never a value.
                answer = Failure(QString::fromUtf8(error.what()));
                answer.update(failureBase);
            }
            // The keeper outlives its worker thread, which its destructor awaits.
            QMetaObject::invokeMethod(
                this, [this, id, answer] { finish(id, answer); }, Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void SecretKeeper::finish(quint64 id, const Json& answer) {
    const auto found = mJobs.find(id);
    // Already answered at its bound.
    if (found == mJobs.end())
        return;
    Job job = std::move(found->second);
    mJobs.erase(found);
    job.Bound->deleteLater();
    job.Answer(answer);
}

} // namespace TessavinBundle
