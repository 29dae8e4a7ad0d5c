#pragma once
// The primitives of signed updates: Ed25519 keys and signatures from libsodium, and SHA-256
// from OpenSSL computed as the bytes stream past, so nothing holds a whole payload in memory.

#include <memory>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace TessavinBundle {

struct SigningKeys {
    QByteArray PublicKey; // 32 bytes
    QByteArray SecretKey; // 64 bytes
};
SigningKeys GenerateSigningKeys();

// The Ed25519 signature (64 bytes) of message; throws std::invalid_argument for a secret key of
// the wrong size.
QByteArray SignMessage(const QByteArray& message, const QByteArray& secretKey);
// True when signature is publicKey's signature of message; false for any malformed part.
bool VerifyMessage(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);

// The signature (64 bytes) of the file at path as Ed25519ph (its SHA-512 signed), as the "sign"
// command of the signing tool makes it. A keyed host no longer accepts such a signature of the
// payload alone; it stays for makers whose scripts call that command. Throws IOError when the
// file cannot be read and std::invalid_argument for a secret key of the wrong size.
QByteArray SignFile(const QString& path, const QByteArray& secretKey);

// SHA-256 fed in pieces. OpenSSL's, which uses the processor's SHA instructions: libsodium's
// portable one took 0.4 s of a 54 MiB update's download, OpenSSL's takes 0.05 s.
class Sha256Hash {
public:
    Sha256Hash();
    ~Sha256Hash();
    Sha256Hash(const Sha256Hash&) = delete;
    Sha256Hash& operator=(const Sha256Hash&) = delete;
    void Add(const char* bytes, qsizetype count);
    // The 32-byte digest of everything added; the hash is spent afterwards.
    QByteArray Result();

private:
    struct State;
    std::unique_ptr<State> mState;
};

// The SHA-256 of the file at path and its size; throws IOError when it cannot be read.
struct FileDigest {
    QByteArray Sha256;
    quint64 Size = 0;
};
FileDigest DigestFile(const QString& path);

// Strict Base64: nothing but the alphabet and its padding.
bool DecodeBase64(const QString& text, QByteArray& bytes);

// An Ed25519 public key from its Base64 text; false when it is not one.
bool DecodePublicKey(const QString& text, QByteArray& key);

} // namespace TessavinBundle
