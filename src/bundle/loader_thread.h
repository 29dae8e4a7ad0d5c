#pragma once
// The loader thread: runs the load sequence once and reaches the user-interface thread only
// by posting records, which arrive there in the order they were posted. A downloaded host
// update is the user-interface thread's to decide on; the thread waits for its answer.

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <QMetaType>
#include <QThread>

namespace TessavinBundle {

class LoadSequence;
struct LoadResult;

struct LoaderRecord {
    qint64 State = 0;
    // Progress of the current state in percent; absent when there is none to show.
    std::optional<double> Value;
    // What the sequence produced, with its last record (the state Complete).
    std::shared_ptr<const LoadResult> Result;
};

class LoaderThread : public QThread {
    Q_OBJECT
public:
    // sequence must outlive the thread.
    explicit LoaderThread(LoadSequence& sequence, QObject* parent = nullptr);
    // Asks the sequence to stop at its next step and waits for the thread.
    ~LoaderThread() override;

    // The answer to HostUpdateReady, from any thread: true when the window closes for the
    // update (the sequence then ends), false to go on with the child.
    void AnswerHostUpdate(bool closing);

signals:
    void Posted(TessavinBundle::LoaderRecord record);
    // An error ended the load sequence; its message, to be raised on the receiving thread.
    void Failed(QString message);
    // A host update was downloaded to file; the thread waits for AnswerHostUpdate, or for an
    // interruption (the window closing).
    void HostUpdateReady(QString file);

protected:
    void run() override;

private:
    bool waitForAnswer(const QString& file);

    LoadSequence& mSequence;
    std::mutex mAnswerLock;
    std::promise<bool> mAnswer;
};

} // namespace TessavinBundle

Q_DECLARE_METATYPE(TessavinBundle::LoaderRecord)
