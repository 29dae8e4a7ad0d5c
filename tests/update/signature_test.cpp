#include <gtest/gtest.h>

#include "support/temp_environment.h"
#include "update/signature.h"

using namespace TessavinBundle;
using TessavinBundle::Testing::TempEnvironment;

namespace {

TEST(PayloadSignature, AcceptsOnlyTheProjectKeysSignatureOfThisPayload) {
    TempEnvironment env;
    // Several read pieces long, so the streamed hash is exercised beyond one piece.
    const QString payload = env.WriteFile(QStringLiteral("payload.zip"), QByteArray(600 * 1024, 'p'));
    const QString other = env.WriteFile(QStringLiteral("other.zip"), QByteArray(600 * 1024, 'q'));
    const SigningKeys keys = GenerateSigningKeys();
    const SigningKeys stranger = GenerateSigningKeys();
    const QString key = QString::fromLatin1(keys.PublicKey.toBase64());
    const QString signature = QString::fromLatin1(SignFile(payload, keys.SecretKey).toBase64());

    struct Case {
        const char* what;
        QString file, signature, key;
        SignatureCheck expected;
    };
    const std::vector<Case> cases = {
        {"valid", payload, signature, key, SignatureCheck::Valid},
        {"missing", payload, QString(), key, SignatureCheck::Missing},
        {"blank", payload, QStringLiteral("  "), key, SignatureCheck::Missing},
        {"not Base64", payload, QStringLiteral("@@not base64@@"), key, SignatureCheck::NotBase64},
        {"another payload", other, signature, key, SignatureCheck::Mismatch},
        {"another key", payload, QString::fromLatin1(SignFile(payload, stranger.SecretKey).toBase64()), key,
         SignatureCheck::Mismatch},
        {"checked with another key", payload, signature, QString::fromLatin1(stranger.PublicKey.toBase64()),
         SignatureCheck::Mismatch},
        {"too short", payload, QStringLiteral("AAAA"), key, SignatureCheck::Mismatch},
        {"bad project key", payload, signature, QStringLiteral("AAAA"), SignatureCheck::BadKey},
        {"unreadable", env.Path(QStringLiteral("gone.zip")), signature, key, SignatureCheck::Unreadable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VerifyFileSignature(c.file, c.signature, c.key), c.expected) << c.what;

    // One changed byte is a different payload.
    QByteArray changed(600 * 1024, 'p');
    changed[300000] = 'P';
    env.WriteFile(QStringLiteral("payload.zip"), changed);
    EXPECT_EQ(VerifyFileSignature(payload, signature, key), SignatureCheck::Mismatch);
}

} // namespace
