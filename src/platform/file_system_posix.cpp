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
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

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

// Opens without waiting for a pipe's other end and without taking a terminal as the
// controlling one, then proves the item a regular file before anything is read or written.
int openRegular(const QByteArray& path, int flags) {
    const int fd = ::open(path.constData(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        fail(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        if (S_ISDIR(status.st_mode))
            fail(EISDIR);
        failNotRegular(status.st_mode);
    }
    // Regular files never block; the flag would only stand in the way of a plain read loop.
    const int current = ::fcntl(fd, F_GETFL);
    if (current >= 0)
        ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
    return fd;
}

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() {
        if (mFd >= 0)
            ::close(mFd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return mFd; }
    // Closes now and reports a failure of the close itself (a delayed write error).
    void Close() {
        const int fd = std::exchange(mFd, -1);
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
            fail(errno);
    }

private:
    int mFd;
};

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

// The folder a path's last name lies in.
QByteArray folderOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash > 0 ? path.left(slash) : slash == 0 ? QByteArray("/") : QByteArray(".");
}

// The kernel's protected_symlinks rule guards only its own lookups, and the links of a save
// are resolved here: in a sticky folder that everyone may write (/tmp), a link is followed
// only when it is the user's or the folder's owner's, so that another user cannot plant
// /tmp/export.csv -> ~/.bashrc and have a save replace the target.
void refusePlantedLink(const QByteArray& path, const struct stat& link) {
    const uid_t user = ::geteuid();
    if (link.st_uid == user)
        return;
    struct stat folder {};
    if (::stat(folderOf(path).constData(), &folder) != 0)
        fail(errno);
    if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == folder.st_uid)
        return;
    throw IOError::FromErrno(
        EACCES, QStringLiteral("Not following the link \"%1\", which another user owns in a folder "
                               "that everyone may write")
                    .arg(QFile::decodeName(path)));
}

// The final file a chain of links names; the path itself when it is no link.
QByteArray followLinks(QByteArray path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status {};
        if (::lstat(path.constData(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        refusePlantedLink(path, status);
        std::vector<char> target(size_t(status.st_size > 0 ? status.st_size : PATH_MAX) + 1);
        const ssize_t length = ::readlink(path.constData(), target.data(), target.size() - 1);
        if (length < 0)
            fail(errno);
        QByteArray next(target.data(), length);
        if (!next.startsWith('/')) {
            const qsizetype slash = path.lastIndexOf('/');
            next = (slash >= 0 ? path.left(slash + 1) : QByteArray()) + next;
        }
        path = next;
    }
    fail(ELOOP);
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

QStringList FolderEntries(const QString& folder) {
    DIR* dir = ::opendir(native(folder).constData());
    if (!dir)
        fail(errno);
    QStringList names;
    for (const QByteArray& name : readNames(dir))
        names.append(QFile::decodeName(name));
    return names;
}

namespace {

// Status() of the entry name inside the folder folderFd (AT_FDCWD: name is a path).
EntryStatus statusAt(int folderFd, const char* name) {
    struct stat status {};
    qint64 born = -1;
    bool followed = true;
    if (!StatusAt(folderFd, name, true, status, born)) {
        const int error = errno;
        // A dangling link still has attributes of its own.
        if (error != ENOENT || !StatusAt(folderFd, name, false, status, born) || !S_ISLNK(status.st_mode))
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

} // namespace

EntryStatus Status(const QString& path) {
    return statusAt(AT_FDCWD, native(path).constData());
}

PathStatus StatusOfPath(const QString& path) {
    const QByteArray name = native(path);
    PathStatus result;
    struct stat own {};
    if (::lstat(name.constData(), &own) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        fail(errno);
    }
    try {
        result.Entry = statusAt(AT_FDCWD, name.constData());
    } catch (const IOError& error) {
        // Removed between the two looks.
        if (error.ErrorNumber() == ENOENT)
            return result;
        throw;
    }
    result.Exists = true;
    result.IsLink = S_ISLNK(own.st_mode);
    return result;
}

namespace {

// One folder of MakeFolders: there already, or made now. last: the path's own folder.
void makeFolder(const QByteArray& path, bool last) {
    // Twice: another process may make or remove the item between the look and the mkdir.
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat status {};
        if (::stat(path.constData(), &status) == 0) {
            if (S_ISDIR(status.st_mode))
                return;
            fail(last ? EEXIST : ENOTDIR);
        }
        if (errno != ENOENT)
            fail(errno);
        if (::mkdir(path.constData(), 0777) == 0)
            return;
        if (errno != EEXIST)
            fail(errno);
    }
    // Still an item that stat cannot follow, such as a link whose target is gone.
    fail(EEXIST);
}

} // namespace

void MakeFolders(const QString& path) {
    const QByteArray name = native(path);
    const QList<QByteArray> parts = name.split('/');
    qsizetype lastPart = parts.size() - 1;
    while (lastPart >= 0 && parts[lastPart].isEmpty())
        --lastPart;
    if (lastPart < 0) {
        // "/" itself, or nothing at all.
        if (name.startsWith('/'))
            return;
        fail(ENOENT);
    }
    QByteArray prefix = name.startsWith('/') ? QByteArray("/") : QByteArray();
    for (qsizetype i = 0; i <= lastPart; ++i) {
        if (parts[i].isEmpty())
            continue;
        if (!prefix.isEmpty() && !prefix.endsWith('/'))
            prefix += '/';
        prefix += parts[i];
        makeFolder(prefix, i == lastPart);
    }
}

OpenFolder::OpenFolder(const QString& folder)
    : mFd(::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (mFd < 0)
        fail(errno);
}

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

void ReadFile(const QString& path, qint64 limit, const std::function<void(qint64)>& sizeHint,
              const std::function<void(const char*, qsizetype)>& piece) {
    const QByteArray name = native(path);
    // Refused before the open: opening some devices already does something (a tape rewinds).
    struct stat status {};
    if (::stat(name.constData(), &status) != 0)
        fail(errno);
    if (S_ISDIR(status.st_mode))
        fail(EISDIR);
    if (!S_ISREG(status.st_mode))
        failNotRegular(status.st_mode);
    // The item may have been swapped since; the open checks again on what it really opened.
    Descriptor file(openRegular(name, O_RDONLY));
    if (::fstat(file.Get(), &status) != 0)
        fail(errno);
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

namespace {

void writeAll(int fd, std::string_view bytes) {
    const char* next = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        next += written;
        left -= size_t(written);
    }
}

// The file itself, truncated and written: what keeps another owner's file theirs and keeps
// hard links joined, at the price of the all-or-nothing replacement.
void writeInPlace(const QByteArray& target, std::string_view bytes) {
    Descriptor file(openRegular(target, O_WRONLY | O_TRUNC));
    writeAll(file.Get(), bytes);
    // The system drops the set-id bits on a write, but not for root; a save drops them for
    // everyone. Only the owner (or root) may change the bits: for anyone else the write has
    // done what it can, and the content is written already.
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0)
        fail(errno);
    if ((status.st_mode & (S_ISUID | S_ISGID)) != 0 &&
        ::fchmod(file.Get(), status.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0 && errno != EPERM)
        fail(errno);
    if (::fsync(file.Get()) != 0)
        fail(errno);
    file.Close();
}

} // namespace

void ReplaceFile(const QString& path, std::string_view bytes) {
    const QByteArray target = followLinks(native(path));
    struct stat existing {};
    const bool exists = ::stat(target.constData(), &existing) == 0;
    if (exists) {
        if (S_ISDIR(existing.st_mode))
            fail(EISDIR);
        // A pipe without a reader would hold the window until one comes; a device is no file
        // to replace.
        if (!S_ISREG(existing.st_mode))
            failNotRegular(existing.st_mode);
        // Renaming over a read-only file would succeed; writing it in place would not.
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            fail(errno);
        // A new file would cut the other names of a hard-linked one loose.
        if (existing.st_nlink > 1)
            return writeInPlace(target, bytes);
    } else if (errno != ENOENT) {
        fail(errno);
    }

    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = folderOf(target);
    const QByteArray leaf = slash >= 0 ? target.mid(slash + 1) : target;
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder + '/' + '.' + leaf.left(200) + '.' +
                    QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".part";
        // 0666 less the umask, like any new file; an existing file's bits follow below.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            fail(errno);
    }
    if (fd < 0)
        fail(EEXIST);
    Descriptor file(fd);
    try {
        if (exists) {
            struct stat created {};
            if (::fstat(file.Get(), &created) != 0)
                fail(errno);
            // Another user's file (a shared one) stays theirs. Where the new file cannot be
            // given to its owner, the old one is written in place instead.
            if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
                ::fchown(file.Get(), existing.st_uid, existing.st_gid) != 0) {
                file.Close();
                ::unlink(temporary.constData());
                return writeInPlace(target, bytes);
            }
            // New content is no longer what was trusted to run as its owner or group: a
            // write drops these bits, and so does a save.
            if (::fchmod(file.Get(), existing.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0)
                fail(errno);
        }
        writeAll(file.Get(), bytes);
        if (::fsync(file.Get()) != 0)
            fail(errno);
        file.Close();
        if (::rename(temporary.constData(), target.constData()) != 0)
            fail(errno);
    } catch (...) {
        ::unlink(temporary.constData());
        throw;
    }
}

void FailWith(int errorNumber) {
    fail(errorNumber);
}

QByteArray NativePath(const QString& path) {
    return native(path);
}

int OpenRegular(const QByteArray& path, int flags) {
    return openRegular(path, flags);
}

QByteArray FollowLinks(const QByteArray& path) {
    return followLinks(path);
}

QByteArray FolderOf(const QByteArray& path) {
    return folderOf(path);
}

void FailNotRegular(unsigned mode) {
    if (S_ISDIR(mode))
        fail(EISDIR);
    failNotRegular(mode_t(mode));
}

} // namespace TessavinBundle::Platform
