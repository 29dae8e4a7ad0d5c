#pragma once
// Waiting until a window has handled what it was given: events of one type reaching an
// object (the filter sees each just before the object's own handler runs), and the posted
// events of the thread.

#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTest>

namespace TessavinBundle::Testing {

class EventSeen : public QObject {
public:
    EventSeen(QObject* watched, QEvent::Type type) : mWatched(watched), mType(type) {
        watched->installEventFilter(this);
    }
    ~EventSeen() override {
        if (mWatched)
            mWatched->removeEventFilter(this);
    }
    int Count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == mWatched && event->type() == mType)
            ++Count;
        return false;
    }

private:
    QPointer<QObject> mWatched;
    QEvent::Type mType;
};

// Waits until every event posted to this thread before the call has been handled: a queued
// call goes in behind them, and the wait ends once it has run. A test that checks that
// something did not follow an action uses it to know that the reaction would have come.
inline bool PostedEventsHandled(int timeoutMs = 10000) {
    bool ran = false;
    QObject context;
    QMetaObject::invokeMethod(
        &context, [&ran] { ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&ran] { return ran; }, timeoutMs);
}

} // namespace TessavinBundle::Testing
