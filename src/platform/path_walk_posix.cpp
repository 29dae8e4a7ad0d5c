// The walk of a path a part at a time, on POSIX systems (Linux and macOS alike).
#include "platform/file_system_detail.h"
#include "platform/path_walk.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/errors.h"

namespace TessavinBundle::Platform {

Descriptor::~Descriptor() {
    if (mFd >= 0)
        ::close(mFd);
}

void Descriptor::Close() {
    const int fd = std::exchange(mFd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        FailWith(errno);
}

namespace {

// A part still to walk. FromLink: it came from a link's target, not from the path as given.
struct Part {
    QByteArray Name;
    bool FromLink = false;
};

void pushParts(std::deque<Part>& parts, const QByteArray& path, bool fromLink) {
    // In front of what is left, in order: a link's target is walked before the parts after it.
    const QList<QByteArray> names = path.split('/');
    for (auto name = names.crbegin(); name != names.crend(); ++name)
        if (!name->isEmpty() && *name != ".")
            parts.push_front({*name, fromLink});
}

Descriptor openFolderAt(int folder, const char* name) {
    const int fd = ::openat(folder, name, FolderLookupFlags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        FailWith(errno);
    return Descriptor(fd);
}

QByteArray joined(const QByteArray& folder, const QByteArray& name) {
    if (folder.isEmpty())
        return name;
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

QByteArray parentOf(const QByteArray& path) {
    if (path == "/")
        return path;
    if (path.isEmpty() || path == ".." || path.endsWith("/.."))
        return joined(path, "..");
    const qsizetype slash = path.lastIndexOf('/');
    return slash > 0 ? path.left(slash) : slash == 0 ? QByteArray("/") : QByteArray();
}

// The kernel's protected_symlinks rule, applied here because the walk follows every link itself:
// in a sticky folder that everyone may write (/tmp), a link is followed only when it is the
// user's or the folder's owner's, so that another user cannot plant /tmp/exports -> ~/.config
// and have a save land there.
void refusePlantedLink(int folder, const QByteArray& linkPath, const struct stat& link) {
    if (link.st_uid == uid_t(FileUser()))
        return;
    struct stat status {};
    if (::fstat(folder, &status) != 0)
        FailWith(errno);
    if ((status.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || link.st_uid == status.st_uid)
        return;
    throw IOError::FromErrno(EACCES,
                             QStringLiteral("Not following the link \"%1\", which another user owns in a "
                                            "folder that everyone may write")
                                 .arg(QFile::decodeName(linkPath)));
}

QByteArray linkTarget(int folder, const QByteArray& name, const struct stat& link) {
    std::vector<char> target(size_t(link.st_size > 0 ? link.st_size : PATH_MAX) + 1);
    const ssize_t length = ::readlinkat(folder, name.constData(), target.data(), target.size() - 1);
    if (length < 0)
        FailWith(errno);
    // An empty target names nothing, as the system has it.
    if (length == 0)
        FailWith(ENOENT);
    return QByteArray(target.data(), qsizetype(length));
}

} // namespace

WalkedPath WalkNativePath(const QByteArray& path, LastPart last, MissingFolders missing) {
    if (path.contains('\0'))
        FailWith(EINVAL);
    if (path.isEmpty())
        FailWith(ENOENT);
    const bool absolute = path.startsWith('/');
    WalkedPath walked;
    walked.Folder = openFolderAt(AT_FDCWD, absolute ? "/" : ".");
    walked.Followed = absolute ? QByteArray("/") : QByteArray();
    std::deque<Part> parts;
    pushParts(parts, path, false);
    // Links followed, and parts looked at again after they changed under the walk: both bounded.
    int links = 0;
    while (!parts.empty()) {
        const Part part = parts.front();
        parts.pop_front();
        const bool isLast = parts.empty();
        const QByteArray& name = part.Name;
        if (name == "..") {
            // Never a link: the folder above the one the walk is in, as the system climbs.
            walked.Folder = openFolderAt(walked.Folder.Get(), "..");
            walked.Followed = parentOf(walked.Followed);
            continue;
        }
        if (isLast && last == LastPart::Keep) {
            walked.Name = name;
            walked.Followed = joined(walked.Followed, name);
            return walked;
        }
        struct stat status {};
        if (::fstatat(walked.Folder.Get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            if (error != ENOENT)
                FailWith(error);
            if (missing == MissingFolders::Fail) {
                if (!isLast)
                    FailWith(ENOENT);
                // The last part need not be there: a save makes it.
                walked.Name = name;
                walked.Followed = joined(walked.Followed, name);
                return walked;
            }
            // Only what the path names is made, never what a dangling link points at.
            if (part.FromLink)
                FailWith(EEXIST);
            if (::mkdirat(walked.Folder.Get(), name.constData(), 0777) != 0) {
                if (errno != EEXIST)
                    FailWith(errno);
                // Made by another process in between, and so maybe removed again: bounded.
                if (++links > MaxLinks)
                    FailWith(ELOOP);
            }
            // Looked at again, now that it is there.
            parts.push_front(part);
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            const QByteArray linkPath = joined(walked.Followed, name);
            refusePlantedLink(walked.Folder.Get(), linkPath, status);
            if (++links > MaxLinks)
                FailWith(ELOOP);
            if (isLast && !part.FromLink)
                walked.LastWasLink = true;
            const QByteArray target = linkTarget(walked.Folder.Get(), name, status);
            if (target.startsWith('/')) {
                walked.Folder = openFolderAt(AT_FDCWD, "/");
                walked.Followed = "/";
            }
            pushParts(parts, target, true);
            // A target of "." or "/" alone adds no part: the walk ends at the folder it is in.
            if (isLast && parts.empty()) {
                walked.Name = ".";
                return walked;
            }
            continue;
        }
        if (isLast) {
            if (missing == MissingFolders::Make && !S_ISDIR(status.st_mode))
                FailWith(EEXIST);
            walked.Name = name;
            walked.Followed = joined(walked.Followed, name);
            return walked;
        }
        if (!S_ISDIR(status.st_mode))
            FailWith(ENOTDIR);
        const int next = ::openat(walked.Folder.Get(), name.constData(),
                                  FolderLookupFlags() | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int error = errno;
            // Swapped for a link (or another item) since it was looked at: looked at again.
            if ((error == ENOTDIR || error == ELOOP || error == ENOENT) && ++links <= MaxLinks) {
                parts.push_front(part);
                continue;
            }
            FailWith(error);
        }
        walked.Folder = Descriptor(next);
        walked.Followed = joined(walked.Followed, name);
    }
    // The path ended at a folder itself ("/", "a/.." or a link to a folder made of them).
    walked.Name = ".";
    return walked;
}

WalkedPath WalkPath(const QString& path, LastPart last, MissingFolders missing) {
    return WalkNativePath(NativePath(path), last, missing);
}

} // namespace TessavinBundle::Platform
