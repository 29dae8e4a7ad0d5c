#pragma once
// The one way from a native path to an opened folder: the path is walked a part at a time from
// an opened folder, each part opened relative to the last without letting the system follow a
// link, and every link met is followed here, under the rule the kernel applies with
// fs.protected_symlinks whatever that setting is: in a sticky folder that everyone may write
// (/tmp), a link is followed only when it belongs to the user or to the folder's owner. So another
// user's link can redirect no part of a path, the folders on the way included, and what was
// checked stays what is used: the caller works on the descriptors the walk returns, never on
// the name again. Every failure is an IOError with the system's own error number.

#include <utility>

#include <QByteArray>
#include <QString>

namespace TessavinBundle::Platform {

// An owned descriptor, closed with it.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : mFd(fd) {}
    Descriptor(Descriptor&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(mFd, other.mFd);
        return *this;
    }
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return mFd; }
    bool IsOpen() const { return mFd >= 0; }
    // Hands the descriptor over; this one is then empty.
    int Release() { return std::exchange(mFd, -1); }
    // Closes now and reports a failure of the close itself (a delayed write error).
    void Close();

private:
    int mFd = -1;
};

// Where a walk ends: the folder the path's last part lies in, held open, and that part's name in
// it. A path that ends at a folder itself ("/", "a/..") ends with the name ".".
struct WalkedPath {
    // Usable as the folder of the *at calls (on Linux opened with O_PATH: it needs no right to
    // read the folder, as the system's own lookup needs none).
    Descriptor Folder;
    QByteArray Name;
    // The path the walk went, links replaced by their targets: for answers and messages only.
    QByteArray Followed;
    // The path's own last part was a link that the walk followed.
    bool LastWasLink = false;
};

enum class LastPart {
    // A link in the last part is followed, under the rule, like every other part.
    Follow,
    // The last part is taken as it is, a link or not: for a caller that looks at a link itself.
    Keep,
};

enum class MissingFolders {
    Fail,
    // Folders missing on the way, the last part included, are made (0777 less the umask). A
    // link whose target is gone is never made: that part fails with EEXIST.
    Make,
};

// The longest chain of links one walk follows; one more fails with ELOOP, as the system's does.
constexpr int MaxLinks = 40;

// Walks path (relative paths from the working folder). A NUL in it is refused with EINVAL; a
// refused link with EACCES and a message that names it; a part that is no folder on the way
// with ENOTDIR; a missing one with ENOENT (the last part may be missing: it is not looked at,
// beyond a link there being followed).
WalkedPath WalkPath(const QString& path, LastPart last = LastPart::Follow,
                    MissingFolders missing = MissingFolders::Fail);

// The same walk for a path as the system takes it.
WalkedPath WalkNativePath(const QByteArray& path, LastPart last = LastPart::Follow,
                          MissingFolders missing = MissingFolders::Fail);

// The user the link rule and the ownership of the host's own files are judged for: the one file
// access runs as (on Linux the calling thread's file-system user).
unsigned FileUser();

} // namespace TessavinBundle::Platform
