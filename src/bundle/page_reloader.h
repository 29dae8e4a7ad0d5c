#pragma once
// Watches a page's folder (a development run's www/) and says when its files have changed, once
// the changes have settled: an editor's save is often several writes, or a new file renamed over
// the old one (which ends the watch on the old file, so every settle re-arms the watches), and a
// build may remove the whole folder and copy it again.

#include <chrono>

#include <QFileSystemWatcher>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

namespace TessavinBundle {

class PageReloader : public QObject {
    Q_OBJECT
public:
    // How long the folder must stay quiet before a change counts.
    static constexpr std::chrono::milliseconds DefaultSettle{200};

    explicit PageReloader(QString folder, std::chrono::milliseconds settle = DefaultSettle,
                          QObject* parent = nullptr);

    const QString& Folder() const { return mFolder; }

signals:
    // The folder's files differ from what they were at the last Changed (or at construction).
    void Changed();

private:
    // Size and modification time of every file below the folder, by relative path.
    using Snapshot = QMap<QString, QPair<qint64, qint64>>;

    void onEvent(const QString& path);
    void onSettled();
    // Watches the folder, everything below it, and the folder's parent (to see it made again).
    void arm();
    Snapshot snapshot() const;

    QString mFolder;
    QFileSystemWatcher mWatcher;
    QTimer mSettle;
    Snapshot mLast;
    // A file below the folder reported a write since the last settle: counts as a change even
    // when its size and time came out the same.
    bool mWritten = false;
};

} // namespace TessavinBundle
