#pragma once
// Ed25519 signatures of update payloads. A payload is signed as a stream (Ed25519ph, the
// SHA-512 of the payload signed with Ed25519), so neither signing nor checking holds the whole
// file in memory.

#include <QByteArray>
#include <QString>

namespace TessavinBundle {

enum class SignatureCheck {
    Valid,
    // The manifest offers no signature although the project has a key.
    Missing,
    NotBase64,
    // Checked and refused: another key, another payload, or a signature of the wrong size.
    Mismatch,
    // The project's own key is not a Base64 Ed25519 public key; nothing can be accepted.
    BadKey,
    // The payload could not be read.
    Unreadable,
};

// The log line for a check's outcome ("no signature for this platform", ...).
QString SignatureCheckText(SignatureCheck check);

// Checks the file at path against the Base64 signature and the Base64 public key. An empty
// signature is Missing.
SignatureCheck VerifyFileSignature(const QString& path, const QString& signatureBase64,
                                   const QString& publicKeyBase64);

struct SigningKeys {
    QByteArray PublicKey; // 32 bytes
    QByteArray SecretKey; // 64 bytes
};
SigningKeys GenerateSigningKeys();
// The signature (64 bytes) of the file at path; throws IOError when it cannot be read and
// std::invalid_argument for a secret key of the wrong size.
QByteArray SignFile(const QString& path, const QByteArray& secretKey);

// Strict Base64: nothing but the alphabet and its padding.
bool DecodeBase64(const QString& text, QByteArray& bytes);

} // namespace TessavinBundle
