#pragma once
// Swapping two folders in one step, so that no moment exists in which neither is in place.
// One .cpp per OS.

#include <QString>

namespace TessavinBundle::Platform {

// Exchanges the names of two existing items on the same file system atomically. Returns false
// (errno set) where the file system or the system cannot do that; the items are then untouched.
bool ExchangePaths(const QString& first, const QString& second);

} // namespace TessavinBundle::Platform
