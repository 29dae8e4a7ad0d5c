#include "desktop/dropped_files.h"

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWebEngineView>
#include <QWindow>

namespace TessavinBundle {

DroppedFiles::DroppedFiles(QWebEngineView& view) : QObject(&view), mView(view) {
    // A drop comes from the desktop to the window (its QWindow), which hands it to the widget
    // under the pointer; the engine's surface is made anew at times, and the window's handle
    // exists only once it is shown. So drops are looked at as they reach the window, for all of
    // them: an event filter of the application, which only compares the event's type for others.
    QCoreApplication::instance()->installEventFilter(this);
}

DroppedFiles::~DroppedFiles() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(this);
}

bool DroppedFiles::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::Drop || !mView.isVisible() || watched != mView.window()->windowHandle())
        return false;
    const auto* drop = static_cast<QDropEvent*>(event);
    const QPoint at = mView.mapFrom(mView.window(), drop->position().toPoint());
    if (!mView.rect().contains(at) || !drop->mimeData())
        return false;
    const QStringList paths = LocalPaths(*drop->mimeData());
    if (!paths.isEmpty()) {
        // The drop goes on to the engine, which hands it to the page; the paths follow it.
        QTimer::singleShot(0, this, [this, paths] { emit Dropped(paths); });
    }
    return false;
}

QStringList DroppedFiles::LocalPaths(const QMimeData& data) {
    QStringList paths;
    if (!data.hasUrls())
        return paths;
    for (const QUrl& url : data.urls())
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    return paths;
}

} // namespace TessavinBundle
