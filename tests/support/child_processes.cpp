#include "support/child_processes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <unistd.h>

#include "platform/system_info.h"

namespace TessavinBundle::Testing {

QString FakeChildExecutable() {
    return QStringLiteral(FAKE_CHILD_EXECUTABLE);
}

QString InstallFakeChild(const QString& resources, const QString& name) {
    const QString folder = QDir(resources).filePath(QStringLiteral("compiled/") + Platform::PlatformKey());
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(name);
    // QFile::copy will not overwrite an existing file, so a copy left by an earlier run is removed
    // first.
    QFile::remove(target);
    QFile::copy(FakeChildExecutable(), target);
    // Carries the source's execute bits over to the copy.
    QFile::setPermissions(target, QFile::permissions(FakeChildExecutable()));
    QFile config(QDir(folder).filePath(QStringLiteral("application.json")));
    if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
        config.write("{\"version\": 1}");
    return target;
}

QList<qint64> ProcessesRunning(const QString& executable) {
    // canonicalFilePath is empty when the file does not exist, so the fallback still yields a
    // comparable absolute path.
    QString target = QFileInfo(executable).canonicalFilePath();
    if (target.isEmpty())
        target = QDir::cleanPath(QDir(executable).absolutePath());
    QList<qint64> found;
    const auto entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        // A zombie has no executable left; only live processes count.
        QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        // Linux appends " (deleted)" to the link target when the running file was removed or
        // replaced, so it is stripped before comparing.
        exe.remove(QStringLiteral(" (deleted)"));
        if (exe == target)
            found << pid;
    }
    return found;
}

bool WaitUntilNoneRunning(const QString& executable, int timeoutMs) {
    // Checks every 50 ms and once more after the timeout is reached; with 10000 ms that is up to
    // 201 scans.
    for (int waited = 0;; waited += 50) {
        if (ProcessesRunning(executable).isEmpty())
            return true;
        if (waited >= timeoutMs)
            return false;
        QThread::msleep(50);
    }
}

} // namespace TessavinBundle::Testing
