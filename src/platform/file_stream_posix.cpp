// Piecewise reads and replacements on POSIX systems (Linux and macOS alike).
#include "platform/file_stream.h"
#include "platform/file_system_detail.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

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

void closeChecked(int& fd) {
    const int closing = std::exchange(fd, -1);
    if (closing >= 0 && ::close(closing) != 0 && errno != EINTR)
        FailWith(errno);
}

} // namespace

ReadableFile::ReadableFile(const QString& path) {
    const QByteArray name = NativePath(path);
    // Refused before the open: opening some devices already does something (a tape rewinds).
    struct stat status {};
    if (::stat(name.constData(), &status) != 0)
        FailWith(errno);
    if (!S_ISREG(status.st_mode))
        FailNotRegular(status.st_mode);
    // The item may have been swapped since; the open checks again on what it really opened.
    mFd = OpenRegular(name, O_RDONLY);
    if (::fstat(mFd, &status) != 0) {
        const int error = errno;
        ::close(mFd);
        FailWith(error);
    }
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

struct FileReplacement::State {
    QByteArray Target;
    QByteArray Staging;
    int Fd = -1;
    // The target is written in place at the commit: another owner's file, or a hard-linked one.
    bool InPlace = false;
    bool Committed = false;
};

FileReplacement::FileReplacement(const QString& path) : mState(std::make_unique<State>()) {
    State& state = *mState;
    state.Target = FollowLinks(NativePath(path));
    struct stat existing {};
    const bool exists = ::stat(state.Target.constData(), &existing) == 0;
    if (exists) {
        if (!S_ISREG(existing.st_mode))
            FailNotRegular(existing.st_mode);
        // Renaming over a read-only file would succeed; writing it in place would not.
        if (::faccessat(AT_FDCWD, state.Target.constData(), W_OK, AT_EACCESS) != 0)
            FailWith(errno);
        // A new file would cut the other names of a hard-linked one loose.
        state.InPlace = existing.st_nlink > 1;
    } else if (errno != ENOENT) {
        FailWith(errno);
    }

    const qsizetype slash = state.Target.lastIndexOf('/');
    const QByteArray folder = FolderOf(state.Target);
    const QByteArray leaf = slash >= 0 ? state.Target.mid(slash + 1) : state.Target;
    for (int attempt = 0; attempt < 100 && state.Fd < 0; ++attempt) {
        state.Staging = folder + '/' + '.' + leaf.left(200) + '.' +
                        QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".part";
        // 0666 less the umask, like any new file; an existing file's bits follow below.
        state.Fd = ::open(state.Staging.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (state.Fd < 0 && errno != EEXIST)
            FailWith(errno);
    }
    if (state.Fd < 0)
        FailWith(EEXIST);
    if (exists && !state.InPlace) {
        try {
            struct stat created {};
            if (::fstat(state.Fd, &created) != 0)
                FailWith(errno);
            // Another user's file (a shared one) stays theirs; where the new file cannot be given
            // to its owner, the old one is written in place at the commit instead.
            if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
                ::fchown(state.Fd, existing.st_uid, existing.st_gid) != 0)
                state.InPlace = true;
            // New content is no longer what was trusted to run as its owner or group.
            else if (::fchmod(state.Fd, existing.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0)
                FailWith(errno);
        } catch (...) {
            ::close(state.Fd);
            ::unlink(state.Staging.constData());
            throw;
        }
    }
}

FileReplacement::~FileReplacement() {
    if (mState->Fd >= 0)
        ::close(mState->Fd);
    if (!mState->Committed)
        ::unlink(mState->Staging.constData());
}

void FileReplacement::Write(const char* bytes, qsizetype count) {
    if (mState->Committed || mState->Fd < 0)
        FailWith(EBADF);
    writeAll(mState->Fd, bytes, size_t(count));
    mWritten += count;
}

QString FileReplacement::Target() const {
    return QFile::decodeName(mState->Target);
}

void FileReplacement::Commit() {
    State& state = *mState;
    if (state.Committed || state.Fd < 0)
        FailWith(EBADF);
    if (!state.InPlace) {
        if (::fsync(state.Fd) != 0)
            FailWith(errno);
        closeChecked(state.Fd);
        if (::rename(state.Staging.constData(), state.Target.constData()) != 0)
            FailWith(errno);
        state.Committed = true;
        return;
    }
    // The target itself, truncated and written from the staged content: what keeps another
    // owner's file theirs and keeps hard links joined, at the price of the all-or-nothing
    // replacement, which only this last copy gives up.
    const int target = OpenRegular(state.Target, O_WRONLY | O_TRUNC);
    try {
        std::vector<char> buffer(size_t(1) << 20);
        for (off_t at = 0;;) {
            const ssize_t read = ::pread(state.Fd, buffer.data(), buffer.size(), at);
            if (read < 0) {
                if (errno == EINTR)
                    continue;
                FailWith(errno);
            }
            if (read == 0)
                break;
            writeAll(target, buffer.data(), size_t(read));
            at += read;
        }
        struct stat status {};
        if (::fstat(target, &status) != 0)
            FailWith(errno);
        if ((status.st_mode & (S_ISUID | S_ISGID)) != 0 &&
            ::fchmod(target, status.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0 && errno != EPERM)
            FailWith(errno);
        if (::fsync(target) != 0)
            FailWith(errno);
    } catch (...) {
        ::close(target);
        throw;
    }
    int closing = target;
    closeChecked(closing);
    closeChecked(state.Fd);
    ::unlink(state.Staging.constData());
    state.Committed = true;
}

quint64 AvailableBytes(const QString& folder) {
    struct statvfs status {};
    if (::statvfs(NativePath(folder).constData(), &status) != 0)
        FailWith(errno);
    return quint64(status.f_bavail) * quint64(status.f_frsize);
}

} // namespace TessavinBundle::Platform
