/*
 * Checks the signing primitives that the update steps build on. It covers message signing and
 * verification with freshly generated key pairs, and SHA-256 hashing, both streamed in pieces and
 * over a file on disk. It also checks that the file signature stays a libsodium multi-part Ed25519
 * signature, and that decoding a Base64 public key accepts only 32 bytes. Each test makes its own
 * keys and data, needing at most a temporary folder.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "support/temp_environment.h"
#include "update/signature.h"

using namespace TessavinBundle;
using TessavinBundle::Testing::TempEnvironment;

namespace {

// A good signature is accepted once, then every variant that differs in one respect must be
// refused.
TEST(MessageSignature, AcceptsOnlyTheKeysSignatureOfTheseBytes) {
    const SigningKeys keys = GenerateSigningKeys();
    const SigningKeys stranger = GenerateSigningKeys();
    const QByteArray message = "role: child\nversion: 3\n";
    // Signed with the first pair's secret key; the second pair exists only to supply a wrong
    // signature and a wrong public key.
    const QByteArray signature = SignMessage(message, keys.SecretKey);
    EXPECT_TRUE(VerifyMessage(message, signature, keys.PublicKey));

    QByteArray changed = message;
    // Overwrites one byte in place, so the message keeps its length and only its content differs
    // from what was signed.
    changed[15] = '4';
    struct Case {
        const char* what;
        QByteArray message, signature, key;
    };
    // Each case keeps two of the three inputs from the good triple and spoils the third, so a
    // refusal can be blamed on that one input.
    const std::vector<Case> refused = {
        {"one changed byte", changed, signature, keys.PublicKey},
        {"another key's signature", message, SignMessage(message, stranger.SecretKey), keys.PublicKey},
        {"checked with another key", message, signature, stranger.PublicKey},
        {"a short signature", message, signature.left(63), keys.PublicKey},
        {"a short key", message, signature, keys.PublicKey.left(31)},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(VerifyMessage(c.message, c.signature, c.key)) << c.what;
    // Passing the 32-byte public key where the secret key belongs must throw instead of producing
    // a signature.
    EXPECT_THROW(SignMessage(message, keys.PublicKey), std::invalid_argument);
}

TEST(Sha256, StreamedInPiecesIsTheDigestOfTheWhole) {
    // A fixed expected digest of the three bytes "abc" anchors the hash before the larger
    // comparisons.
    Sha256Hash known;
    known.Add("abc", 3);
    EXPECT_EQ(known.Result().toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TempEnvironment env;
    // Several read pieces long, so the file is hashed across pieces.
    QByteArray bytes(600 * 1024 + 7, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 31);
    const QString path = env.WriteFile(QStringLiteral("payload.zip"), bytes);
    Sha256Hash pieces;
    for (qsizetype at = 0; at < bytes.size(); at += 1000)
        pieces.Add(bytes.constData() + at, std::min<qsizetype>(1000, bytes.size() - at));
    QByteArray whole(32, Qt::Uninitialized);
    // libsodium's one-shot hash over the whole buffer is the reference that both the streamed hash
    // and the file digest must equal.
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(whole.data()),
                       reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
    EXPECT_EQ(pieces.Result(), whole);
    const FileDigest digest = DigestFile(path);
    EXPECT_EQ(digest.Sha256, whole);
    EXPECT_EQ(digest.Size, quint64(bytes.size()));
    // Digesting a file that does not exist throws instead of returning an empty digest.
    EXPECT_THROW(DigestFile(env.Path(QStringLiteral("gone.zip"))), std::runtime_error);
}

TEST(PayloadSignature, TheOlderFormIsStillAnEd25519phSignatureOfTheFile) {
    // The signing tool's "sign" keeps making what it made before, for makers' scripts.
    TempEnvironment env;
    const QByteArray bytes(600 * 1024, 'p');
    const QString payload = env.WriteFile(QStringLiteral("payload.zip"), bytes);
    const SigningKeys keys = GenerateSigningKeys();
    // SignFile signs the file's bytes, and the check below repeats them through libsodium's init,
    // update and final calls, so the signature must be of the prehashed form.
    const QByteArray signature = SignFile(payload, keys.SecretKey);
    crypto_sign_state state;
    crypto_sign_init(&state);
    crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
    EXPECT_EQ(crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char*>(signature.constData()),
                                       reinterpret_cast<const unsigned char*>(keys.PublicKey.constData())),
              0);
}

TEST(PublicKey, IsTheBase64OfThirtyTwoBytes) {
    QByteArray key;
    // A freshly generated key, Base64-encoded, round-trips to its 32 raw bytes.
    EXPECT_TRUE(DecodePublicKey(QString::fromLatin1(GenerateSigningKeys().PublicKey.toBase64()), key));
    EXPECT_EQ(key.size(), 32);
    // Valid Base64 but far shorter than 32 bytes, so it is refused like text that is not Base64 at
    // all and like an empty string.
    EXPECT_FALSE(DecodePublicKey(QStringLiteral("AAAA"), key));
    EXPECT_FALSE(DecodePublicKey(QStringLiteral("@@not base64@@"), key));
    EXPECT_FALSE(DecodePublicKey(QString(), key));
}

} // namespace
