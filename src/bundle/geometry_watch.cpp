#include "bundle/geometry_watch.h"

#include <utility>

#include <QWidget>

namespace TessavinBundle {

GeometryWatch::GeometryWatch(QWidget& window, const Project& project, RememberedGeometry::Read read,
                             RememberedGeometry::Write write, std::chrono::milliseconds settle)
    : mWindow(window), mProject(project), mRead(std::move(read)), mWrite(std::move(write)) {
    mSettle.setSingleShot(true);
    mSettle.setInterval(settle);
    connect(&mSettle, &QTimer::timeout, this, [this] { onResized(false); });
}

void GeometryWatch::Restore() {
    // The restore's own moves and resizes come while the window is still opening: none is written.
    RememberedGeometry::Restore(mWindow, mRead);
    if (mPhase == Phase::Opening)
        mPhase = Phase::Open;
}

void GeometryWatch::Stop() {
    mPhase = Phase::Stopped;
    mSettle.stop();
}

void GeometryWatch::WindowMoved() {
    if (remembering() && mProject.RememberPosition)
        RememberedGeometry::RememberPosition(mWindow, mWrite);
}

bool GeometryWatch::remembering() const {
    // A page's full screen is the screen's place and size, not the window's.
    return mPhase == Phase::Open && !mWindow.isFullScreen();
}

void GeometryWatch::WindowResized() {
    onResized(true);
    // A Resizing handler may have closed the window.
    if (mPhase != Phase::Stopped)
        mSettle.start();
}

void GeometryWatch::onResized(bool live) {
    if (mPhase == Phase::Stopped)
        return;
    if (remembering() && mProject.RememberSize)
        RememberedGeometry::RememberSize(mWindow, mWrite);
    if (live)
        emit Resizing();
    else
        emit Resized();
}

} // namespace TessavinBundle
