/*
 * Builds the one byte text a release statement is signed as, reads and writes the statement's
 * manifest record, and decides whether a signed statement lets a host act on an offer and whether
 * downloaded bytes match it. ReleaseFromJson checks each member's JSON type and then calls
 * CanonicalStatement, so any record it returns has a signed form. ReleaseRefusal rebuilds that
 * text and verifies the signature over it before it compares any field. IsLegacyStatement chooses
 * the form: an empty App with an invalid Expires selects the first heading and leaves out the last
 * two lines.
 */
#include "update/release_statement.h"

#include <limits>
#include <stdexcept>

#include <QRegularExpression>
#include <QUrl>

#include "update/signature.h"

namespace TessavinBundle {

namespace {
// The heading names the form, so a statement can never be read as anything else that is signed,
// nor one form as the other: a statement that names its application and expiry has its own.
constexpr char LegacyHeading[] = "tessavinbundle release statement 1\n";
// The two headings differ only in their number, so the signed bytes of the two forms differ from
// the first line on.
constexpr char Heading[] = "tessavinbundle release statement 2\n";
// Counted in UTF-16 units; the pattern admits only ASCII, so this is also the length in bytes.
constexpr qsizetype AppMaximum = 255;
constexpr qsizetype Sha256Bytes = 32;
constexpr qsizetype SignatureBytes = 64;
// A bound on the UTF-8 length, not the character count: a name of 128 two-byte characters is 256
// bytes and is refused.
constexpr qsizetype FileNameMaximum = 255;

// Every refusal here is a std::invalid_argument with the reason converted to UTF-8; ReleaseRefusal
// catches it to report a malformed statement.
[[noreturn]] void refuse(const QString& why) {
    throw std::invalid_argument(why.toStdString());
}

// One to 32 lowercase ASCII letters or digits: "x86" passes, while "X86", "x-86" and the empty
// text do not.
bool isKey(const QString& text) {
    static const QRegularExpression key(QStringLiteral("^[a-z0-9]{1,32}$"));
    return key.match(text).hasMatch();
}

// Accepts only a single path segment. Empty names, "." and "..", either slash, and control, line
// or paragraph separator characters are refused, because a line break would split the one "file:"
// line into two fields.
bool isFileName(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.toUtf8().size() > FileNameMaximum)
        return false;
    for (const QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return false;
    return true;
}

// A bundle identifier: dot-separated parts of letters, digits, "-" and "_".
bool isApp(const QString& app) {
    // "org.example.app" passes; "org..app", a leading or trailing dot and spaces do not.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$"));
    return app.size() <= AppMaximum && pattern.match(app).hasMatch();
}

// The caller must pass an object. A missing member is refused by name.
const Json& member(const Json& record, const char* name) {
    const auto it = record.find(name);
    if (it == record.end())
        refuse(QStringLiteral("it has no \"%1\"").arg(QLatin1String(name)));
    return *it;
}

QString text(const Json& record, const char* name) {
    const Json& value = member(record, name);
    if (!value.is_string())
        refuse(QStringLiteral("its \"%1\" is not a text").arg(QLatin1String(name)));
    return QString::fromStdString(value.get<std::string>());
}

// Used only for messages. Any role other than "parent" is named the child.
QString roleName(const QString& role) {
    return role == QLatin1String("parent") ? QStringLiteral("host") : QStringLiteral("child");
}
} // namespace

// Both must be absent. A statement with only one of them is not legacy, and CanonicalStatement
// then refuses it.
bool IsLegacyStatement(const ReleaseStatement& statement) {
    return statement.App.isEmpty() && !statement.Expires.isValid();
}

// Converts to UTC first, so a local time and its UTC equal give the same text. The format drops
// milliseconds.
QString ExpiryText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

// Accepts only four-digit years, two-digit fields and a capital T and Z. The round trip through
// ExpiryText then refuses values that Qt cannot build as a date or time, such as month 13 or hour
// 24.
std::optional<QDateTime> ParseExpiry(const QString& text) {
    static const QRegularExpression form(QStringLiteral("^(\\d{4}-\\d{2}-\\d{2})T(\\d{2}:\\d{2}:\\d{2})Z$"));
    const auto match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // Read as UTC from the start: a local reading could fall into a daylight-saving gap.
    const QDateTime time(QDate::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd")),
                         QTime::fromString(match.captured(2), QStringLiteral("HH:mm:ss")), Qt::UTC);
    // A day or hour that does not exist ("2025-02-30") does not read back the same.
    if (!time.isValid() || ExpiryText(time) != text)
        return std::nullopt;
    return time;
}

// Checks every field before writing any of it, so each statement has one text. Keys are lowercase,
// numbers are decimal, the digest is lowercase hex, and each field sits on its own line in a fixed
// order. A legacy statement gives 8 lines (the heading and 7 fields); the newer form adds "app"
// and "expires" for 10.
QByteArray CanonicalStatement(const ReleaseStatement& statement) {
    if (statement.Role != QLatin1String("child") && statement.Role != QLatin1String("parent"))
        refuse(QStringLiteral("the role is \"%1\", not child or parent").arg(statement.Role));
    if (!isKey(statement.Platform))
        refuse(QStringLiteral("the platform \"%1\" is not a key of small letters and digits")
                   .arg(statement.Platform));
    if (!isKey(statement.Family))
        refuse(QStringLiteral("the family \"%1\" is not a key of small letters and digits")
                   .arg(statement.Family));
    if (statement.Sha256.size() != Sha256Bytes)
        refuse(QStringLiteral("the SHA-256 has %1 bytes, not 32").arg(statement.Sha256.size()));
    if (!isFileName(statement.File))
        refuse(QStringLiteral("\"%1\" is not a file name").arg(statement.File));
    // Decided once. It chooses both the checks below and the heading and trailing lines written.
    const bool legacy = IsLegacyStatement(statement);
    if (!legacy && !isApp(statement.App))
        refuse(QStringLiteral("the application \"%1\" is not a bundle identifier").arg(statement.App));
    if (!legacy && !statement.Expires.isValid())
        refuse(QStringLiteral("the statement names an application but no expiry"));
    // A year outside four digits writes a text that ParseExpiry's pattern refuses, so this round
    // trip bounds the range.
    if (!legacy && !ParseExpiry(ExpiryText(statement.Expires)))
        refuse(QStringLiteral("the expiry is not a time of the years 1 to 9999"));
    QByteArray canonical = legacy ? LegacyHeading : Heading;
    canonical += "role: " + statement.Role.toUtf8() + '\n';
    canonical += "platform: " + statement.Platform.toUtf8() + '\n';
    canonical += "family: " + statement.Family.toUtf8() + '\n';
    canonical += "version: " + QByteArray::number(statement.Version) + '\n';
    canonical += "size: " + QByteArray::number(statement.Size) + '\n';
    // Only the decoded bytes are stored, so a record whose hex digest is uppercase signs the same
    // text as its lowercase copy.
    canonical += "sha256: " + statement.Sha256.toHex() + '\n';
    canonical += "file: " + statement.File.toUtf8() + '\n';
    if (!legacy) {
        canonical += "app: " + statement.App.toUtf8() + '\n';
        canonical += "expires: " + ExpiryText(statement.Expires).toUtf8() + '\n';
    }
    return canonical;
}

// Builds the canonical text first, so a malformed statement throws before anything is signed.
// SignMessage then throws for a key that is not 64 bytes.
SignedRelease SignRelease(const ReleaseStatement& statement, const QByteArray& secretKey) {
    return {statement, SignMessage(CanonicalStatement(statement), secretKey)};
}

// Each member must have its exact JSON type. Unlike JsonToInteger, a text such as "3" is refused
// as a version.
SignedRelease ReleaseFromJson(const Json& record) {
    if (!record.is_object())
        refuse(QStringLiteral("it is not an object"));
    SignedRelease release;
    ReleaseStatement& statement = release.Statement;
    statement.Role = text(record, "role");
    statement.Platform = text(record, "platform");
    statement.Family = text(record, "family");
    const Json& version = member(record, "version");
    // An unsigned value above the qint64 maximum is refused rather than wrapped. Negative versions
    // pass.
    if (!version.is_number_integer() ||
        (version.is_number_unsigned() &&
         version.get<quint64>() > quint64(std::numeric_limits<qint64>::max())))
        refuse(QStringLiteral("its \"version\" is not a whole number"));
    statement.Version = version.get<qint64>();
    const Json& size = member(record, "size");
    // A negative signed integer is refused. Every unsigned value fits in quint64.
    if (!size.is_number_integer() || (!size.is_number_unsigned() && size.get<qint64>() < 0))
        refuse(QStringLiteral("its \"size\" is not a whole number of bytes"));
    statement.Size = size.get<quint64>();
    // Either case is accepted, because only the decoded 32 bytes are kept.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    const QString digest = text(record, "sha256");
    if (!hex.match(digest).hasMatch())
        refuse(QStringLiteral("its \"sha256\" is not 64 hexadecimal digits"));
    statement.Sha256 = QByteArray::fromHex(digest.toLatin1());
    statement.File = text(record, "file");
    // Both or neither: a record without one of them is not of either form.
    if (record.contains("app") || record.contains("expires")) {
        // When only one of the pair is present, text() refuses and names the one that is missing.
        statement.App = text(record, "app");
        const auto expires = ParseExpiry(text(record, "expires"));
        if (!expires)
            refuse(QStringLiteral("its \"expires\" is not a time as \"2025-07-01T12:00:00Z\""));
        statement.Expires = *expires;
    }
    // DecodeBase64 trims whitespace and refuses stray characters. The size check then refuses
    // valid Base64 of any length other than 64 bytes.
    if (!DecodeBase64(text(record, "signature"), release.Signature) ||
        release.Signature.size() != SignatureBytes)
        refuse(QStringLiteral("its \"signature\" is not the Base64 of 64 bytes"));
    CanonicalStatement(statement); // every field must have its one signed form
    return release;
}

// Writes the members ReleaseFromJson reads, and leaves out "app" and "expires" for a legacy
// statement so the record reads back in the same form. It does not validate, so a malformed
// statement yields a record that ReleaseFromJson refuses.
Json ReleaseToJson(const SignedRelease& release) {
    const ReleaseStatement& statement = release.Statement;
    Json record{{"role", statement.Role.toStdString()},
                {"platform", statement.Platform.toStdString()},
                {"family", statement.Family.toStdString()},
                {"version", statement.Version},
                {"file", statement.File.toStdString()},
                {"size", statement.Size},
                {"sha256", statement.Sha256.toHex().toStdString()}};
    if (!IsLegacyStatement(statement)) {
        record["app"] = statement.App.toStdString();
        record["expires"] = ExpiryText(statement.Expires).toStdString();
    }
    record["signature"] = release.Signature.toBase64().toStdString();
    return record;
}

// Checks in a fixed order: the key decodes, the statement has a canonical form, the signature
// verifies over that form, then the form's own terms, then each offered field. Only the first
// failure is returned.
std::optional<QString> ReleaseRefusal(const SignedRelease& release, const ReleaseOffer& offer,
                                      const QString& publicKeyBase64, const ReleaseTerms& terms) {
    QByteArray key;
    if (!DecodePublicKey(publicKeyBase64, key))
        return QStringLiteral("the project's public key is not a Base64 Ed25519 key");
    QByteArray canonical;
    try {
        canonical = CanonicalStatement(release.Statement);
    } catch (const std::invalid_argument& error) {
        return QStringLiteral("the release statement is malformed: ") + QString::fromUtf8(error.what());
    }
    if (!VerifyMessage(canonical, release.Signature, key))
        return QStringLiteral("the release statement's signature does not match the project's public key");
    const ReleaseStatement& statement = release.Statement;
    if (IsLegacyStatement(statement)) {
        if (!terms.AllowLegacy)
            return QStringLiteral("the release statement names no application and no expiry (made by an "
                                  "older tessavinbundle-sign); sign it again with tessavinbundle-sign entry "
                                  "--app, or allow such statements with AllowLegacyReleaseStatements");
    } else {
        if (statement.App != offer.App)
            return QStringLiteral("the signed release is for the application %1, not %2")
                .arg(statement.App, offer.App);
        // A valid terms.Now fixes the time; otherwise the current UTC time is used.
        const QDateTime now = terms.Now.isValid() ? terms.Now : QDateTime::currentDateTimeUtc();
        // The expiry is exclusive: at the exact second of Expires the statement is already
        // refused.
        if (now >= statement.Expires)
            return QStringLiteral("the signed release expired at %1 (the manifest may be an old copy "
                                  "that hides newer releases)")
                .arg(ExpiryText(statement.Expires));
    }
    if (statement.Role != offer.Role)
        return QStringLiteral("the signed release is for the %1, not the %2")
            .arg(roleName(statement.Role), roleName(offer.Role));
    if (statement.Platform != offer.Platform)
        return QStringLiteral("the signed release is for the platform %1, not %2")
            .arg(statement.Platform, offer.Platform);
    // A statement for "any" matches every offered family. A statement for "x86" does not match an
    // offer of "any".
    if (statement.Family != offer.Family && statement.Family != QLatin1String(AnyFamily))
        return QStringLiteral("the signed release is for the family %1, not %2")
            .arg(statement.Family, offer.Family);
    // Exact equality, so a statement for a lower or a higher version is refused alike.
    if (statement.Version != offer.Version)
        return QStringLiteral("the signed release is version %1, not the offered %2")
            .arg(statement.Version)
            .arg(offer.Version);
    if (statement.File != offer.File)
        return QStringLiteral("the signed release is the file \"%1\", not \"%2\"")
            .arg(statement.File, offer.File);
    return std::nullopt;
}

// The size is compared first, so a short download reports its byte count rather than a digest
// mismatch.
std::optional<QString> PayloadRefusal(const ReleaseStatement& statement, quint64 size,
                                      const QByteArray& sha256) {
    if (size != statement.Size)
        return QStringLiteral("the download has %1 bytes, the signed release %2")
            .arg(size)
            .arg(statement.Size);
    if (sha256 != statement.Sha256)
        return QStringLiteral("the download's SHA-256 is not the signed release's");
    return std::nullopt;
}

// When the path has no "/", lastIndexOf gives -1 and the whole path is taken. "/dl/a%20b.zip"
// gives "a b.zip".
QString AddressFileName(const QString& address) {
    // Split before decoding, so an encoded "/" stays inside its segment (and is then refused as
    // part of a file name).
    const QString path = QUrl(address).path(QUrl::FullyEncoded);
    return QUrl::fromPercentEncoding(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1).toLatin1());
}

} // namespace TessavinBundle
