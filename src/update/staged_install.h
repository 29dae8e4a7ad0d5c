#pragma once
// Replacing the installed child all or nothing. A new child is built in a staging folder beside
// the application folder, starting as a copy of the installed one whose files share their data
// (hard links), so that files the new child does not bring (the child's own data) stay. Only
// when it is whole is it marked complete and swapped into place in one step. A folder without
// the mark was left by an install that did not finish, or by a host that did not mark.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include <QString>

#include "update/child_origin.h"

namespace TessavinBundle {

// The window closed while an install was under way; nothing was changed.
class InstallStopped : public std::runtime_error {
public:
    InstallStopped() : std::runtime_error("the install was stopped: the window is closing") {}
};

// Asked between steps of an install; true stops it (InstallStopped).
using InstallStop = std::function<bool()>;

// Where a new child is built, and where the old child waits for removal after the swap.
QString StagingFolderOf(const QString& applicationFolder);
QString RetiredFolderOf(const QString& applicationFolder);

// The file inside an application folder that says an install of it finished.
QString CompleteMarkOf(const QString& applicationFolder);
bool IsMarkedComplete(const QString& applicationFolder);
// Marks an existing folder complete (a child installed whole by an earlier host).
void MarkComplete(const QString& applicationFolder);

// Builds the new child: the staging folder is made a copy of the installed child (empty when
// none is installed), fill writes into it, it gets origin as its record of where it came from
// (none: whatever record the copy or fill left goes, so no record outlives the child it
// described), it is marked complete and swapped with the installed folder in one step.
// stepDone, when given, hears "staged" just before the swap and "swapped" once the new child is
// in place and the old one not yet removed. Throws what fill throws, the file system's errors
// (std::filesystem::filesystem_error) and InstallStopped; on any failure before the swap the
// installed child is as it was and the staging folder is gone.
void InstallStaged(const QString& applicationFolder,
                   const std::function<void(const std::filesystem::path& staging)>& fill,
                   const std::function<void(const QString& step)>& stepDone = {},
                   const std::optional<ChildOrigin>& origin = std::nullopt);

// Makes every folder on the way to relative below root a real folder the owner may write into,
// never following a link: a link or file in the way is replaced.
void MakeRealFolders(const std::filesystem::path& root, const QString& relative);

// Removes a file, link or whole folder; nothing when there is none.
void RemoveItem(const std::filesystem::path& path);

// Group and other write bits are never taken over from an archive or the resources: the child's
// files are the user's alone.
inline constexpr unsigned InstalledModeMask = 0755;

// Puts right what an interrupted install left beside applicationFolder: the installed child is
// the old one or the new one, whole, and the staging and retired folders are gone. Call it
// before the child's configuration is first read.
void RecoverInterruptedInstall(const QString& applicationFolder);

} // namespace TessavinBundle
