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

// Where the update is unpacked, and where the old child waits for removal after the swap.
QString StagingFolderOf(const QString& applicationFolder);
QString RetiredFolderOf(const QString& applicationFolder);

// Unpacks archive over applicationFolder. Refuses the whole archive, writing nothing, for an
// entry whose name is absolute or empty, has a ".." segment, a backslash or a NUL; for a link
// that points outside the folder or an entry written through a link; for declared sizes above
// the limits. Executable bits come from the archive. On any failure the installed child is as it
// was and the staging folder is gone; the error says why. stepDone, when given, hears each
// entry's name once it is written, then "staged" just before the swap and "swapped" once the
// new child is in place and the old one not yet removed.
void InstallArchive(const QString& archive, const QString& applicationFolder,
                    const ArchiveLimits& limits = {},
                    const std::function<void(const QString& step)>& stepDone = {});

// Puts right what an interrupted install left beside applicationFolder: the installed child is
// the old one or the new one, whole, and the staging and retired folders are gone. Call it
// before the child's configuration is first read.
void RecoverInterruptedInstall(const QString& applicationFolder);

} // namespace TessavinBundle
