#pragma once
// The version manifest: a JSON object with an update entry for the child ("child") and one for
// the host ("parent"); without those keys the top-level object serves as both.
//
//   {"child": {"version": 3,
//              "linux": {"x86": "https://h.example/child-x86.zip", "arm": "..."},
//              "signature": {"linux": {"x86": "<Base64 Ed25519>", "arm": "..."}}},
//    "parent": {"version": 12, "linux": "https://h.example/host.deb",
//               "signature": {"linux": "<Base64 Ed25519>"}}}
//
// A platform member is one address for every processor family or an object keyed by family;
// "signature" mirrors the platform members, so a host that reads no signatures is unaffected.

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
    // The payload's Base64 signature for this platform and family; empty when none is given.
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
// the limit (unreachable, refused, TLS failure, time-out) or the body exceeds 1 MiB. Runs the
// request on a thread of its own and blocks the caller without running its event loop.
std::optional<QByteArray> FetchManifest(const QString& url, const FetchOptions& options);

} // namespace TessavinBundle
