#pragma once
// The application's secrets, kept by the desktop's keeper (platform/secret_store.h) and never
// anywhere else. The keeper may stall (an unlock prompt, a service that does not answer), so its
// calls run one at a time on a worker thread of their own and the window never waits: each
// request is answered on the calling thread, with the keeper's result or, once its bound has
// passed, with a failure. Answers are the page's data: {"result": true, ...} or {"result": false,
// "errorMessage"}, in the order the requests came.

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QObject>
#include <QThread>

#include "core/json.h"
#include "platform/secret_store.h"

class QTimer;

namespace TessavinBundle {

class SecretKeeper : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const Json& answer)>;

    // Long enough for the user to type the keyring's password at its prompt.
    static constexpr std::chrono::milliseconds DefaultBound = std::chrono::seconds(60);

    explicit SecretKeeper(std::chrono::milliseconds bound = DefaultBound, QObject* parent = nullptr);
    ~SecretKeeper() override;

    // The application's keeper, made at first use: one conversation with the keyring for every
    // window, so that two windows never raise two unlock prompts at once.
    static SecretKeeper& Shared();

    std::chrono::milliseconds Bound() const { return mBound; }

    // {"result", "name"}.
    void Store(const Platform::SecretKey& key, const QString& value, Done done);
    // {"result", "name", "found", "value" (when found)}.
    void Read(const Platform::SecretKey& key, Done done);
    // {"result", "name", "deleted"}.
    void Delete(const Platform::SecretKey& key, Done done);
    // {"result", "store", "collection", "locked"}; a failure says why no store serves.
    void Status(Done done);

    // Answers answer in its turn, after the requests before it: the page matches answers of one
    // method to its calls by their order.
    void AnswerInTurn(const Json& answer, Done done);

    // A failure answer: {"result": false, "errorMessage"}.
    static Json Failure(const QString& message);

private:
    using Work = std::function<Json(const Platform::SecretCall& call)>;
    struct Job {
        Done Answer;
        QTimer* Bound = nullptr;
        std::shared_ptr<Platform::SecretCall> Call;
    };

    void submit(Work work, Done done, Json failureBase);
    void finish(quint64 id, const Json& answer);

    std::chrono::milliseconds mBound;
    QThread mThread;
    // Lives on mThread; runs the calls in order.
    QObject* mWorker;
    std::map<quint64, Job> mJobs;
    quint64 mLastJob = 0;
};

} // namespace TessavinBundle
