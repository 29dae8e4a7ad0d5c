/*
 * Collects the items of the application's open requests and keeps them until the page's session
 * has started, then emits them together as one batch.
 */
#include "bundle/open_request_queue.h"

#include <utility>

#include "bundle/application.h"
#include "bundle/project.h"

namespace TessavinBundle {

OpenRequestQueue::OpenRequestQueue(const Project& project) : mProject(project) {}

void OpenRequestQueue::Follow(Application& app) {
    mApp = &app;
    connect(&app, &Application::OpenRequestsWaiting, this, &OpenRequestQueue::take);
    take();
}

void OpenRequestQueue::SessionStarted() {
    mSessionStarted = true;
    take();
}

void OpenRequestQueue::take() {
    if (mApp)
        for (const OpenRequest& request : mApp->TakeOpenRequests())
            mWaiting << request.Items(mProject.URLSchemes);
    // Until then items only pile up; an empty batch is never emitted.
    if (!mSessionStarted || mWaiting.isEmpty())
        return;
    emit Due(std::exchange(mWaiting, {}));
}

} // namespace TessavinBundle
