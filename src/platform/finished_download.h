#pragma once
// A finished download put in its place. The engine writes a download under a hidden name; only
// the whole file ever appears under the name the user sees, in one step, and nothing the user
// did not agree to replace is replaced. One .cpp for every POSIX system. Every failure is an
// IOError with the system's error number.

#include <QString>

namespace TessavinBundle::Platform {

enum class ExistingItem {
    // Whatever stands at the target (a file, a link, a folder) stays: the move fails with EEXIST.
    Keep,
    // A file at the target is replaced as a save replaces it (FileReplacement: its owner, its
    // permission bits and its other hard links kept).
    Replace,
};

// Moves the finished file at partial (the user's own regular file; a link there is refused) to
// target, synced first, so that a crash leaves either no file at target or the whole one. The
// folders on the way to both are walked under the link rule (WalkPath). Within a file system the
// file itself takes the name; across file systems its bytes are copied into a hidden file beside
// the target first. partial is gone once the move has succeeded, and stays where it failed.
void PlaceFinishedFile(const QString& partial, const QString& target, ExistingItem existing);

} // namespace TessavinBundle::Platform
