#pragma once
// The loader thread: runs the load sequence once and reaches the user-interface thread only
// by posting records, which arrive there in the order they were posted.

#include <functional>
#include <memory>
#include <optional>

#include <QMetaType>
#include <QThread>

namespace TessavinBundle {

struct LoaderRecord {
    qint64 State = 0;
    // Progress of the current state in percent; absent when there is none to show.
    std::optional<double> Value;
    // What the sequence produced, handed over with its last record; its type is the sender's.
    std::shared_ptr<const void> Result;
};

class LoaderThread : public QThread {
    Q_OBJECT
public:
    using Body = std::function<void(LoaderThread&)>;

    explicit LoaderThread(Body body, QObject* parent = nullptr);
    ~LoaderThread() override;

    // Called on the loader thread.
    void Post(const LoaderRecord& record);
    // Lets other threads run; the records are delivered without it, this only gives way.
    void Yield();
    // What the sequence has produced so far; it goes with Failed should an error end it.
    void Keep(std::shared_ptr<const void> result) { mKept = std::move(result); }

signals:
    void Posted(TessavinBundle::LoaderRecord record);
    // An error ended the load sequence; its message, to be raised on the receiving thread,
    // and what was kept of the result (in the record's Result).
    void Failed(QString message, TessavinBundle::LoaderRecord kept);

protected:
    void run() override;

private:
    Body mBody;
    std::shared_ptr<const void> mKept;
};

} // namespace TessavinBundle

Q_DECLARE_METATYPE(TessavinBundle::LoaderRecord)
