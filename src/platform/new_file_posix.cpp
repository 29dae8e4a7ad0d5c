/*
 * Opens the file with O_CREAT, O_EXCL and O_NOFOLLOW, so an existing name or a link in its place
 * fails the open, then writes and sets permissions through that one descriptor. The constructor
 * throws on failure, so every object that exists holds an open descriptor for its destructor to
 * close.
 */
#include "platform/new_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/errors.h"

namespace TessavinBundle::Platform {

NewFile::NewFile(const std::filesystem::path& path)
    : mFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (mFd < 0)
        throw IOError::FromErrno(errno, QStringLiteral("cannot create"));
}

NewFile::~NewFile() {
    ::close(mFd);
}

void NewFile::Write(const char* bytes, qint64 count) {
    // A write may take fewer bytes than asked; the loop advances past what was taken until none
    // remain.
    while (count > 0) {
        const ssize_t written = ::write(mFd, bytes, size_t(count));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw IOError::FromErrno(errno, QStringLiteral("cannot write"));
        // Zero bytes taken would loop forever, so it is reported as EIO.
        if (written == 0)
            throw IOError::FromErrno(EIO, QStringLiteral("cannot write"));
        bytes += written;
        count -= written;
    }
}

void NewFile::SetMode(quint32 mode) {
    // fchmod works on the opened descriptor, so the mode lands on the very file created, not on
    // whatever the name now points to.
    if (::fchmod(mFd, mode_t(mode)) != 0)
        throw IOError::FromErrno(errno, QStringLiteral("cannot set its permissions"));
}

} // namespace TessavinBundle::Platform
