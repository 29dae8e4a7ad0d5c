#pragma once
// The process being asked to end, delivered as an ordinary event.

#include <functional>

class QObject;

namespace TessavinBundle::Platform {

// Calls onTerminate on the thread of context, through its event loop, when the process is
// asked to end (SIGTERM, SIGINT, SIGHUP), so that windows close through their closing steps.
void OnTerminationRequest(QObject* context, std::function<void()> onTerminate);

} // namespace TessavinBundle::Platform
