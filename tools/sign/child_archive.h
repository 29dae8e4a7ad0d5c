#pragma once
// A child's folder as an update archive: its contents at the top, every file, folder and link
// with its mode, nothing else. The same folder gives the same bytes again (entries sorted, one
// fixed time), so that a release made twice from unchanged files has one digest.

#include <QString>

namespace TessavinBundle {

// Writes the archive of folder to archivePath (replaced when it exists). Throws
// std::runtime_error naming the item that cannot be archived: a name that is not UTF-8, an item
// that is neither a file, a folder nor a link, or one that cannot be read.
void WriteChildArchive(const QString& folder, const QString& archivePath);

} // namespace TessavinBundle
