#pragma once
// Installing a child update from a zip archive, all or nothing. The archive is untrusted: it is
// checked whole before anything is written, unpacked into a staging folder beside the
// application folder, and swapped into place in one step only when every entry is written.
// Files of the installed child that the archive does not name stay (the child's own data).

#include <functional>
#include <optional>
#include <stdexcept>

#include <QString>
#include <QtGlobal>

#include "update/staged_install.h"

namespace TessavinBundle {

// An archive that was refused or could not be installed; the message names the entry and why.
class ArchiveError : public std::runtime_error {
public:
    explicit ArchiveError(const QString& message) : std::runtime_error(message.toStdString()) {}
};

struct ArchiveLimits {
    // The most the entries may declare together: a bigger archive is taken for a zip bomb.
    quint64 MaxTotalBytes = quint64(4) * 1024 * 1024 * 1024;
    // The free space of the disk; measured when not given.
    std::optional<quint64> FreeBytes;
};

// Unpacks archive over applicationFolder. Refuses the whole archive, writing nothing, for an entry
// whose name is absolute or empty, has a ".." segment, a backslash or a NUL, or is not UTF-8 text;
// for a link that points outside the folder or an entry written through a link; for declared sizes
// above the limits. Executable bits come from the archive, write access for group and others never.
// On any failure the installed child is as it was and the staging folder is gone; the error says
// why. stepDone, when given, hears each entry's name once it is written, then "staged" just before
// the swap and "swapped" once the new child is in place and the old one not yet removed. stop is
// asked between entries and pieces of an entry; true ends the install (InstallStopped) with nothing
// changed. origin is the new child's record of where it came from (see InstallStaged); a record the
// archive carries never counts.
void InstallArchive(const QString& archive, const QString& applicationFolder,
                    const ArchiveLimits& limits = {},
                    const std::function<void(const QString& step)>& stepDone = {},
                    const InstallStop& stop = {}, const std::optional<ChildOrigin>& origin = std::nullopt);

} // namespace TessavinBundle
