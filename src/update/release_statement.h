#pragma once
// A release statement: what a signed update is. The maker signs a short text naming the
// application, role, platform, processor family, version, size, SHA-256 and file name of one
// payload, and when the statement expires; a keyed host accepts a payload only when that
// statement is signed with the project's key, is for this application and still current, names
// exactly the offer the host is acting on, and describes the bytes it downloaded. An unsigned
// manifest can then no longer re-offer an old release under a higher version, hand an arm
// payload to x86, present a child's archive as the host's installer, offer one application's
// release to another that shares its key, or be served unchanged for ever to hide newer releases.
//
// In the manifest a statement travels as a record beside the addresses ("release" mirrors the
// platform members; see docs/updates.md):
//
//   {"role": "child", "platform": "linux", "family": "x86", "version": 3,
//    "file": "child-3.zip", "size": 52428800, "sha256": "<hex>",
//    "app": "org.example.app", "expires": "2025-07-01T12:00:00Z", "signature": "<Base64>"}
//
// Statements made before "app" and "expires" existed have neither; they are still read, and a
// host takes them only when its project allows them.

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "core/json.h"

namespace TessavinBundle {

// A statement's family that serves every processor family (one address for all).
inline constexpr auto AnyFamily = "any";

struct ReleaseStatement {
    // "child" or "parent", as the manifest's entries are named.
    QString Role;
    QString Platform;
    QString Family;
    qint64 Version = 0;
    quint64 Size = 0;
    // 32 bytes.
    QByteArray Sha256;
    // The payload's file name: the last segment of its address.
    QString File;
    // The bundle identifier of the application the release is for, and the time after which the
    // statement no longer counts (UTC, whole seconds). Both empty: a statement of the older form,
    // which names neither; one without the other has no signed form.
    QString App;
    QDateTime Expires;
};

// Whether statement is of the older form, without application and expiry.
bool IsLegacyStatement(const ReleaseStatement& statement);

// An expiry as statements write it, "2025-07-01T12:00:00Z"; and back, nothing for any other text.
QString ExpiryText(const QDateTime& time);
std::optional<QDateTime> ParseExpiry(const QString& text);

// The text that is signed: one "name: value" line per field in a fixed order after a heading
// line, so a statement has exactly one signed form; a statement with application and expiry has a
// heading of its own. Throws std::invalid_argument for a field that cannot be written that way
// (an unknown role, a file name with a "/" or a line break, a digest that is not 32 bytes, an
// application without an expiry, ...).
QByteArray CanonicalStatement(const ReleaseStatement& statement);

struct SignedRelease {
    ReleaseStatement Statement;
    // Ed25519 of CanonicalStatement, 64 bytes.
    QByteArray Signature;
};

// Signs statement with a 64-byte secret key; throws std::invalid_argument as CanonicalStatement
// does, or for a key of the wrong size.
SignedRelease SignRelease(const ReleaseStatement& statement, const QByteArray& secretKey);

// A manifest's release record and back. Reading throws std::invalid_argument naming the member
// that is missing or malformed.
SignedRelease ReleaseFromJson(const Json& record);
Json ReleaseToJson(const SignedRelease& release);

// What a host is about to act on.
struct ReleaseOffer {
    QString Role;
    QString Platform;
    QString Family;
    qint64 Version = 0;
    QString File;
    // The bundle identifier of the application acting on it.
    QString App;
};

// What a statement is held to beside the offer.
struct ReleaseTerms {
    // Compared with the statement's expiry; invalid: the system's clock.
    QDateTime Now;
    // Statements of the older form (no application, no expiry) are accepted.
    bool AllowLegacy = false;
};

// Why release does not let the host act on offer, for the log ("the signed release is version 2,
// not the offered 5"); nothing when its signature is publicKey's, it has not expired and every
// field is the offer's.
std::optional<QString> ReleaseRefusal(const SignedRelease& release, const ReleaseOffer& offer,
                                      const QString& publicKeyBase64, const ReleaseTerms& terms);

// Why the downloaded bytes are not the statement's payload; nothing when size and SHA-256 match.
std::optional<QString> PayloadRefusal(const ReleaseStatement& statement, quint64 size,
                                      const QByteArray& sha256);

// The payload's file name as a host sees it in an address: the last path segment, decoded
// ("https://h.example/dl/app.deb?x=1" gives "app.deb"); empty when the path ends in "/".
QString AddressFileName(const QString& address);

} // namespace TessavinBundle
