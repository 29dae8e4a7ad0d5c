#pragma once
// The update's steps timed for the benchmark: one debug line per step under
// tessavinbundle.timing ("update timing: unpack 123.4 ms"), off unless asked for
// (QT_LOGGING_RULES="tessavinbundle.timing.debug=true").

#include <QElapsedTimer>

#include "core/log.h"

namespace TessavinBundle {

class StepClock {
public:
    StepClock() { clock.start(); }
    // Logs the time since the previous lap (or the clock's start) under step, and starts over.
    void Lap(const char* step) {
        Log(step, clock.nsecsElapsed());
        clock.restart();
    }
    static void Log(const char* step, qint64 nanoseconds) {
        qCDebug(logTiming, "update timing: %s %.1f ms", step, double(nanoseconds) / 1e6);
    }

private:
    QElapsedTimer clock;
};

} // namespace TessavinBundle
