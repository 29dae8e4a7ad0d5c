// Finished downloads put in place on POSIX systems (Linux and macOS alike): a hard link makes the
// new name only where none stands, and the hidden name goes after it.
#include "platform/file_stream.h"
#include "platform/file_system_detail.h"
#include "platform/finished_download.h"
#include "platform/path_walk.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

namespace TessavinBundle::Platform {

namespace {

constexpr size_t CopyPiece = size_t(1) << 20;

Descriptor openPartial(const WalkedPath& where, struct stat& status) {
    Descriptor file(::openat(where.Folder.Get(), where.Name.constData(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen())
        FailWith(errno);
    if (::fstat(file.Get(), &status) != 0)
        FailWith(errno);
    if (!S_ISREG(status.st_mode))
        FailNotRegular(status.st_mode);
    // Only the engine's file, written for this user, is ever given a name of the user's.
    if (status.st_uid != uid_t(FileUser()))
        FailWith(EACCES);
    return file;
}

void syncOrFail(int fd) {
    if (::fsync(fd) != 0)
        FailWith(errno);
}

// The folder's entry for a new name made durable, where the folder can be opened for it.
void syncFolder(int folder) {
    const Descriptor opened(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (opened.IsOpen())
        ::fsync(opened.Get());
}

// Reads all of from into write, from the start.
template <typename Write> void copyAll(int from, Write&& write) {
    std::vector<char> buffer(CopyPiece);
    off_t at = 0;
    for (;;) {
        const ssize_t read = ::pread(from, buffer.data(), buffer.size(), at);
        if (read < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
        }
        if (read == 0)
            return;
        write(buffer.data(), qsizetype(read));
        at += read;
    }
}

void writeAll(int fd, const char* bytes, qsizetype count) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, size_t(count));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
        }
        bytes += written;
        count -= written;
    }
}

enum class Linked { Done, OtherFileSystem };

// Gives the file fromName in fromFolder the name toName in toFolder, where nothing stands yet,
// and lets the old name go. A file system without hard links gets the name claimed by a new
// empty file that the rename then replaces.
Linked linkWithoutReplacing(int fromFolder, const QByteArray& fromName, int toFolder,
                            const QByteArray& toName) {
    if (::linkat(fromFolder, fromName.constData(), toFolder, toName.constData(), 0) == 0) {
        ::unlinkat(fromFolder, fromName.constData(), 0);
        return Linked::Done;
    }
    const int error = errno;
    if (error == EXDEV)
        return Linked::OtherFileSystem;
    if (error != EPERM && error != EOPNOTSUPP && error != ENOTSUP && error != EMLINK && error != ENOSYS)
        FailWith(error);
    Descriptor claim(
        ::openat(toFolder, toName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!claim.IsOpen())
        FailWith(errno);
    claim.Close();
    if (::renameat(fromFolder, fromName.constData(), toFolder, toName.constData()) != 0) {
        const int renameError = errno;
        ::unlinkat(toFolder, toName.constData(), 0);
        FailWith(renameError);
    }
    return Linked::Done;
}

// The bytes of from copied into a new hidden file beside the target, which then takes the name.
void copyInto(int from, int toFolder, const QByteArray& toName) {
    QByteArray staged;
    Descriptor out;
    for (int attempt = 0; attempt < 100 && !out.IsOpen(); ++attempt) {
        staged = '.' + toName.left(100) + '.' +
                 QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".download";
        out = Descriptor(
            ::openat(toFolder, staged.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.IsOpen() && errno != EEXIST)
            FailWith(errno);
    }
    if (!out.IsOpen())
        FailWith(EEXIST);
    try {
        copyAll(from, [&](const char* bytes, qsizetype count) { writeAll(out.Get(), bytes, count); });
        syncOrFail(out.Get());
        out.Close();
        // Within one folder: never another file system.
        linkWithoutReplacing(toFolder, staged, toFolder, toName);
    } catch (...) {
        ::unlinkat(toFolder, staged.constData(), 0);
        throw;
    }
}

void replaceWithCopy(int from, const QString& target) {
    FileReplacement replacement(target);
    copyAll(from, [&](const char* bytes, qsizetype count) { replacement.Write(bytes, count); });
    replacement.Commit();
}

} // namespace

void PlaceFinishedFile(const QString& partial, const QString& target, ExistingItem existing) {
    const WalkedPath from = WalkPath(partial, LastPart::Keep);
    if (from.Name == ".")
        FailWith(EISDIR);
    struct stat status {};
    const Descriptor file = openPartial(from, status);
    syncOrFail(file.Get());

    const WalkedPath to = WalkPath(target, LastPart::Keep);
    if (to.Name == ".")
        FailWith(EISDIR);
    // A replacement tries again once should a file appear at the target between the look and the
    // link: replacing it is what the user agreed to.
    for (int attempt = 0;; ++attempt) {
        if (existing == ExistingItem::Replace) {
            struct stat standing {};
            if (::fstatat(to.Folder.Get(), to.Name.constData(), &standing, AT_SYMLINK_NOFOLLOW) == 0) {
                replaceWithCopy(file.Get(), target);
                ::unlinkat(from.Folder.Get(), from.Name.constData(), 0);
                return;
            }
            if (errno != ENOENT)
                FailWith(errno);
        }
        try {
            if (linkWithoutReplacing(from.Folder.Get(), from.Name, to.Folder.Get(), to.Name) ==
                Linked::OtherFileSystem) {
                copyInto(file.Get(), to.Folder.Get(), to.Name);
                ::unlinkat(from.Folder.Get(), from.Name.constData(), 0);
            }
        } catch (const IOError& error) {
            if (existing == ExistingItem::Replace && error.ErrorNumber() == EEXIST && attempt == 0)
                continue;
            throw;
        }
        syncFolder(to.Folder.Get());
        return;
    }
}

} // namespace TessavinBundle::Platform
