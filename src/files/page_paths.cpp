#include "files/page_paths.h"

#include "core/log.h"
#include "platform/file_stream.h"

namespace TessavinBundle {

const QString& PagePaths::NulInPath() {
    static const QString text = QStringLiteral("The path contains a NUL character.");
    return text;
}

void PagePaths::SetFolders(const WindowFolders& folders) {
    QString clean;
    {
        const std::lock_guard guard(mLock);
        mFolders = folders;
        if (!folders.Data.isEmpty() && folders.Data != mCleanedData)
            clean = mCleanedData = folders.Data;
    }
    if (!clean.isEmpty())
        Platform::StartSaveJournal(clean);
}

WindowFolders PagePaths::Folders() const {
    const std::lock_guard guard(mLock);
    return mFolders;
}

PagePaths::Resolved PagePaths::Resolve(const QString& pathText) const {
    // The system would read the path only up to the NUL and so reach another item than the
    // whole text names, and than the answer would report.
    if (pathText.contains(QChar(0))) {
        qCWarning(logFiles).noquote() << "Refused a path containing a NUL character.";
        return {std::nullopt, NulInPath()};
    }
    try {
        // A table of this call's own, filled from the folders as they are now: calls come from
        // the window's thread and the file channel's alike.
        PathMacros macros;
        macros.Define(Folders());
        return {ResolveLocalPath(pathText, macros), {}};
    } catch (const UndefinedPathMacro& error) {
        qCWarning(logFiles).noquote() << error.what() << "Path:" << pathText;
        return {std::nullopt, QString::fromUtf8(error.what())};
    }
}

} // namespace TessavinBundle
