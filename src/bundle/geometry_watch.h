#pragma once
// The moves and resizes of a bundle window: its place and size are remembered as settings while
// the window is open (neither the platform's first placement nor the restore writes any), and the
// live resizes become Resizing and, once the size has settled, Resized: Qt has no end-of-live-
// resize event. Nothing more is remembered or raised once the window has begun to close, and
// nothing is remembered while the window is full screen.

#include <chrono>

#include <QObject>
#include <QTimer>

#include "bundle/project.h"
#include "widgets/remembered_geometry.h"

class QWidget;

namespace TessavinBundle {

class GeometryWatch : public QObject {
    Q_OBJECT
public:
    // How long the size must stay unchanged before a live resize counts as finished.
    static constexpr std::chrono::milliseconds DefaultSettle{150};

    // project's RememberPosition and RememberSize are read at each move and resize. read and
    // write are the window's own setting methods (a subclass's versions are the ones called).
    GeometryWatch(QWidget& window, const Project& project, RememberedGeometry::Read read,
                  RememberedGeometry::Write write, std::chrono::milliseconds settle = DefaultSettle);

    // The window has been built: its remembered geometry is restored, and from now on its place
    // and size are remembered as the project asks.
    void Restore();
    // The window's closing has begun.
    void Stop();

    // From the window's moveEvent and resizeEvent, after the widget's own handling.
    void WindowMoved();
    void WindowResized();

signals:
    void Resizing();
    void Resized();

private:
    enum class Phase { Opening, Open, Stopped };

    void onResized(bool live);
    bool remembering() const;

    QWidget& mWindow;
    const Project& mProject;
    RememberedGeometry::Read mRead;
    RememberedGeometry::Write mWrite;
    QTimer mSettle;
    Phase mPhase = Phase::Opening;
};

} // namespace TessavinBundle
