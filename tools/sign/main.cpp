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
//   tessavinbundle-sign verify [--app BUNDLE_ID] MANIFEST PUBLIC_KEY [PAYLOAD_FOLDER]
//       Checks every offer of the manifest as a host with that key would: the statement's
//       signature, application (when --app names it) and expiry, that it names the offer, and the
//       payload's size and SHA-256. Payloads are read from PAYLOAD_FOLDER by the last segment of
//       their address (before publishing) or downloaded.
//   tessavinbundle-sign sign FILE SECRET_KEY_FILE
//       Prints a signature of FILE alone, the older form. A host with a key refuses it: it binds
//       no version, role or platform.
#include <cstdio>
#include <map>
#include <optional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include "core/json.h"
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
        stderr, "usage: tessavinbundle-sign keygen SECRET_KEY_FILE\n"
                "       tessavinbundle-sign entry --key SECRET_KEY_FILE --app BUNDLE_ID --role child|parent\n"
                "                                 --platform KEY --family x86|arm|any --version N --url URL\n"
                "                                 [--expires 30d|12h|2025-07-01T12:00:00Z] FILE\n"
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

    // Whole seconds: the statement carries no more.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    const QString expiresText = options.count(QStringLiteral("expires"))
                                    ? options[QStringLiteral("expires")]
                                    : QStringLiteral("%1d").arg(DefaultExpiryDays);
    const auto expires = expiryOf(expiresText, now);
    if (!expires) {
        print(QStringLiteral("--expires is neither a span such as 30d or 12h nor a time such as "
                             "2025-07-01T12:00:00Z"),
              stderr);
        return 1;
    }
    if (*expires <= now) {
        print(QStringLiteral("--expires %1 has passed already").arg(ExpiryText(*expires)), stderr);
        return 1;
    }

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
