// File-system calls on POSIX systems (Linux and macOS alike).
#include "platform/file_system.h"
#include "platform/file_system_detail.h"

#include <QFile>
#include <QHash>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "platform/file_stream.h"
#include "platform/path_walk.h"

namespace TessavinBundle::Platform {

namespace {

// The page sees the system's own text for an error number, nothing added.
[[noreturn]] void fail(int errorNumber) {
    throw IOError(errorNumber, QString::fromLocal8Bit(std::strerror(errorNumber)));
}

// The system reads a path up to its first NUL: a text holding one would name another file than
// the one asked for.
QByteArray native(const QString& path) {
    if (path.contains(QChar(0)))
        throw IOError(EINVAL, QStringLiteral("The path contains a NUL character."));
    return QFile::encodeName(path);
}

// Pipes, terminals, devices and sockets may never end or never answer: only a regular file can
// be read or written whole without risking the window.
[[noreturn]] void failNotRegular(mode_t mode) {
    const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "an item of another kind";
    throw IOError(EINVAL,
                  QStringLiteral("Not a regular file (%1); only regular files are read and written whole.")
                      .arg(QLatin1String(kind)));
}

QString ownerName(uid_t uid) {
    // Listing a folder asks for the same few owners thousands of times.
    static std::mutex lock;
    static QHash<uid_t, QString> names;
    const std::lock_guard guard(lock);
    if (const auto found = names.constFind(uid); found != names.cend())
        return *found;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    QString name;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result)
        name = QString::fromLocal8Bit(result->pw_name);
    else
        name = QString::number(uid);
    names.insert(uid, name);
    return name;
}

// Every name of the folder but "." and "..", as stored; closes the stream, and fails with the
// error that ended the reading early.
std::vector<QByteArray> readNames(DIR* dir) {
    std::vector<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0)
        fail(error);
    return names;
}

} // namespace

namespace {

// The folder a walk ended at, opened for reading its names.
Descriptor openWalkedFolder(const WalkedPath& walked) {
    const int fd = ::openat(walked.Folder.Get(), walked.Name.constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(errno == ELOOP ? ENOTDIR : errno);
    return Descriptor(fd);
}

} // namespace

QStringList FolderEntries(const QString& folder) {
    Descriptor open = openWalkedFolder(WalkPath(folder));
    DIR* dir = ::fdopendir(open.Get());
    if (!dir)
        fail(errno);
    // The stream owns the descriptor now.
    (void)open.Release();
    QStringList names;
    for (const QByteArray& name : readNames(dir))
        names.append(QFile::decodeName(name));
    return names;
}

namespace {

// Status() of the entry name inside the folder folderFd. followLinks: a link there is followed
// by the system (the entries of a listing, which are only described), else it is described
// itself unless the walk has followed it already.
EntryStatus statusAt(int folderFd, const char* name, bool followLinks = true) {
    struct stat status {};
    qint64 born = -1;
    bool followed = followLinks;
    if (!StatusAt(folderFd, name, followLinks, status, born)) {
        const int error = errno;
        // A dangling link still has attributes of its own.
        if (!followLinks || error != ENOENT || !StatusAt(folderFd, name, false, status, born) ||
            !S_ISLNK(status.st_mode))
            fail(error);
        followed = false;
    }
    EntryStatus entry;
    entry.IsFolder = S_ISDIR(status.st_mode);
    entry.IsRegular = S_ISREG(status.st_mode);
    entry.Length = quint64(status.st_size);
    entry.ModifiedMsecs = ModificationMsecs(status);
    entry.CreatedMsecs = born >= 0 ? born : entry.ModifiedMsecs;
    const int flags = AT_EACCESS | (followed ? 0 : AT_SYMLINK_NOFOLLOW);
    // Most entries are both: one call answers for the two then.
    entry.Readable = entry.Writeable = ::faccessat(folderFd, name, R_OK | W_OK, flags) == 0;
    if (!entry.Readable) {
        entry.Readable = ::faccessat(folderFd, name, R_OK, flags) == 0;
        entry.Writeable = ::faccessat(folderFd, name, W_OK, flags) == 0;
    }
    entry.Owner = ownerName(status.st_uid);
    entry.Permissions = quint32(status.st_mode & 07777);
    return entry;
}

// What a path names, links followed by the walk under its rule; a link whose target is gone
// describes the link itself. nullopt when nothing is there.
std::optional<EntryStatus> describe(const QString& path) {
    WalkedPath own;
    try {
        own = WalkPath(path, LastPart::Keep);
    } catch (const IOError& error) {
        if (error.ErrorNumber() == ENOENT || error.ErrorNumber() == ENOTDIR)
            return std::nullopt;
        throw;
    }
    struct stat status {};
    if (::fstatat(own.Folder.Get(), own.Name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        fail(errno);
    }
    if (!S_ISLNK(status.st_mode))
        return statusAt(own.Folder.Get(), own.Name.constData(), false);
    const WalkedPath target = WalkPath(path);
    try {
        return statusAt(target.Folder.Get(), target.Name.constData(), false);
    } catch (const IOError& error) {
        if (error.ErrorNumber() != ENOENT)
            throw;
    }
    return statusAt(own.Folder.Get(), own.Name.constData(), false);
}

} // namespace

EntryStatus Status(const QString& path) {
    if (auto entry = describe(path))
        return *entry;
    fail(ENOENT);
}

PathStatus StatusOfPath(const QString& path) {
    PathStatus result;
    const WalkedPath own = [&] {
        try {
            return WalkPath(path, LastPart::Keep);
        } catch (const IOError& error) {
            if (error.ErrorNumber() == ENOENT || error.ErrorNumber() == ENOTDIR)
                return WalkedPath();
            throw;
        }
    }();
    if (!own.Folder.IsOpen())
        return result;
    struct stat status {};
    if (::fstatat(own.Folder.Get(), own.Name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        fail(errno);
    }
    const std::optional<EntryStatus> entry = describe(path);
    // Removed between the two looks.
    if (!entry)
        return result;
    result.Entry = *entry;
    result.Exists = true;
    result.IsLink = S_ISLNK(status.st_mode);
    return result;
}

void MakeFolders(const QString& path) {
    WalkPath(path, LastPart::Follow, MissingFolders::Make);
}

OpenFolder::OpenFolder(const QString& folder) : mFd(openWalkedFolder(WalkPath(folder)).Release()) {}

OpenFolder::~OpenFolder() {
    ::close(mFd);
}

std::vector<QByteArray> OpenFolder::EntryNames() {
    // The stream gets a descriptor of its own: closing it must leave mFd open.
    const int own = ::fcntl(mFd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
        const int error = errno;
        if (own >= 0)
            ::close(own);
        fail(error);
    }
    ::rewinddir(dir);
    return readNames(dir);
}

EntryStatus OpenFolder::Status(const QByteArray& name) const {
    return statusAt(mFd, name.constData());
}

int OpenWalkedRegular(const WalkedPath& walked, int flags, struct stat& status) {
    const int folder = walked.Folder.Get();
    const char* name = walked.Name.constData();
    // Refused before the open: opening some devices already does something (a tape rewinds).
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        fail(errno);
    // A link here was put in the walk's place after it had followed what stood there.
    if (S_ISLNK(status.st_mode))
        fail(ELOOP);
    if (!S_ISREG(status.st_mode))
        FailNotRegular(status.st_mode);
    const dev_t device = status.st_dev;
    const ino_t inode = status.st_ino;
    // Without waiting for a pipe's other end and without taking a terminal as the controlling
    // one, should the item have been swapped since.
    Descriptor file(::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.IsOpen())
        fail(errno);
    if (::fstat(file.Get(), &status) != 0)
        fail(errno);
    if (!S_ISREG(status.st_mode))
        FailNotRegular(status.st_mode);
    if (status.st_dev != device || status.st_ino != inode)
        throw IOError(EAGAIN, QStringLiteral("The file was replaced while it was opened; nothing was done."));
    // Regular files never block; the flag would only stand in the way of a plain read loop.
    const int current = ::fcntl(file.Get(), F_GETFL);
    if (current >= 0)
        ::fcntl(file.Get(), F_SETFL, current & ~O_NONBLOCK);
    return file.Release();
}

void ReadFile(const QString& path, qint64 limit, const std::function<void(qint64)>& sizeHint,
              const std::function<void(const char*, qsizetype)>& piece) {
    struct stat status {};
    Descriptor file(OpenWalkedRegular(WalkPath(path), O_RDONLY, status));
    // Known before any memory is taken for the content or its encoding.
    if (status.st_size > limit)
        fail(EFBIG);
    sizeHint(qint64(status.st_size));

    // A multiple of three, so that every piece but the last encodes without padding.
    constexpr qsizetype PieceSize = 3 * 4096 * 19;
    std::vector<char> buffer(PieceSize);
    qint64 total = 0;
    qsizetype filled = 0;
    for (;;) {
        const ssize_t count = ::read(file.Get(), buffer.data() + filled, size_t(PieceSize - filled));
        if (count < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        total += count;
        if (total > limit)
            fail(EFBIG);
        filled += count;
        if (count == 0 || filled == PieceSize) {
            if (filled > 0)
                piece(buffer.data(), filled);
            filled = 0;
            if (count == 0)
                break;
        }
    }
    file.Close();
}

void ReplaceFile(const QString& path, std::string_view bytes) {
    // One way for every save: the checks, the hidden file, the link rule and the in-place write
    // with its copy aside are those of a save in pieces.
    FileReplacement replacement(path);
    replacement.Write(bytes.data(), qsizetype(bytes.size()));
    replacement.Commit();
}

void FailWith(int errorNumber) {
    fail(errorNumber);
}

QByteArray NativePath(const QString& path) {
    return native(path);
}

void FailNotRegular(unsigned mode) {
    if (S_ISDIR(mode))
        fail(EISDIR);
    failNotRegular(mode_t(mode));
}

QByteArray ChangeStamp(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
#if defined(__APPLE__)
    const struct timespec& modified = status.st_mtimespec;
    const struct timespec& changed = status.st_ctimespec;
#else
    const struct timespec& modified = status.st_mtim;
    const struct timespec& changed = status.st_ctim;
#endif
    const quint64 fields[] = {quint64(status.st_dev),  quint64(status.st_ino),   quint64(status.st_mode),
                              quint64(status.st_size), quint64(modified.tv_sec), quint64(modified.tv_nsec),
                              quint64(changed.tv_sec), quint64(changed.tv_nsec)};
    return QByteArray(reinterpret_cast<const char*>(fields), sizeof fields);
}

} // namespace TessavinBundle::Platform
