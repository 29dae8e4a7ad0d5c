// libFuzzer harness for what a host reads from a downloaded manifest: the manifest itself, each
// role's entry for each platform and family, and the signed release statements in it. The input
// is the manifest's text.
//
// Reading may refuse (std::invalid_argument) and nothing else. A statement that reads must read
// back the same from the record it writes, and one the host would act on must be signed with the
// trusted key, current, and name exactly the offer. The seeds in fuzz/corpus/manifest are signed
// with fuzz/manifest.key, a key made for fuzzing that no host trusts, whose public half is
// TrustedKey here (fuzz/make-manifest-seeds remakes them), so the checks past the signature are
// reached too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include "update/manifest.h"
#include "update/release_statement.h"

namespace {

using namespace TessavinBundle;

const QString TrustedKey = QStringLiteral("38Ft/Rv0eA5gGDW1MuJWbEIjnTK8fxbIbf+auSdMbx8=");
const QString App = QStringLiteral("org.example.fuzz");

[[noreturn]] void fail(const char* what, const QString& detail) {
    std::fprintf(stderr, "manifest: %s (%s)\n", what, detail.toUtf8().constData());
    std::abort();
}

bool same(const ReleaseStatement& a, const ReleaseStatement& b) {
    return a.Role == b.Role && a.Platform == b.Platform && a.Family == b.Family && a.Version == b.Version &&
           a.Size == b.Size && a.Sha256 == b.Sha256 && a.File == b.File && a.App == b.App &&
           a.Expires == b.Expires;
}

void checkRelease(const Json& record, const UpdateEntry& entry, const QString& role, const QString& platform,
                  const QString& family) {
    SignedRelease release;
    try {
        release = ReleaseFromJson(record);
    } catch (const std::invalid_argument&) {
        return;
    }
    const ReleaseStatement& statement = release.Statement;
    const QByteArray canonical = CanonicalStatement(statement);
    const SignedRelease again = ReleaseFromJson(ReleaseToJson(release));
    if (!same(again.Statement, statement) || again.Signature != release.Signature)
        fail("a statement reads back otherwise from the record it writes", QString::fromLatin1(canonical));
    if (CanonicalStatement(again.Statement) != canonical)
        fail("a statement has two signed forms", QString::fromLatin1(canonical));

    const ReleaseOffer offer{role, platform, family, entry.Version, AddressFileName(entry.Address), App};
    const QDateTime now(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
    for (const bool legacy : {false, true}) {
        if (ReleaseRefusal(release, offer, TrustedKey, {now, legacy}))
            continue;
        // Taken: it must be the offer's, exactly, and current.
        const bool matches =
            statement.Role == offer.Role && statement.Platform == offer.Platform &&
            (statement.Family == offer.Family || statement.Family == QLatin1String(AnyFamily)) &&
            statement.Version == offer.Version && statement.File == offer.File && !offer.File.isEmpty();
        const bool current =
            IsLegacyStatement(statement) ? legacy : statement.App == App && now < statement.Expires;
        if (!matches || !current)
            fail("a statement was taken that does not name the offer", QString::fromLatin1(canonical));
        if (PayloadRefusal(statement, statement.Size, statement.Sha256))
            fail("the statement's own size and digest were refused", QString::fromLatin1(canonical));
        if (!PayloadRefusal(statement, statement.Size + 1, statement.Sha256))
            fail("a payload of another size was taken", QString::fromLatin1(canonical));
    }
    // Anyone else's key takes nothing.
    if (!ReleaseRefusal(release, offer, QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="),
                        {now, true}))
        fail("a statement was taken under another key", QString::fromLatin1(canonical));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    Json manifest;
    try {
        manifest = ParseManifest(text);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    for (const UpdateRole role : {UpdateRole::Child, UpdateRole::Parent}) {
        const QString roleKey =
            role == UpdateRole::Child ? QStringLiteral("child") : QStringLiteral("parent");
        for (const char* platform : {"linux", "macos"}) {
            for (const char* family : {"x86", "arm"}) {
                UpdateEntry entry;
                try {
                    entry = ManifestEntry(manifest, role, QLatin1String(platform), QLatin1String(family));
                } catch (const std::invalid_argument&) {
                    break;
                }
                AddressFileName(entry.Address);
                if (!entry.Release.is_null())
                    checkRelease(entry.Release, entry, roleKey, QLatin1String(platform),
                                 QLatin1String(family));
            }
        }
    }
    return 0;
}
