#pragma once
// The version manifest: a JSON object with an update entry for the child ("child") and one for
// the host ("parent"); without those keys the top-level object serves as both.
//
//   {"child": {"version": 3,
//              "linux": {"x86": "https://h.example/child-x86.zip", "arm": "..."},
//              "release": {"linux": {"x86": {<signed release record>}, "arm": {...}}}},
//    "parent": {"version": 12, "linux": "https://h.example/host.deb",
//               "release": {"linux": {<signed release record>}}}}
//
// A platform member is one address for every processor family or an object keyed by family;
// "release" mirrors the platform members with the signed statements (release_statement.h), so a
// host without a key, which reads none, is unaffected. "signature" is the older form, a
// signature of the payload alone; it is read only to tell the maker why it is refused.

#include <chrono>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

enum class UpdateRole { Child, Parent };

struct UpdateEntry {
    // The version offered; 0 when absent.
    qint64 Version = 0;
    // Where to download it for this platform and family; empty when nothing is offered.
    QString Address;
    // The signed release record for this platform and family; null when none is given.
    Json Release;
    // The older form's Base64 signature of the payload alone; empty when none is given.
    QString Signature;
};

// A JSON value read as a 64-bit integer: a whole number as it is, a fractional one cut toward
// zero (clamped to the range), a text as C's strtoll reads its leading digits ("2" is 2,
// "abc" is 0), anything else 0.
qint64 JsonToInteger(const Json& value);

// The entry of role in a parsed manifest for the given platform and processor family keys.
// Throws std::invalid_argument when the manifest is not an object or its "child"/"parent" is
// present but not an object.
UpdateEntry ManifestEntry(const Json& manifest, UpdateRole role, const QString& platformKey,
                          const QString& familyKey);

// Parses a manifest's text; throws std::invalid_argument when it is not a JSON object.
Json ParseManifest(const QByteArray& text);

struct FetchOptions {
    QString UserAgent;
    // The whole request gets this long.
    std::chrono::milliseconds Limit{1000};
    // Certificates trusted beside the system's (a private update server's authority).
    QList<QSslCertificate> TrustedCertificates;
    // Asked while waiting; true gives up.
    std::function<bool()> Stop;
};

// The body of a "GET" of url, whatever its HTTP status, or nothing when no answer came within
// the limit (unreachable, refused, TLS failure, time-out) or the body exceeds ManifestMaximum. Runs the
// request on a thread of its own and blocks the caller without running its event loop.
std::optional<QByteArray> FetchManifest(const QString& url, const FetchOptions& options);

} // namespace TessavinBundle
