// tessavinbundle-sign: the maker's side of signed updates.
//
//   tessavinbundle-sign keygen SECRET_KEY_FILE
//       Writes a new secret key (Base64, readable by its owner only) and prints the public key
//       for the project's UpdatePublicKey.
//   tessavinbundle-sign sign FILE SECRET_KEY_FILE
//       Prints the Base64 signature of FILE for the manifest's "signature" member.
//   tessavinbundle-sign verify MANIFEST PUBLIC_KEY [PAYLOAD_FOLDER]
//       Checks every address of every entry against its signature. Payloads are read from
//       PAYLOAD_FOLDER by the last segment of their address (before publishing) or downloaded.
#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include "core/json.h"
#include "update/signature.h"
#include "update/updater.h"

using namespace TessavinBundle;

namespace {

int usage() {
    std::fprintf(stderr, "usage: tessavinbundle-sign keygen SECRET_KEY_FILE\n"
                         "       tessavinbundle-sign sign FILE SECRET_KEY_FILE\n"
                         "       tessavinbundle-sign verify MANIFEST PUBLIC_KEY [PAYLOAD_FOLDER]\n");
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

int sign(const QString& payload, const QString& keyFile) {
    QFile file(keyFile);
    QByteArray secret;
    if (!file.open(QIODevice::ReadOnly) || !DecodeBase64(QString::fromLatin1(file.readAll()), secret) ||
        secret.size() != 64) {
        print(keyFile + QStringLiteral(" is not a secret key made by keygen"), stderr);
        return 1;
    }
    try {
        print(QString::fromLatin1(SignFile(payload, secret).toBase64()));
    } catch (const std::exception& error) {
        print(QString::fromLocal8Bit(error.what()), stderr);
        return 1;
    }
    return 0;
}

// Every (name, address, signature) the manifest offers: per entry, platform and family.
struct Offer {
    QString Where, Address, Signature;
};
std::vector<Offer> offersOf(const Json& manifest) {
    std::vector<Offer> offers;
    const auto collect = [&](const QString& entryName, const Json& entry) {
        if (!entry.is_object())
            return;
        const Json signatures = entry.value("signature", Json::object());
        for (const auto& [platform, member] : entry.items()) {
            if (platform == "version" || platform == "signature")
                continue;
            const Json signature = signatures.is_object() ? signatures.value(platform, Json()) : Json();
            const QString where = entryName + QLatin1Char('.') + QString::fromStdString(platform);
            if (member.is_string())
                offers.push_back({where, QString::fromStdString(member.get<std::string>()),
                                  signature.is_string() ? QString::fromStdString(signature.get<std::string>())
                                                        : QString()});
            else if (member.is_object())
                for (const auto& [family, address] : member.items()) {
                    if (!address.is_string())
                        continue;
                    const Json forFamily =
                        signature.is_object() ? signature.value(family, Json()) : signature;
                    offers.push_back({where + QLatin1Char('.') + QString::fromStdString(family),
                                      QString::fromStdString(address.get<std::string>()),
                                      forFamily.is_string()
                                          ? QString::fromStdString(forFamily.get<std::string>())
                                          : QString()});
                }
        }
    };
    bool separate = false;
    for (const char* role : {"child", "parent"})
        if (manifest.contains(role)) {
            collect(QString::fromLatin1(role), manifest[role]);
            separate = true;
        }
    if (!separate)
        collect(QStringLiteral("manifest"), manifest);
    return offers;
}

int verify(const QString& manifestFile, const QString& publicKey, const QString& payloadFolder) {
    QFile file(manifestFile);
    if (!file.open(QIODevice::ReadOnly)) {
        print(QStringLiteral("cannot read ") + manifestFile, stderr);
        return 1;
    }
    const QByteArray text = file.readAll();
    const Json manifest = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        print(manifestFile + QStringLiteral(" is not a JSON object"), stderr);
        return 1;
    }
    QTemporaryDir downloads;
    int failures = 0;
    const std::vector<Offer> offers = offersOf(manifest);
    for (const Offer& offer : offers) {
        QString payload;
        if (!payloadFolder.isEmpty()) {
            const QString path = QUrl(offer.Address).path();
            payload = QDir(payloadFolder).filePath(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
        } else {
            payload = downloads.filePath(QString::number(&offer - offers.data()));
            Updater worker(offer.Address, payload);
            if (!worker.RunToEnd({}, {})) {
                print(offer.Where + QStringLiteral(": download failed: ") + worker.Failure());
                ++failures;
                continue;
            }
        }
        const SignatureCheck check = VerifyFileSignature(payload, offer.Signature, publicKey);
        print(offer.Where + QStringLiteral(": ") + SignatureCheckText(check) + QStringLiteral(" (") +
              offer.Address + QLatin1Char(')'));
        failures += check != SignatureCheck::Valid;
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
    if (arguments.size() == 3 && arguments[0] == QLatin1String("sign"))
        return sign(arguments[1], arguments[2]);
    if ((arguments.size() == 3 || arguments.size() == 4) && arguments[0] == QLatin1String("verify"))
        return verify(arguments[1], arguments[2], arguments.value(3));
    return usage();
}
