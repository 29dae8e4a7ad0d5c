#pragma once
// Files read and written piece by piece, for transfers that never hold a whole file: a regular
// file opened for reading at any offset, and a replacement written into a hidden file beside its
// target that takes the target's place only when it is committed. The same rules and error
// texts as the whole-file calls of file_system.h (NUL, regular files only, the link rule, the
// owner and permission bits kept). Every failure is an IOError.

#include <memory>

#include <QString>
#include <QtGlobal>

namespace TessavinBundle::Platform {

// A regular file (links followed) open for reading; a folder, a pipe, a device or a socket is
// refused without waiting on it.
class ReadableFile {
public:
    explicit ReadableFile(const QString& path);
    ~ReadableFile();
    ReadableFile(const ReadableFile&) = delete;
    ReadableFile& operator=(const ReadableFile&) = delete;

    // The size when the file was opened.
    qint64 Size() const { return mSize; }
    // The size now; a file that grew or shrank since it was opened is no longer the one whose
    // length a reader was promised.
    qint64 CurrentSize() const;
    // Up to count bytes from offset; 0 at the end of the file.
    qsizetype ReadAt(char* into, qsizetype count, qint64 offset) const;

private:
    int mFd;
    qint64 mSize = 0;
};

// A new content for the file at path, written in pieces. Made with the checks of a save (the
// folder exists and lets the user create the hidden file, the target is a regular file or
// nothing, the user may write it, the link rule at every part of the path); nothing of the
// target changes before Commit. Destroyed without a commit, it leaves no trace; a process that
// ends without either leaves its hidden file, which the next save into the same folder removes.
// The folder, and a target written in place, stay open from the checks to the commit: the
// commit renames within that folder, or writes that file, and never looks the name up again.
class FileReplacement {
public:
    explicit FileReplacement(const QString& path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    void Write(const char* bytes, qsizetype count);
    qint64 Written() const { return mWritten; }
    // The target as written (links followed).
    QString Target() const;
    // Syncs the new content and puts it in the target's place: a rename, or where that would
    // change the file's owner or cut a hard link, a copy into the target itself. That copy is
    // made only while the name still names the file that was checked (else it fails with
    // EAGAIN), after the old content has been copied aside into a hidden file beside it, which
    // the next save into the folder puts back should the copy never have finished.
    void Commit();

private:
    struct State;
    std::unique_ptr<State> mState;
    qint64 mWritten = 0;
};

// The host's own hidden files in folder, left by saves that never finished: an interrupted
// in-place write is undone from its copy aside, and hidden files of saves are removed. Only
// files of the saves' naming that belong to the user and that no save holds (in this process or
// another) are touched. Every save cleans its target's folder so; a failure to look is no
// failure of the caller's, and is only logged.
void CleanSaveLeftovers(const QString& folder);

// Keeps the journal of in-place writes in folder (the data folder) from now on: every folder
// where a file is then written in place is noted there first. What an earlier run noted is
// cleaned now, wherever it is (an in-place write cut short is undone at the next start, not only
// at the next save into its folder), and so is folder itself.
void StartSaveJournal(const QString& folder);

// Bytes an unprivileged user may still write in the file system holding folder.
quint64 AvailableBytes(const QString& folder);

} // namespace TessavinBundle::Platform
