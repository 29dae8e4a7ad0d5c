#pragma once
// Folders that only the current user can reach, for things another local user must not be
// able to plant or take (a lock, a socket). One .cpp shared by the POSIX systems.

#include <QString>

namespace TessavinBundle::Platform {

// True when path is a real folder (not a link) owned by the process's effective user, with no
// access for group or others.
bool IsPrivateFolder(const QString& path);

// Makes path (and the folders on the way) when missing and narrows it to its owner when it is
// the user's own. True when it is then a private folder.
bool MakePrivateFolder(const QString& path);

// True when the item at path (not followed if it is a link) belongs to another user.
bool IsOwnedByAnotherUser(const QString& path);

} // namespace TessavinBundle::Platform
