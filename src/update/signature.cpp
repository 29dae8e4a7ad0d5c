/*
 * Signs and verifies Ed25519 messages through libsodium, hashes with SHA-256 through OpenSSL, and
 * decodes the Base64 used for keys and signatures. Each libsodium entry point calls ensureSodium
 * first, so callers need no setup step. SignFile and DigestFile both stream the file through
 * readFile in fixed pieces. SignFile uses libsodium's multi-part API, which makes the prehashed
 * Ed25519 variant; that is a different signature from the one crypto_sign_detached makes over the
 * same bytes.
 */
#include "update/signature.h"

#include <stdexcept>

#include <QFile>

#include <openssl/evp.h>
#include <sodium.h>

#include "core/errors.h"

namespace TessavinBundle {

namespace {
// Memory per read stays at one buffer of 262144 bytes, whatever the file's size.
constexpr qint64 ReadPiece = 256 * 1024;

// sodium_init returns 1 when already initialised and -1 on failure, so only a negative result
// throws.
void ensureSodium() {
    // Safe to call from any thread and more than once.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

const unsigned char* bytesOf(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

// Hands the whole file to piece; false when it cannot be read.
template <typename Piece> bool readFile(const QString& path, Piece piece) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // One buffer is reused for every read, so piece must consume the bytes before the next read
    // overwrites them.
    QByteArray buffer(ReadPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        // QFile::read gives -1 on error and 0 at the end; short reads are passed on as they are.
        if (count < 0)
            return false;
        if (count == 0)
            return true;
        piece(buffer.constData(), count);
    }
}
} // namespace

// The keys come from libsodium's random source: 32 bytes public and 64 bytes secret. No failure is
// reported.
SigningKeys GenerateSigningKeys() {
    ensureSodium();
    SigningKeys keys;
    keys.PublicKey.resize(crypto_sign_PUBLICKEYBYTES);
    keys.SecretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(keys.PublicKey.data()),
                        reinterpret_cast<unsigned char*>(keys.SecretKey.data()));
    return keys;
}

QByteArray SignMessage(const QByteArray& message, const QByteArray& secretKey) {
    ensureSodium();
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
        throw std::invalid_argument("a secret key has 64 bytes");
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, bytesOf(message),
                         static_cast<unsigned long long>(message.size()), bytesOf(secretKey));
    return signature;
}

bool VerifyMessage(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
    ensureSodium();
    // Wrong sizes return false rather than throwing, so a malformed signature or key is simply a
    // failed check.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(bytesOf(signature), bytesOf(message),
                                       static_cast<unsigned long long>(message.size()),
                                       bytesOf(publicKey)) == 0;
}

QByteArray SignFile(const QString& path, const QByteArray& secretKey) {
    ensureSodium();
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES)
        throw std::invalid_argument("a secret key has 64 bytes");
    crypto_sign_state state;
    crypto_sign_init(&state);
    if (!readFile(path, [&](const char* bytes, qint64 count) {
            crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(bytes),
                               static_cast<unsigned long long>(count));
        }))
        throw IOError(EIO, QStringLiteral("Cannot read ") + path);
    QByteArray signature(crypto_sign_BYTES, Qt::Uninitialized);
    crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             bytesOf(secretKey));
    return signature;
}

// Holds the OpenSSL context behind Sha256Hash. The deleter frees it with EVP_MD_CTX_free.
struct Sha256Hash::State {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context{EVP_MD_CTX_new()};
};

// EVP_MD_CTX_new may return null. That case and a failed init both throw, so a constructed hash is
// ready for Add.
Sha256Hash::Sha256Hash() : mState(std::make_unique<State>()) {
    if (!mState->context || EVP_DigestInit_ex(mState->context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 could not be initialised");
}

// Defined here, where State is complete, as the unique_ptr's deleter requires.
Sha256Hash::~Sha256Hash() = default;

void Sha256Hash::Add(const char* bytes, qsizetype count) {
    if (EVP_DigestUpdate(mState->context.get(), bytes, size_t(count)) != 1)
        throw std::runtime_error("SHA-256 failed");
}

QByteArray Sha256Hash::Result() {
    // Sized for any digest and then shrunk to the length written, which is 32 for SHA-256.
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(mState->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) !=
        1)
        throw std::runtime_error("SHA-256 failed");
    digest.resize(qsizetype(length));
    return digest;
}

// Size is the sum of the pieces read, so an empty file gives 0 bytes and the SHA-256 of no input.
FileDigest DigestFile(const QString& path) {
    Sha256Hash hash;
    FileDigest digest;
    if (!readFile(path, [&](const char* bytes, qint64 count) {
            hash.Add(bytes, count);
            digest.Size += quint64(count);
        }))
        throw IOError(EIO, QStringLiteral("Cannot read ") + path);
    digest.Sha256 = hash.Result();
    return digest;
}

// bytes is assigned only on success and is left as it was on failure.
bool DecodeBase64(const QString& text, QByteArray& bytes) {
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    // toLatin1 turns characters beyond Latin-1 into "?", which the strict decoder refuses.
    if (!decoded)
        return false;
    bytes = *decoded;
    return true;
}

bool DecodePublicKey(const QString& text, QByteArray& key) {
    return DecodeBase64(text, key) && key.size() == crypto_sign_PUBLICKEYBYTES;
}

} // namespace TessavinBundle
