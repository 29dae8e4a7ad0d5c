#pragma once
// One level of a folder described for the page: every entry with its attributes.

#include <optional>

#include <string>

#include <QString>
#include <QtGlobal>

#include "core/json.h"

namespace TessavinBundle {

// The reply for a folder: {"path": requestedPath, "children": [...]}, entries in the order the
// system enumerates them. nullopt when nativePath names nothing or a file (no reply at all).
// An input/output failure while enumerating or describing any entry makes the reply the empty
// object: a partial list would look complete to the page.
std::optional<Json> DirectoryListing(const QString& requestedPath, const QString& nativePath);
// The same reply as JSON text, exactly as dump() writes it, built without a Json value: a
// folder of thousands of entries spent most of its time building and serialising one.
std::optional<std::string> DirectoryListingText(const QString& requestedPath, const QString& nativePath);

// The one text form of both dates of an entry, from milliseconds since the epoch: ISO 8601
// with milliseconds and the local offset from UTC ("2026-12-13T09:30:00.000+01:00", "Z" for
// none), which JavaScript's Date parses.
std::string ListingDateTime(qint64 msecsSinceEpoch);

} // namespace TessavinBundle
