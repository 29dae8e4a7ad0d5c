/*
 * Turns the watcher's scattered file and folder events into one Changed per quiet spell: each
 * event restarts a single-shot timer, and when it fires the watches are laid again and a fresh
 * snapshot of sizes and times is compared with the last one. The snapshot taken at construction is
 * the baseline, so only what changes after it counts.
 */
#include "bundle/page_reloader.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

namespace TessavinBundle {

PageReloader::PageReloader(QString folder, std::chrono::milliseconds settle, QObject* parent)
    : QObject(parent), mFolder(QDir::cleanPath(std::move(folder))) {
    mSettle.setSingleShot(true);
    mSettle.setInterval(settle);
    connect(&mSettle, &QTimer::timeout, this, &PageReloader::onSettled);
    connect(&mWatcher, &QFileSystemWatcher::fileChanged, this, &PageReloader::onEvent);
    connect(&mWatcher, &QFileSystemWatcher::directoryChanged, this, &PageReloader::onEvent);
    arm();
    mLast = snapshot();
}

void PageReloader::onEvent(const QString& path) {
    // Only a file below the folder marks a write; events of the folder itself or of its parent are
    // judged by the snapshot alone.
    if (path.startsWith(mFolder + QLatin1Char('/')) && QFileInfo(path).isFile())
        mWritten = true;
    // Every event starts the wait again: the change counts once the folder is quiet.
    mSettle.start();
}

void PageReloader::onSettled() {
    arm();
    Snapshot now = snapshot();
    const bool changed = mWritten || now != mLast;
    mWritten = false;
    mLast = std::move(now);
    if (changed)
        emit Changed();
}

void PageReloader::arm() {
    // The parent is watched even while the folder is gone, so the folder being made again raises a
    // directoryChanged, and the settle that follows re-arms everything below it.
    QStringList paths{QFileInfo(mFolder).path()};
    if (QFileInfo(mFolder).isDir()) {
        paths << mFolder;
        QDirIterator below(mFolder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (below.hasNext())
            paths << below.next();
    }
    // Paths already watched are skipped quietly; those that went away were dropped by the watcher.
    const QStringList watched = mWatcher.files() + mWatcher.directories();
    QStringList fresh;
    for (const QString& path : paths)
        if (!watched.contains(path))
            fresh << path;
    if (!fresh.isEmpty())
        mWatcher.addPaths(fresh);
}

PageReloader::Snapshot PageReloader::snapshot() const {
    Snapshot files;
    QDirIterator below(mFolder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (below.hasNext()) {
        const QFileInfo file(below.next());
        files.insert(QDir(mFolder).relativeFilePath(file.filePath()),
                     {file.size(), file.lastModified().toMSecsSinceEpoch()});
    }
    return files;
}

} // namespace TessavinBundle
