/*
 * Replaces an installed application folder all or nothing. InstallStaged clones the installed
 * folder into a sibling staging folder, lets the caller's fill write into it and records the
 * child's origin. It then writes the completion mark and puts the staging folder in place: by one
 * rename when nothing is installed, by one platform exchange, or by two renames through the
 * retired folder. RecoverInterruptedInstall, run at start, restores a retired folder left between
 * those two renames and removes any staging or retired leftovers.
 */
#include "update/staged_install.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "core/log.h"
#include "platform/folder_swap.h"
#include "update/update_timing.h"

namespace TessavinBundle {

namespace fs = std::filesystem;

namespace {
// Hidden, and named so that no child would ship a file of that name.
constexpr auto CompleteMarkName = ".tessavinbundle-complete";

// Qt's file-name encoding turns the QString into the same bytes Qt's own file calls would use.
fs::path toPath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString fromPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// Failing to open, write or flush is thrown as a filesystem_error, so InstallStaged's catch
// handles it like any other file-system failure before the swap.
void writeMark(const fs::path& folder) {
    QFile mark(fromPath(folder / CompleteMarkName));
    if (!mark.open(QIODevice::WriteOnly | QIODevice::Truncate) || mark.write("complete\n") < 0 ||
        !mark.flush())
        throw fs::filesystem_error("cannot mark the install complete", folder / CompleteMarkName,
                                   std::make_error_code(std::errc::io_error));
}

// A copy of the installed folder that shares its files' data (hard links): cheap, and an entry
// written later replaces its link rather than writing into the installed file.
void cloneTree(const fs::path& from, const fs::path& to) {
    // Folders keep their modes, but the owner may always write into the copy.
    const auto makeFolder = [](const fs::path& folder, const fs::path& like) {
        // The two-argument form copies the attributes of like onto the new folder.
        fs::create_directory(folder, like);
        // Owner rights are added so fill can write into the clone of a read-only folder.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    };
    makeFolder(to, from);
    // Directory links are not followed by this iterator, so a link to a folder is copied as a link
    // and never descended into.
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / it->path().lexically_relative(from);
        // Entries that are neither a link, a folder nor a regular file get no counterpart in the
        // copy.
        const auto type = it->symlink_status().type();
        if (type == fs::file_type::symlink) {
            fs::copy_symlink(it->path(), target);
        } else if (type == fs::file_type::directory) {
            makeFolder(target, it->path());
        } else if (type == fs::file_type::regular) {
            std::error_code linkError;
            // A hard link fails across file systems or where links are unsupported; a full copy
            // replaces it then.
            fs::create_hard_link(it->path(), target, linkError);
            if (linkError)
                fs::copy_file(it->path(), target);
        }
    }
}
} // namespace

// For example, "/home/u/app/" is cleaned to "/home/u/app" and gives "/home/u/app.update-staging",
// a sibling beside the folder.
QString StagingFolderOf(const QString& applicationFolder) {
    return QDir::cleanPath(applicationFolder) + QStringLiteral(".update-staging");
}

QString RetiredFolderOf(const QString& applicationFolder) {
    return QDir::cleanPath(applicationFolder) + QStringLiteral(".update-retired");
}

QString CompleteMarkOf(const QString& applicationFolder) {
    return QDir(applicationFolder).filePath(QLatin1String(CompleteMarkName));
}

bool IsMarkedComplete(const QString& applicationFolder) {
    std::error_code error;
    // symlink_status means a link named like the mark does not count; any error yields false.
    return fs::is_regular_file(fs::symlink_status(toPath(CompleteMarkOf(applicationFolder)), error));
}

void MarkComplete(const QString& applicationFolder) {
    writeMark(toPath(applicationFolder));
}

void RemoveItem(const fs::path& path) {
    // A link is removed as a link, never the folder it points to; errors throw.
    const auto type = fs::symlink_status(path).type();
    if (type == fs::file_type::not_found)
        return;
    if (type == fs::file_type::directory)
        fs::remove_all(path);
    else
        fs::remove(path);
}

void MakeRealFolders(const fs::path& root, const QString& relative) {
    fs::path at = root;
    // For example, "a//b/" yields the segments "a" and "b", because empty parts are skipped.
    for (const QString& segment : relative.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        at /= toPath(segment);
        const auto type = fs::symlink_status(at).type();
        if (type == fs::file_type::directory) {
            // A read-only folder of an earlier install must still take the new entries.
            fs::permissions(at, fs::perms::owner_all, fs::perm_options::add);
            continue;
        }
        if (type != fs::file_type::not_found)
            fs::remove(at);
        fs::create_directory(at);
    }
}

void InstallStaged(const QString& applicationFolder, const std::function<void(const fs::path&)>& fill,
                   const std::function<void(const QString&)>& stepDone,
                   const std::optional<ChildOrigin>& origin) {
    const fs::path installed = toPath(QDir::cleanPath(applicationFolder));
    const fs::path staging = toPath(StagingFolderOf(applicationFolder));
    const fs::path retired = toPath(RetiredFolderOf(applicationFolder));

    // Set once the new child is in place; after that, the catch only warns instead of rethrowing.
    bool swapped = false;
    StepClock clock;
    try {
        // Leftovers of an earlier attempt go first, so the clone does not meet existing entries.
        RemoveItem(staging);
        RemoveItem(retired);
        fs::create_directories(installed.parent_path());
        if (fs::symlink_status(installed).type() == fs::file_type::directory)
            cloneTree(installed, staging);
        else
            fs::create_directory(staging);
        clock.Lap("clone");
        fill(staging);
        clock.Lap("unpack");
        if (origin)
            WriteChildOrigin(staging, *origin);
        else
            RemoveItem(toPath(OriginRecordOf(fromPath(staging))));
        // The mark is written after fill and the origin record, so a staged folder that carries it
        // is whole.
        writeMark(staging);
        clock.Lap("mark");
        if (stepDone)
            stepDone(QStringLiteral("staged"));

        if (fs::symlink_status(installed).type() == fs::file_type::not_found) {
            fs::rename(staging, installed);
            swapped = true;
        } else if (Platform::ExchangePaths(fromPath(staging), fromPath(installed))) {
            swapped = true;
            clock.Lap("swap");
            if (stepDone)
                stepDone(QStringLiteral("swapped"));
            RemoveItem(staging); // now the old child
            clock.Lap("old child removed");
        } else {
            // No one-step exchange here: two renames, which RecoverInterruptedInstall completes
            // or undoes if they are interrupted.
            fs::rename(installed, retired);
            try {
                fs::rename(staging, installed);
            } catch (...) {
                // If the second rename fails, the old child is renamed back before rethrowing, so
                // the installed path is not left empty.
                fs::rename(retired, installed);
                throw;
            }
            swapped = true;
            RemoveItem(retired);
        }
    } catch (...) {
        // Before the swap, the staging folder is removed and the error rethrown; the installed
        // child is untouched.
        if (!swapped) {
            std::error_code ignored;
            fs::remove_all(staging, ignored);
            throw;
        }
        // The new child is in place; only the old one's removal failed. The next start clears it.
        qCWarning(logUpdate) << "The replaced child could not be removed; the next start removes it";
    }
}

void RecoverInterruptedInstall(const QString& applicationFolder) {
    const fs::path installed = toPath(QDir::cleanPath(applicationFolder));
    const fs::path staging = toPath(StagingFolderOf(applicationFolder));
    const fs::path retired = toPath(RetiredFolderOf(applicationFolder));
    std::error_code error;
    // Stopped between the two renames: the old child goes back; the staged one may be incomplete
    // as far as this start can tell.
    if (fs::symlink_status(installed, error).type() == fs::file_type::not_found &&
        fs::symlink_status(retired, error).type() == fs::file_type::directory) {
        fs::rename(retired, installed, error);
        if (error)
            qCWarning(logUpdate).noquote() << "Could not restore the child from" << fromPath(retired) << ":"
                                           << QString::fromLocal8Bit(error.message().c_str());
        else
            qCInfo(logUpdate) << "Restored the child after an interrupted update";
    }
    // The same error_code is reused; a failed removal here does not throw.
    for (const fs::path& leftover : {staging, retired}) {
        if (fs::symlink_status(leftover, error).type() == fs::file_type::not_found)
            continue;
        fs::remove_all(leftover, error);
        qCInfo(logUpdate).noquote() << "Removed the leftovers of an interrupted update:"
                                    << fromPath(leftover);
    }
}

} // namespace TessavinBundle
