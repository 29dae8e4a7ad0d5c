// Piecewise reads and replacements on POSIX systems (Linux and macOS alike).
#include "platform/file_stream.h"
#include "platform/file_system_detail.h"
#include "platform/path_walk.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"
#include "core/log.h"

namespace TessavinBundle::Platform {

namespace {

void writeAll(int fd, const char* next, size_t left) {
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
        }
        next += written;
        left -= size_t(written);
    }
}

} // namespace

ReadableFile::ReadableFile(const QString& path) {
    struct stat status {};
    mFd = OpenWalkedRegular(WalkPath(path), O_RDONLY, status);
    mSize = qint64(status.st_size);
}

ReadableFile::~ReadableFile() {
    ::close(mFd);
}

qint64 ReadableFile::CurrentSize() const {
    struct stat status {};
    if (::fstat(mFd, &status) != 0)
        FailWith(errno);
    return qint64(status.st_size);
}

qsizetype ReadableFile::ReadAt(char* into, qsizetype count, qint64 offset) const {
    for (;;) {
        const ssize_t read = ::pread(mFd, into, size_t(count), off_t(offset));
        if (read >= 0)
            return qsizetype(read);
        if (errno != EINTR)
            FailWith(errno);
    }
}

namespace {

// A chunk of copying between files: large enough that the system calls cost nothing beside the
// copy, small enough to stay in the caches.
constexpr size_t CopyBytes = size_t(1) << 20;

void pwriteAll(int fd, const char* next, size_t left, off_t at) {
    while (left > 0) {
        const ssize_t written = ::pwrite(fd, next, left, at);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
        }
        next += written;
        left -= size_t(written);
        at += written;
    }
}

// Copies length bytes (to the end of the source when negative) from one file to another;
// answers how many there were.
qint64 copyBytes(int from, off_t fromAt, int to, off_t toAt, qint64 length = -1) {
    std::vector<char> buffer(CopyBytes);
    qint64 copied = 0;
    while (length < 0 || copied < length) {
        const size_t want =
            length < 0 ? buffer.size() : size_t(std::min<qint64>(length - copied, qint64(buffer.size())));
        const ssize_t read = ::pread(from, buffer.data(), want, fromAt + off_t(copied));
        if (read < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
        }
        if (read == 0)
            break;
        pwriteAll(to, buffer.data(), size_t(read), toAt + off_t(copied));
        copied += read;
    }
    return copied;
}

void syncOrFail(int fd) {
    if (::fsync(fd) != 0)
        FailWith(errno);
}

// The host's hidden files beside a target: ".<name>.<random>.part" holds a save's new content
// until it takes the target's place, ".<name>.<random>.undo" a file's old content while it is
// written in place.
const QByteArray PartSuffix = ".part";
const QByteArray UndoSuffix = ".undo";

QByteArray hiddenName(const QByteArray& target, const QByteArray& suffix) {
    return '.' + target.left(200) + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) +
           suffix;
}

// Whether name is one that hiddenName makes with suffix.
bool isHiddenName(const QByteArray& name, const QByteArray& suffix) {
    if (!name.startsWith('.') || !name.endsWith(suffix))
        return false;
    const QByteArray stem = name.chopped(suffix.size());
    const qsizetype dot = stem.lastIndexOf('.');
    // A name of at least one character between the leading dot and the random part.
    if (dot < 2)
        return false;
    const QByteArray random = stem.mid(dot + 1);
    return !random.isEmpty() && random.size() <= 7 && std::all_of(random.cbegin(), random.cend(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    });
}

// A hidden file is made and locked under this lock, and leftovers are judged under it: the
// lock on a live save's file is what keeps the cleaning away from it (its holder may be another
// process too), so a file must never be seen between its creation and its lock here.
std::mutex& hiddenFilesLock() {
    static std::mutex lock;
    return lock;
}

// Makes a new hidden file beside the target in folder and locks it for as long as it is open.
Descriptor makeHidden(int folder, const QByteArray& target, const QByteArray& suffix, mode_t mode,
                      QByteArray& name) {
    const std::lock_guard guard(hiddenFilesLock());
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = hiddenName(target, suffix);
        Descriptor fd(
            ::openat(folder, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.IsOpen()) {
            if (errno == EEXIST)
                continue;
            FailWith(errno);
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::unlinkat(folder, name.constData(), 0);
            FailWith(error);
        }
        return fd;
    }
    FailWith(EEXIST);
}

// The head of an undo file; the old content follows from UndoContent on.
constexpr char UndoMagic[8] = {'T', 'B', 'U', 'N', 'D', 'O', '1', '\n'};
constexpr off_t UndoContent = 4096;
enum UndoState : quint32 { UndoCopying = 1, UndoReady = 2 };
struct UndoHead {
    char Magic[8];
    quint32 State;
    quint32 NameLength;
    quint64 Device;
    quint64 Inode;
    quint64 Length;
    char Name[NAME_MAX + 1];
};
static_assert(sizeof(UndoHead) <= size_t(UndoContent));

// Whether fd holds an undo file's head: a file of the naming that is no copy aside is not ours.
bool isUndoFile(int fd) {
    char magic[sizeof UndoMagic];
    return ::pread(fd, magic, sizeof magic, 0) == ssize_t(sizeof magic) &&
           std::memcmp(magic, UndoMagic, sizeof magic) == 0;
}

void writeHead(int fd, const UndoHead& head) {
    pwriteAll(fd, reinterpret_cast<const char*>(&head), sizeof head, 0);
}

// Copies the old content of target aside before it is written in place. The copy counts only
// once it is whole and synced: a crash while it is made leaves the target untouched.
Descriptor copyAside(int folder, const QByteArray& name, int target, const struct stat& status,
                     QByteArray& undoName) {
    if (name.size() > NAME_MAX)
        FailWith(ENAMETOOLONG);
    Descriptor undo = makeHidden(folder, name, UndoSuffix, 0600, undoName);
    try {
        UndoHead head{};
        std::memcpy(head.Magic, UndoMagic, sizeof UndoMagic);
        head.State = UndoCopying;
        head.NameLength = quint32(name.size());
        head.Device = quint64(status.st_dev);
        head.Inode = quint64(status.st_ino);
        std::memcpy(head.Name, name.constData(), size_t(name.size()));
        writeHead(undo.Get(), head);
        head.Length = quint64(copyBytes(target, 0, undo.Get(), UndoContent));
        syncOrFail(undo.Get());
        head.State = UndoReady;
        writeHead(undo.Get(), head);
        syncOrFail(undo.Get());
    } catch (...) {
        ::unlinkat(folder, undoName.constData(), 0);
        throw;
    }
    return undo;
}

// Puts the old content back into the file an undo file was made for, while that name still
// names the same file. Answers whether it did.
bool putBack(int folder, int undo) {
    UndoHead head{};
    if (::pread(undo, &head, sizeof head, 0) != ssize_t(sizeof head) ||
        std::memcmp(head.Magic, UndoMagic, sizeof UndoMagic) != 0 || head.State != UndoReady ||
        head.NameLength == 0 || head.NameLength > NAME_MAX)
        return false;
    const QByteArray name(head.Name, qsizetype(head.NameLength));
    if (name.contains('/') || name.contains('\0') || name == "." || name == "..")
        return false;
    Descriptor target(
        ::openat(folder, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!target.IsOpen() || ::fstat(target.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        quint64(status.st_dev) != head.Device || quint64(status.st_ino) != head.Inode)
        return false;
    const qint64 copied = copyBytes(undo, UndoContent, target.Get(), 0, qint64(head.Length));
    if (copied != qint64(head.Length) || ::ftruncate(target.Get(), off_t(head.Length)) != 0)
        FailWith(copied != qint64(head.Length) ? EIO : errno);
    syncOrFail(target.Get());
    qCWarning(logFiles, "Put back the old content of %s, whose save in place was interrupted",
              name.constData());
    return true;
}

// Cleans the folder as CleanSaveLeftovers says. Holds the hidden files' lock.
void cleanFolder(int folder) {
    const std::lock_guard guard(hiddenFilesLock());
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        // A folder the user may write but not read: nothing of it can be judged.
        return;
    }
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (isHiddenName(name, PartSuffix) || isHiddenName(name, UndoSuffix))
            names.push_back(name);
    }
    ::closedir(dir);
    const uid_t user = uid_t(FileUser());
    for (const QByteArray& name : names) {
        Descriptor file(
            ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != user)
            continue;
        // Held by a save under way, of this process or another.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat named {};
        if (::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_dev != status.st_dev || named.st_ino != status.st_ino)
            continue;
        if (name.endsWith(UndoSuffix)) {
            if (!isUndoFile(file.Get()))
                continue;
            try {
                putBack(folder, file.Get());
            } catch (const IOError& error) {
                // Kept, to be put back by a later save.
                qCWarning(logFiles, "Could not put back the old content kept in %s: %s", name.constData(),
                          error.what());
                continue;
            }
        }
        if (::unlinkat(folder, name.constData(), 0) == 0)
            qCDebug(logFiles, "Removed %s, left by a save that never finished", name.constData());
    }
}

void cleanFolderQuietly(int folder) {
    try {
        cleanFolder(folder);
    } catch (const std::exception& error) {
        qCWarning(logFiles, "Could not clean a folder of unfinished saves: %s", error.what());
    }
}

// The journal of in-place writes: the folders where this run wrote a file in place, so that the
// next start can undo a write cut short wherever it was. Folders are separated by NUL, which no
// path holds.
const char JournalName[] = ".unfinished-saves";

struct Journal {
    std::mutex Lock;
    QString Folder;
    std::set<QByteArray> Noted;
};

Journal& journal() {
    static Journal instance;
    return instance;
}

Descriptor openJournal(const QString& folder, int flags) {
    const WalkedPath walked = WalkPath(folder);
    const Descriptor opened(::openat(walked.Folder.Get(), walked.Name.constData(),
                                     FolderLookupFlags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.IsOpen())
        FailWith(errno);
    Descriptor file(::openat(opened.Get(), JournalName, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file.IsOpen())
        FailWith(errno);
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != uid_t(FileUser()))
        FailWith(EACCES);
    return file;
}

// Notes folder in the journal, once a run: before the write it is about.
void noteInJournal(const QByteArray& folder) {
    Journal& notes = journal();
    const std::lock_guard guard(notes.Lock);
    if (notes.Folder.isEmpty() || notes.Noted.count(folder) > 0)
        return;
    try {
        const Descriptor file = openJournal(notes.Folder, O_WRONLY | O_APPEND | O_CREAT);
        const QByteArray entry = folder + '\0';
        writeAll(file.Get(), entry.constData(), size_t(entry.size()));
        syncOrFail(file.Get());
        notes.Noted.insert(folder);
    } catch (const IOError& error) {
        // The next save into the folder still undoes the write.
        qCWarning(logFiles, "Could not note an in-place save in the journal: %s", error.what());
    }
}

QByteArray folderOf(const QByteArray& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash > 0 ? path.left(slash) : slash == 0 ? QByteArray("/") : QByteArray(".");
}

bool sharedStickyFolder(int folder) {
    struct stat status {};
    if (::fstat(folder, &status) != 0)
        FailWith(errno);
    return (status.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

} // namespace

struct FileReplacement::State {
    // The target's folder, held open from the checks to the commit, and its name there.
    WalkedPath Where;
    QByteArray Staging;
    Descriptor Fd;
    // The target itself, opened when it is checked, for a write in place.
    Descriptor Target;
    struct stat Checked {};
    // The target is written in place at the commit: another owner's file, or a hard-linked one.
    bool InPlace = false;
    bool Committed = false;
};

FileReplacement::FileReplacement(const QString& path) : mState(std::make_unique<State>()) {
    State& state = *mState;
    state.Where = WalkPath(path);
    const int folder = state.Where.Folder.Get();
    const char* name = state.Where.Name.constData();
    if (state.Where.Name == ".")
        FailWith(EISDIR);
    // Whatever an earlier save left here goes first: an interrupted write in place is undone
    // before this save looks at its target.
    cleanFolderQuietly(folder);

    struct stat& existing = state.Checked;
    const bool exists = ::fstatat(folder, name, &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists) {
        // A link put here after the walk followed what stood here.
        if (S_ISLNK(existing.st_mode))
            FailWith(ELOOP);
        if (!S_ISREG(existing.st_mode))
            FailNotRegular(existing.st_mode);
        // Renaming over a read-only file would succeed; writing it in place would not.
        if (::faccessat(folder, name, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
            FailWith(errno);
        // A new file would cut the other names of a hard-linked one loose. Not in a sticky
        // folder that everyone may write (/tmp): there another user may have made the name,
        // a second one for a file of the user's, to have a save write through it. The name is
        // replaced there, and the other names keep the old content.
        state.InPlace = existing.st_nlink > 1 && !sharedStickyFolder(folder);
    } else if (errno != ENOENT) {
        FailWith(errno);
    }

    // 0666 less the umask, like any new file; an existing file's bits follow below.
    state.Fd = makeHidden(folder, state.Where.Name, PartSuffix, 0666, state.Staging);
    try {
        if (exists && !state.InPlace) {
            struct stat created {};
            if (::fstat(state.Fd.Get(), &created) != 0)
                FailWith(errno);
            // Another user's file (a shared one) stays theirs; where the new file cannot be given
            // to its owner, the old one is written in place at the commit instead.
            if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
                ::fchown(state.Fd.Get(), existing.st_uid, existing.st_gid) != 0)
                state.InPlace = true;
            // New content is no longer what was trusted to run as its owner or group.
            else if (::fchmod(state.Fd.Get(), existing.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0)
                FailWith(errno);
        }
        if (state.InPlace) {
            // Opened now, and proven the file that was checked: the commit writes this file,
            // whatever the name comes to name meanwhile. Read as well where the user may, so
            // that its old content can be copied aside.
            struct stat opened {};
            int fd = -1;
            try {
                fd = OpenWalkedRegular(state.Where, O_RDWR, opened);
            } catch (const IOError& error) {
                if (error.ErrorNumber() != EACCES)
                    throw;
                fd = OpenWalkedRegular(state.Where, O_WRONLY, opened);
            }
            state.Target = Descriptor(fd);
            if (opened.st_dev != existing.st_dev || opened.st_ino != existing.st_ino)
                FailWith(EAGAIN);
        }
    } catch (...) {
        ::unlinkat(folder, state.Staging.constData(), 0);
        throw;
    }
}

FileReplacement::~FileReplacement() {
    if (!mState->Committed && !mState->Staging.isEmpty())
        ::unlinkat(mState->Where.Folder.Get(), mState->Staging.constData(), 0);
}

void FileReplacement::Write(const char* bytes, qsizetype count) {
    if (mState->Committed || !mState->Fd.IsOpen())
        FailWith(EBADF);
    writeAll(mState->Fd.Get(), bytes, size_t(count));
    mWritten += count;
}

QString FileReplacement::Target() const {
    return QFile::decodeName(mState->Where.Followed);
}

void FileReplacement::Commit() {
    State& state = *mState;
    if (state.Committed || !state.Fd.IsOpen())
        FailWith(EBADF);
    const int folder = state.Where.Folder.Get();
    const char* name = state.Where.Name.constData();
    if (!state.InPlace) {
        syncOrFail(state.Fd.Get());
        // Within the folder that was checked: a folder on the way swapped for a link since
        // changes nothing here. The hidden file stays open, and so locked, until it is in place.
        if (::renameat(folder, state.Staging.constData(), folder, name) != 0)
            FailWith(errno);
        state.Committed = true;
        ::close(state.Fd.Release());
        return;
    }
    // The file itself, written from the staged content: what keeps another owner's file theirs
    // and keeps hard links joined. Only while the name still names the file that was checked:
    // one swapped for another item (a link to a file of the user's) is left alone.
    struct stat named {};
    if (::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != state.Checked.st_dev ||
        named.st_ino != state.Checked.st_ino)
        throw IOError(EAGAIN,
                      QStringLiteral("The file was replaced while it was saved; nothing was written."));
    const int target = state.Target.Get();
    // Its old content aside first, so that a write cut short by a crash is undone by the next
    // save into this folder. A file the user may write but not read cannot be copied.
    Descriptor undo;
    QByteArray undoName;
    if ((::fcntl(target, F_GETFL) & O_ACCMODE) == O_RDWR) {
        noteInJournal(folderOf(state.Where.Followed));
        undo = copyAside(folder, state.Where.Name, target, state.Checked, undoName);
    } else
        qCWarning(logFiles, "%s cannot be read, so its save in place cannot be undone should it be cut short",
                  name);
    try {
        const qint64 copied = copyBytes(state.Fd.Get(), 0, target, 0);
        if (copied != mWritten)
            FailWith(EIO);
        if (::ftruncate(target, off_t(copied)) != 0)
            FailWith(errno);
        struct stat status {};
        if (::fstat(target, &status) != 0)
            FailWith(errno);
        // The system drops the set-id bits on a write, but not for root; a save drops them for
        // everyone. Only the owner (or root) may change the bits: for anyone else the write
        // has done what it can.
        if ((status.st_mode & (S_ISUID | S_ISGID)) != 0 &&
            ::fchmod(target, status.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0 && errno != EPERM)
            FailWith(errno);
        syncOrFail(target);
    } catch (...) {
        // The old content back at once where it was kept; else the next save puts it back.
        if (undo.IsOpen()) {
            try {
                if (putBack(folder, undo.Get()))
                    ::unlinkat(folder, undoName.constData(), 0);
            } catch (const IOError&) {
            }
        }
        throw;
    }
    state.Committed = true;
    if (undo.IsOpen())
        ::unlinkat(folder, undoName.constData(), 0);
    state.Target.Close();
    ::close(state.Fd.Release());
    ::unlinkat(folder, state.Staging.constData(), 0);
}

void CleanSaveLeftovers(const QString& folder) {
    try {
        const WalkedPath walked = WalkPath(folder);
        const Descriptor opened(::openat(walked.Folder.Get(), walked.Name.constData(),
                                         FolderLookupFlags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened.IsOpen())
            FailWith(errno);
        cleanFolder(opened.Get());
    } catch (const IOError& error) {
        // No folder, nothing left in it.
        if (error.ErrorNumber() != ENOENT && error.ErrorNumber() != ENOTDIR)
            qCWarning(logFiles, "Could not clean %s of unfinished saves: %s", qPrintable(folder),
                      error.what());
    }
}

void StartSaveJournal(const QString& folder) {
    Journal& notes = journal();
    const std::lock_guard guard(notes.Lock);
    notes.Folder = folder;
    notes.Noted.clear();
    QByteArray noted;
    try {
        const Descriptor file = openJournal(folder, O_RDWR);
        std::vector<char> buffer(CopyBytes);
        for (off_t at = 0;;) {
            const ssize_t read = ::pread(file.Get(), buffer.data(), buffer.size(), at);
            if (read < 0 && errno == EINTR)
                continue;
            if (read <= 0)
                break;
            noted.append(buffer.data(), qsizetype(read));
            at += read;
        }
        std::set<QByteArray> folders;
        for (const QByteArray& entry : noted.split('\0'))
            if (!entry.isEmpty())
                folders.insert(entry);
        for (const QByteArray& entry : folders)
            CleanSaveLeftovers(QFile::decodeName(entry));
        // Every folder noted has had its turn; what could not be undone stays for its next save.
        if (::ftruncate(file.Get(), 0) != 0)
            FailWith(errno);
    } catch (const IOError& error) {
        if (error.ErrorNumber() != ENOENT && error.ErrorNumber() != ENOTDIR)
            qCWarning(logFiles, "Could not read the journal of in-place saves in %s: %s", qPrintable(folder),
                      error.what());
    }
    CleanSaveLeftovers(folder);
}

quint64 AvailableBytes(const QString& folder) {
    // The folder the walk reaches, as for every other look at a path.
    const WalkedPath walked = WalkPath(folder);
    const Descriptor opened(::openat(walked.Folder.Get(), walked.Name.constData(),
                                     FolderLookupFlags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statvfs status {};
    if (!opened.IsOpen() || ::fstatvfs(opened.Get(), &status) != 0)
        FailWith(errno);
    return quint64(status.f_bavail) * quint64(status.f_frsize);
}

} // namespace TessavinBundle::Platform
