#include "update/signature.h"

#include <stdexcept>

#include <QFile>

#include <sodium.h>

#include "core/errors.h"

namespace TessavinBundle {

namespace {
constexpr qint64 ReadPiece = 256 * 1024;

void ensureSodium() {
    // Safe to call from any thread and more than once.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

// Feeds the whole file to the streaming state; false when it cannot be read.
bool hashFile(const QString& path, crypto_sign_state& state) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray buffer(ReadPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.constData()),
                           static_cast<unsigned long long>(count));
    }
}
} // namespace

QString SignatureCheckText(SignatureCheck check) {
    switch (check) {
    case SignatureCheck::Valid:
        return QStringLiteral("signature is valid");
    case SignatureCheck::Missing:
        return QStringLiteral("no signature for this platform");
    case SignatureCheck::NotBase64:
        return QStringLiteral("signature is not valid Base64");
    case SignatureCheck::Mismatch:
        return QStringLiteral("signature does not match the project's public key");
    case SignatureCheck::BadKey:
        return QStringLiteral("the project's public key is not a Base64 Ed25519 key");
    case SignatureCheck::Unreadable:
        return QStringLiteral("the downloaded file could not be read");
    }
    return {};
}

bool DecodeBase64(const QString& text, QByteArray& bytes) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters beyond Latin-1 into "?", which the strict decoder refuses.
    if (!decoded)
        return false;
    bytes = *decoded;
    return true;
}

SignatureCheck VerifyFileSignature(const QString& path, const QString& signatureBase64,
                                   const QString& publicKeyBase64) {
    ensureSodium();
    QByteArray key;
    if (!DecodeBase64(publicKeyBase64, key) || key.size() != crypto_sign_PUBLICKEYBYTES)
        return SignatureCheck::BadKey;
    if (signatureBase64.trimmed().isEmpty())
        return SignatureCheck::Missing;
    QByteArray signature;
    if (!DecodeBase64(signatureBase64, signature))
        return SignatureCheck::NotBase64;
    if (signature.size() != crypto_sign_BYTES)
        return SignatureCheck::Mismatch;

    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!hashFile(path, state))
        return SignatureCheck::Unreadable;
    const int verified =
        crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char*>(signature.constData()),
                                 reinterpret_cast<const unsigned char*>(key.constData()));
    return verified == 0 ? SignatureCheck::Valid : SignatureCheck::Mismatch;
}

SigningKeys GenerateSigningKeys() {
    ensureSodium();
    SigningKeys keys;
    keys.PublicKey.resize(crypto_sign_PUBLICKEYBYTES);
    keys.SecretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(keys.PublicKey.data()),
                        reinterpret_cast<unsigned char*>(keys.SecretKey.data()));
    return keys;
}

QByteArray SignFile(const QString& path, const QByteArray& secretKey) {
    ensureSodium();
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
        throw std::invalid_argument("a secret key has 64 bytes");
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!hashFile(path, state))
        throw IOError(EIO, QStringLiteral("Cannot read ") + path);
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(secretKey.constData()));
    return signature;
}

} // namespace TessavinBundle
