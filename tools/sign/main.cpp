// tessavinbundle-sign: the maker's side of signed updates.
//
//   tessavinbundle-sign keygen SECRET_KEY_FILE
//       Writes a new secret key (Base64, readable by its owner only) and prints the public key
//       for the project's UpdatePublicKey.
//   tessavinbundle-sign entry --key SECRET_KEY_FILE --app BUNDLE_ID --role child|parent
//                             --platform KEY --family x86|arm|any --version N --url URL
//                             [--expires 30d|12h|2025-07-01T12:00:00Z] FILE
//       Prints the manifest entry that offers FILE at URL: the address and the signed release
//       statement (role, platform, family, version, size, SHA-256, file name, application,
//       expiry), to merge into the manifest. The statement expires after 30 days unless --expires
//       says otherwise; sign the entry again before then.
//   tessavinbundle-sign release --key SECRET_KEY_FILE --app BUNDLE_ID --manifest-url URL
//                               [--public-key KEY] [--platform KEY] [--family any|x86|arm]
//                               [--name NAME] [--manifest FILE] [--expires ...] CHILD_FOLDER OUT_FOLDER
//       A child release in one step: archives CHILD_FOLDER (the child as the package installs
//       it) into OUT_FOLDER/NAME-VERSION.zip, VERSION being its application.json's "version",
//       signs it for the address beside the manifest's and writes the child's entry into the
//       manifest (OUT_FOLDER/<the manifest address's file name> unless --manifest names it),
//       keeping its other entries. Refused when the version is below the manifest's child, or
//       equal to it with other content; the same content again is signed anew (a new expiry).
//   tessavinbundle-sign verify [--app BUNDLE_ID] MANIFEST PUBLIC_KEY [PAYLOAD_FOLDER]
//       Checks every offer of the manifest as a host with that key would: the statement's
//       signature, application (when --app names it) and expiry, that it names the offer, and the
//       payload's size and SHA-256. Payloads are read from PAYLOAD_FOLDER by the last segment of
//       their address (before publishing) or downloaded.
//   tessavinbundle-sign sign FILE SECRET_KEY_FILE
//       Prints a signature of FILE alone, the older form. A host with a key refuses it: it binds
//       no version, role or platform.
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

#include "child_archive.h"
#include "core/json.h"
#include "platform/system_info.h"
#include "update/manifest.h"
#include "update/release_statement.h"
#include "update/signature.h"
#include "update/updater.h"

using namespace TessavinBundle;

namespace {

// The processor families a host can be built for; an address for all of them serves each.
const QStringList Families = {QStringLiteral("x86"), QStringLiteral("arm")};
// How long a statement counts unless --expires says otherwise: long enough for a monthly
// re-signing routine, short enough that a manifest held back shows within a month.
constexpr qint64 DefaultExpiryDays = 30;

int usage() {
    std::fprintf(
        stderr,
        "usage: tessavinbundle-sign keygen SECRET_KEY_FILE\n"
        "       tessavinbundle-sign entry --key SECRET_KEY_FILE --app BUNDLE_ID --role child|parent\n"
        "                                 --platform KEY --family x86|arm|any --version N --url URL\n"
        "                                 [--expires 30d|12h|2025-07-01T12:00:00Z] FILE\n"
        "       tessavinbundle-sign release --key SECRET_KEY_FILE --app BUNDLE_ID --manifest-url URL\n"
        "                                   [--public-key KEY] [--platform KEY] [--family any|x86|arm]\n"
        "                                   [--name NAME] [--manifest FILE] [--expires 30d|12h|TIME]\n"
        "                                   CHILD_FOLDER OUT_FOLDER\n"
        "       tessavinbundle-sign verify [--app BUNDLE_ID] MANIFEST PUBLIC_KEY [PAYLOAD_FOLDER]\n"
        "       tessavinbundle-sign sign FILE SECRET_KEY_FILE\n"
        "           (a signature of FILE alone; hosts with a key refuse it, use entry)\n");
    return 2;
}

void print(const QString& line, FILE* stream = stdout) {
    std::fprintf(stream, "%s\n", line.toLocal8Bit().constData());
}

int keygen(const QString& keyFile) {
    if (QFileInfo::exists(keyFile)) {
        print(keyFile + QStringLiteral(" exists; a key is never overwritten"), stderr);
        return 1;
    }
    const SigningKeys keys = GenerateSigningKeys();
    QFile file(keyFile);
    // Owner-only from the moment it exists: the secret key signs what every host installs.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(keys.SecretKey.toBase64() + '\n') < 0 || !file.flush()) {
        print(QStringLiteral("cannot write ") + keyFile + QStringLiteral(": ") + file.errorString(), stderr);
        return 1;
    }
    print(QString::fromLatin1(keys.PublicKey.toBase64()));
    return 0;
}

bool readSecretKey(const QString& keyFile, QByteArray& secret) {
    QFile file(keyFile);
    if (file.open(QIODevice::ReadOnly) && DecodeBase64(QString::fromLatin1(file.readAll()), secret) &&
        secret.size() == 64)
        return true;
    print(keyFile + QStringLiteral(" is not a secret key made by keygen"), stderr);
    return false;
}

int sign(const QString& payload, const QString& keyFile) {
    QByteArray secret;
    if (!readSecretKey(keyFile, secret))
        return 1;
    try {
        print(QString::fromLatin1(SignFile(payload, secret).toBase64()));
    } catch (const std::exception& error) {
        print(QString::fromLocal8Bit(error.what()), stderr);
        return 1;
    }
    print(QStringLiteral("note: a host with an update key refuses a signature of the payload alone; "
                         "use tessavinbundle-sign entry"),
          stderr);
    return 0;
}

// Splits "--name value" and "--name=value" options, each of known, from the other arguments.
// False for an unknown or repeated option or one without its value.
bool readOptions(const QStringList& arguments, const QStringList& known, std::map<QString, QString>& options,
                 QStringList& rest) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!argument.startsWith(QLatin1String("--"))) {
            rest << argument;
            continue;
        }
        const qsizetype equals = argument.indexOf(QLatin1Char('='));
        QString name, value;
        if (equals > 0) {
            name = argument.mid(2, equals - 2);
            value = argument.mid(equals + 1);
        } else if (i + 1 < arguments.size()) {
            name = argument.mid(2);
            value = arguments[++i];
        } else {
            return false;
        }
        if (!known.contains(name) || options.count(name))
            return false;
        options[name] = value;
    }
    return true;
}

// The expiry --expires names: a number of days ("30d") or hours ("12h") from now, or a time as
// statements write it. Nothing for any other text.
std::optional<QDateTime> expiryOf(const QString& text, const QDateTime& now) {
    static const QRegularExpression span(QStringLiteral("^([0-9]{1,6})([dh])$"));
    if (const auto match = span.match(text); match.hasMatch()) {
        const qint64 count = match.captured(1).toLongLong();
        return match.captured(2) == QLatin1String("d") ? now.addDays(count) : now.addSecs(count * 3600);
    }
    return ParseExpiry(text);
}

// The expiry --expires names (30 days from now without it), in whole seconds as the statement
// carries it; nothing, said on stderr, for a text that names none or a time that has passed.
std::optional<QDateTime> chosenExpiry(std::map<QString, QString>& options) {
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const QString expiresText = options.count(QStringLiteral("expires"))
                                    ? options[QStringLiteral("expires")]
                                    : QStringLiteral("%1d").arg(DefaultExpiryDays);
    const auto expires = expiryOf(expiresText, now);
    if (!expires) {
        print(QStringLiteral("--expires is neither a span such as 30d or 12h nor a time such as "
                             "2025-07-01T12:00:00Z"),
              stderr);
        return std::nullopt;
    }
    if (*expires <= now) {
        print(QStringLiteral("--expires %1 has passed already").arg(ExpiryText(*expires)), stderr);
        return std::nullopt;
    }
    return expires;
}

int entry(const QStringList& arguments) {
    std::map<QString, QString> options;
    QStringList rest;
    if (!readOptions(arguments,
                     {QStringLiteral("key"), QStringLiteral("app"), QStringLiteral("role"),
                      QStringLiteral("platform"), QStringLiteral("family"), QStringLiteral("version"),
                      QStringLiteral("url"), QStringLiteral("expires")},
                     options, rest) ||
        rest.size() != 1)
        return usage();
    const QString payload = rest.front();
    for (const char* needed : {"key", "app", "role", "platform", "family", "version", "url"})
        if (!options.count(QString::fromLatin1(needed)))
            return usage();

    const auto expires = chosenExpiry(options);
    if (!expires)
        return 1;

    bool number = false;
    ReleaseStatement statement;
    statement.App = options["app"];
    statement.Expires = *expires;
    statement.Role = options["role"];
    statement.Platform = options["platform"];
    statement.Family = options["family"];
    statement.Version = options["version"].toLongLong(&number);
    const QString url = options["url"];
    statement.File = AddressFileName(url);
    const QString scheme = QUrl(url).scheme();
    if (!number) {
        print(QStringLiteral("--version is not a whole number"), stderr);
        return 1;
    }
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        print(QStringLiteral("--url is not an https:// or http:// address"), stderr);
        return 1;
    }
    QByteArray secret;
    if (!readSecretKey(options["key"], secret))
        return 1;
    try {
        const FileDigest digest = DigestFile(payload);
        statement.Size = digest.Size;
        statement.Sha256 = digest.Sha256;
        const SignedRelease release = SignRelease(statement, secret);
        const std::string platform = statement.Platform.toStdString();
        const std::string family = statement.Family.toStdString();
        const bool everyFamily = statement.Family == QLatin1String(AnyFamily);
        Json offer = {{"version", statement.Version}};
        offer[platform] = everyFamily ? Json(url.toStdString()) : Json{{family, url.toStdString()}};
        offer["release"][platform] =
            everyFamily ? ReleaseToJson(release) : Json{{family, ReleaseToJson(release)}};
        print(QString::fromStdString(Json{{statement.Role.toStdString(), offer}}.dump(2)));
    } catch (const std::exception& error) {
        print(QString::fromLocal8Bit(error.what()), stderr);
        return 1;
    }
    return 0;
}

// Reads a JSON object from a file; nothing (said on stderr) when it cannot be read or is none.
std::optional<Json> readObject(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        print(QStringLiteral("cannot read ") + path + QStringLiteral(": ") + file.errorString(), stderr);
        return std::nullopt;
    }
    try {
        return ParseManifest(file.readAll());
    } catch (const std::exception&) {
        print(path + QStringLiteral(" is not a JSON object"), stderr);
        return std::nullopt;
    }
}

// The release record an entry holds for platform and family ("any": the record for every
// family); null when there is none.
Json recordIn(const Json& entry, const std::string& platform, const std::string& family) {
    if (!entry.is_object() || !entry.contains("release") || !entry["release"].is_object() ||
        !entry["release"].contains(platform))
        return nullptr;
    const Json& member = entry["release"][platform];
    if (family == AnyFamily)
        return member.is_object() && member.contains("signature") ? member : Json(nullptr);
    return member.is_object() && member.contains(family) ? member[family] : Json(nullptr);
}

int release(const QStringList& arguments) {
    std::map<QString, QString> options;
    QStringList rest;
    if (!readOptions(arguments,
                     {QStringLiteral("key"), QStringLiteral("app"), QStringLiteral("manifest-url"),
                      QStringLiteral("public-key"), QStringLiteral("platform"), QStringLiteral("family"),
                      QStringLiteral("name"), QStringLiteral("manifest"), QStringLiteral("expires")},
                     options, rest) ||
        rest.size() != 2)
        return usage();
    for (const char* needed : {"key", "app", "manifest-url"})
        if (!options.count(QString::fromLatin1(needed)))
            return usage();
    const QString childFolder = rest[0], outFolder = rest[1];
    const QString keyFile = options["key"];
    const QString platform =
        options.count(QStringLiteral("platform")) ? options["platform"] : Platform::PlatformKey();
    const QString family =
        options.count(QStringLiteral("family")) ? options["family"] : QString::fromLatin1(AnyFamily);
    const QString name = options.count(QStringLiteral("name")) ? options["name"] : QStringLiteral("child");
    const QUrl manifestUrl(options["manifest-url"]);
    static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    if (!plainName.match(name).hasMatch()) {
        print(QStringLiteral("--name is a file name of letters, digits, \".\", \"_\" and \"-\""), stderr);
        return 1;
    }
    if (family != QLatin1String(AnyFamily) && !Families.contains(family)) {
        print(QStringLiteral("--family is any, x86 or arm"), stderr);
        return 1;
    }
    if ((manifestUrl.scheme() != QLatin1String("https") && manifestUrl.scheme() != QLatin1String("http")) ||
        AddressFileName(manifestUrl.toString()).isEmpty()) {
        print(QStringLiteral("--manifest-url is not the https:// or http:// address of a manifest file, such "
                             "as https://updates.example.org/my-app/version.json"),
              stderr);
        return 1;
    }
    const auto expires = chosenExpiry(options);
    if (!expires)
        return 1;

    // The key: installed copies trust the public half they were built with and no other.
    if (!QFileInfo::exists(keyFile)) {
        print(QStringLiteral("there is no signing key at %1. Releases are signed with the secret key whose "
                             "public half the application was built with: put your copy of it there. An "
                             "application whose installed copies have no key yet can have a new one: "
                             "tessavinbundle-sign keygen %1 prints its public half for the application's "
                             "update key.")
                  .arg(keyFile),
              stderr);
        return 1;
    }
    QByteArray secret;
    if (!readSecretKey(keyFile, secret))
        return 1;
    if (options.count(QStringLiteral("public-key"))) {
        QByteArray trusted;
        if (!DecodePublicKey(options["public-key"], trusted)) {
            print(QStringLiteral("--public-key is not the Base64 of an Ed25519 public key"), stderr);
            return 1;
        }
        if (secret.mid(32) != trusted) {
            print(QStringLiteral("%1 is not the key the application trusts: its public half is %2, the "
                                 "application's update key %3")
                      .arg(keyFile, QString::fromLatin1(secret.mid(32).toBase64()), options["public-key"]),
                  stderr);
            return 1;
        }
    }

    // The version the child says it is.
    const QString configFile = QDir(childFolder).filePath(QStringLiteral("application.json"));
    const auto config = readObject(configFile);
    if (!config)
        return 1;
    if (!config->contains("version") || !(*config)["version"].is_number_integer() ||
        JsonToInteger((*config)["version"]) < 1) {
        print(configFile + QStringLiteral(": its \"version\" is not a whole number above 0"), stderr);
        return 1;
    }
    const qint64 version = JsonToInteger((*config)["version"]);

    // The manifest released so far, when there is one: the version must rise above its child's.
    const QString manifestFile = options.count(QStringLiteral("manifest"))
                                     ? options["manifest"]
                                     : QDir(outFolder).filePath(AddressFileName(manifestUrl.toString()));
    Json manifest = Json::object();
    if (QFileInfo::exists(manifestFile)) {
        const auto read = readObject(manifestFile);
        if (!read)
            return 1;
        manifest = *read;
    }
    if (!manifest.empty() && !manifest.contains("child") && !manifest.contains("parent")) {
        print(manifestFile +
                  QStringLiteral(" has one entry for both the child and the host; give it \"child\" "
                                 "and \"parent\" entries before a release adds the child's"),
              stderr);
        return 1;
    }
    const Json previous = manifest.contains("child") ? manifest["child"] : Json(nullptr);
    if (!previous.is_null() && !previous.is_object()) {
        print(manifestFile + QStringLiteral(": its \"child\" is not an object"), stderr);
        return 1;
    }
    const bool released = previous.is_object() && previous.contains("version");
    const qint64 releasedVersion = released ? JsonToInteger(previous["version"]) : 0;
    if (released && version < releasedVersion) {
        print(QStringLiteral(
                  "the child's version %1 (%2) is below the version %3 that %4 offers already: raise "
                  "\"version\" in application.json to %5")
                  .arg(version)
                  .arg(configFile)
                  .arg(releasedVersion)
                  .arg(manifestFile)
                  .arg(releasedVersion + 1),
              stderr);
        return 1;
    }

    if (!QDir().mkpath(outFolder)) {
        print(QStringLiteral("cannot make ") + outFolder, stderr);
        return 1;
    }
    const QString archiveName = QStringLiteral("%1-%2.zip").arg(name).arg(version);
    const QString archive = QDir(outFolder).filePath(archiveName);
    const QString staged = archive + QStringLiteral(".new");
    const std::string platformKey = platform.toStdString(), familyKey = family.toStdString();
    try {
        WriteChildArchive(childFolder, staged);
        const FileDigest digest = DigestFile(staged);
        const bool sameVersion = released && version == releasedVersion;
        if (sameVersion) {
            // The released version again: only its very bytes may be signed anew.
            const Json record = recordIn(previous, platformKey, familyKey);
            bool sameBytes = false;
            if (!record.is_null()) {
                try {
                    const SignedRelease before = ReleaseFromJson(record);
                    sameBytes =
                        before.Statement.Sha256 == digest.Sha256 && before.Statement.Size == digest.Size;
                } catch (const std::exception&) {
                }
            }
            if (!sameBytes && !record.is_null()) {
                QFile::remove(staged);
                print(
                    QStringLiteral("the child differs from the version %1 that %2 offers, but its version is "
                                   "still %1: raise \"version\" in %3 to %4 (installed copies take only a "
                                   "higher version)")
                        .arg(version)
                        .arg(manifestFile, configFile)
                        .arg(version + 1),
                    stderr);
                return 1;
            }
        }

        ReleaseStatement statement;
        statement.Role = QStringLiteral("child");
        statement.Platform = platform;
        statement.Family = family;
        statement.Version = version;
        statement.Size = digest.Size;
        statement.Sha256 = digest.Sha256;
        statement.File = archiveName;
        statement.App = options["app"];
        statement.Expires = *expires;
        const Json record = ReleaseToJson(SignRelease(statement, secret));
        const std::string address = manifestUrl.resolved(QUrl(archiveName)).toString().toStdString();

        // The same version keeps the offers of other platforms and families; a new one replaces
        // them, as their statements name the older version.
        Json child = sameVersion ? previous : Json::object();
        child["version"] = version;
        // The address first, then the record: the order docs/updates.md shows.
        if (family == QLatin1String(AnyFamily)) {
            child[platformKey] = address;
            if (!child.contains("release") || !child["release"].is_object())
                child["release"] = Json::object();
            child["release"][platformKey] = record;
        } else {
            if (!child.contains(platformKey) || !child[platformKey].is_object())
                child[platformKey] = Json::object();
            if (!child.contains("release") || !child["release"].is_object())
                child["release"] = Json::object();
            if (!child["release"].contains(platformKey) || !child["release"][platformKey].is_object() ||
                child["release"][platformKey].contains("signature"))
                child["release"][platformKey] = Json::object();
            child[platformKey][familyKey] = address;
            child["release"][platformKey][familyKey] = record;
        }
        if (released && !sameVersion)
            for (const auto& [member, value] : previous.items())
                if (member != "version" && member != "release" && member != "signature" &&
                    member != platformKey)
                    print(QStringLiteral(
                              "note: the offer for %1 was of version %2 and is left out; release the "
                              "child for it again")
                              .arg(QString::fromStdString(member))
                              .arg(releasedVersion),
                          stderr);
        manifest["child"] = child;

        // The archive first, then the manifest that names it.
        std::error_code error;
        std::filesystem::rename(QFile::encodeName(staged).toStdString(),
                                QFile::encodeName(archive).toStdString(), error);
        if (error)
            throw std::runtime_error("cannot rename " + staged.toStdString() + ": " + error.message());
        QSaveFile out(manifestFile);
        const QByteArray text = QByteArray::fromStdString(manifest.dump(2) + "\n");
        if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit())
            throw std::runtime_error("cannot write " + manifestFile.toStdString() + ": " +
                                     out.errorString().toStdString());
        print(QStringLiteral("%1: the child version %2 for %3 (%4), %5 bytes, signed for %6 until %7")
                  .arg(archive)
                  .arg(version)
                  .arg(platform, family)
                  .arg(digest.Size)
                  .arg(statement.App, ExpiryText(statement.Expires)));
        print(QStringLiteral("%1: offers it at %2; upload the archive first, then the manifest")
                  .arg(manifestFile, QString::fromStdString(address)));
    } catch (const std::exception& error) {
        QFile::remove(staged);
        print(QString::fromLocal8Bit(error.what()), stderr);
        return 1;
    }
    return 0;
}

// One offer a host could act on: a role's entry for one platform and family.
struct Offer {
    QString Where;
    // Nothing for the top level, which serves both roles: its record says which one it is for.
    std::optional<UpdateRole> Role;
    QString Platform, Family;
};

std::vector<Offer> offersOf(const Json& manifest) {
    std::vector<Offer> offers;
    const auto collect = [&](const QString& entryName, const Json& entry, std::optional<UpdateRole> role) {
        if (!entry.is_object())
            return;
        for (const auto& [platform, member] : entry.items()) {
            if (platform == "version" || platform == "signature" || platform == "release")
                continue;
            const QString where = entryName + QLatin1Char('.') + QString::fromStdString(platform);
            if (member.is_string())
                for (const QString& family : Families)
                    offers.push_back(
                        {where + QLatin1Char('.') + family, role, QString::fromStdString(platform), family});
            else if (member.is_object())
                for (const auto& [family, address] : member.items())
                    if (address.is_string())
                        offers.push_back({where + QLatin1Char('.') + QString::fromStdString(family), role,
                                          QString::fromStdString(platform), QString::fromStdString(family)});
        }
    };
    bool separate = false;
    for (const auto& [key, role] :
         {std::pair{"child", UpdateRole::Child}, std::pair{"parent", UpdateRole::Parent}})
        if (manifest.contains(key)) {
            collect(QString::fromLatin1(key), manifest[key], role);
            separate = true;
        }
    if (!separate)
        collect(QStringLiteral("manifest"), manifest, std::nullopt);
    return offers;
}

int verify(const QString& manifestFile, const QString& publicKey, const QString& payloadFolder,
           const QString& app) {
    QFile file(manifestFile);
    if (!file.open(QIODevice::ReadOnly)) {
        print(QStringLiteral("cannot read ") + manifestFile, stderr);
        return 1;
    }
    Json manifest;
    try {
        manifest = ParseManifest(file.readAll());
    } catch (const std::exception& error) {
        print(manifestFile + QStringLiteral(": ") + QString::fromLocal8Bit(error.what()), stderr);
        return 1;
    }
    QByteArray key;
    if (!DecodePublicKey(publicKey, key)) {
        print(QStringLiteral("the public key is not a Base64 Ed25519 key"), stderr);
        return 1;
    }
    QTemporaryDir downloads;
    // An address shared by several families is read once.
    std::map<QString, std::optional<FileDigest>> digests;
    const auto digestOf = [&](const QString& address, quint64 bound,
                              QString& failure) -> std::optional<FileDigest> {
        if (const auto known = digests.find(address); known != digests.end())
            return known->second;
        std::optional<FileDigest> digest;
        if (!payloadFolder.isEmpty()) {
            try {
                digest = DigestFile(QDir(payloadFolder).filePath(AddressFileName(address)));
            } catch (const std::exception& error) {
                failure = QString::fromLocal8Bit(error.what());
            }
        } else {
            Updater::Options options;
            options.MaxBytes = bound;
            options.HashSha256 = true;
            Updater worker(address, downloads.filePath(QString::number(digests.size())), options);
            if (worker.RunToEnd({}, {}))
                digest = FileDigest{worker.Sha256(), worker.Received()};
            else
                failure = QStringLiteral("download failed: ") + worker.Failure();
        }
        digests[address] = digest;
        return digest;
    };

    int failures = 0;
    const std::vector<Offer> offers = offersOf(manifest);
    for (const Offer& offer : offers) {
        const UpdateEntry entry =
            ManifestEntry(manifest, offer.Role.value_or(UpdateRole::Child), offer.Platform, offer.Family);
        const auto refuse = [&](const QString& why) {
            print(offer.Where + QStringLiteral(": ") + why + QStringLiteral(" (") + entry.Address +
                  QLatin1Char(')'));
            ++failures;
        };
        if (entry.Release.is_null()) {
            refuse(entry.Signature.trimmed().isEmpty()
                       ? QStringLiteral("no release statement")
                       : QStringLiteral("signature is of the payload alone, not a release statement; sign "
                                        "with tessavinbundle-sign entry"));
            continue;
        }
        SignedRelease release;
        try {
            release = ReleaseFromJson(entry.Release);
        } catch (const std::exception& error) {
            refuse(QStringLiteral("the release statement is malformed: ") + QString::fromUtf8(error.what()));
            continue;
        }
        const QString role = offer.Role ? (*offer.Role == UpdateRole::Child ? QStringLiteral("child")
                                                                            : QStringLiteral("parent"))
                                        : release.Statement.Role;
        // Without --app, whichever application the statement names.
        const ReleaseOffer wanted{role,
                                  offer.Platform,
                                  offer.Family,
                                  entry.Version,
                                  AddressFileName(entry.Address),
                                  app.isEmpty() ? release.Statement.App : app};
        if (const auto why = ReleaseRefusal(release, wanted, publicKey, {})) {
            refuse(*why);
            continue;
        }
        QString failure;
        const auto digest = digestOf(entry.Address, release.Statement.Size, failure);
        if (!digest) {
            refuse(failure.isEmpty() ? QStringLiteral("the payload could not be read") : failure);
            continue;
        }
        if (const auto why = PayloadRefusal(release.Statement, digest->Size, digest->Sha256)) {
            refuse(*why);
            continue;
        }
        print(QStringLiteral("%1: version %2, %3 bytes, signed (%4) for %5 until %6")
                  .arg(offer.Where)
                  .arg(entry.Version)
                  .arg(digest->Size)
                  .arg(entry.Address, release.Statement.App, ExpiryText(release.Statement.Expires)));
    }
    if (offers.empty()) {
        print(QStringLiteral("the manifest offers no download"), stderr);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.size() == 2 && arguments[0] == QLatin1String("keygen"))
        return keygen(arguments[1]);
    if (!arguments.isEmpty() && arguments[0] == QLatin1String("entry"))
        return entry(arguments.mid(1));
    if (!arguments.isEmpty() && arguments[0] == QLatin1String("release"))
        return release(arguments.mid(1));
    if (!arguments.isEmpty() && arguments[0] == QLatin1String("verify")) {
        std::map<QString, QString> options;
        QStringList rest;
        if (!readOptions(arguments.mid(1), {QStringLiteral("app")}, options, rest) || rest.size() < 2 ||
            rest.size() > 3)
            return usage();
        return verify(rest[0], rest[1], rest.value(2), options[QStringLiteral("app")]);
    }
    if (arguments.size() == 3 && arguments[0] == QLatin1String("sign"))
        return sign(arguments[1], arguments[2]);
    return usage();
}
