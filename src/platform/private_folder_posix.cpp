/*
 * Checks and makes folders private to the effective user. Each path is judged by lstat, so a link
 * is never taken for the folder it points to. MakePrivateFolder creates or narrows a folder, then
 * leaves its answer to IsPrivateFolder.
 */
#include "platform/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace TessavinBundle::Platform {

namespace {
bool statusOf(const QString& path, struct stat& status) {
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}
} // namespace

bool IsPrivateFolder(const QString& path) {
    struct stat status {};
    // Mask 077 covers the group and others bits: mode 0700 passes, 0750 fails.
    return !path.isEmpty() && statusOf(path, status) && S_ISDIR(status.st_mode) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

bool MakePrivateFolder(const QString& path) {
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    if (!QFileInfo::exists(path) && QDir().mkpath(QFileInfo(path).path()))
        ::mkdir(native.constData(), 0700);
    struct stat status {};
    // Only a folder of the user's own is narrowed; a link or someone else's folder stays as it is.
    if (statusOf(path, status) && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & 077) != 0)
        ::chmod(native.constData(), 0700);
    return IsPrivateFolder(path);
}

bool IsOwnedByAnotherUser(const QString& path) {
    struct stat status {};
    // A missing path counts as not owned by another user.
    return statusOf(path, status) && status.st_uid != ::geteuid();
}

} // namespace TessavinBundle::Platform
