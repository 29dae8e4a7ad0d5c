/*
 * Checks an update key and lets an environment variable replace the key the build declared.
 */
#include "update/update_key.h"

#include <QtGlobal>

#include "core/log.h"
#include "update/signature.h"

namespace TessavinBundle {

std::optional<QString> UpdateKeyRefusal(const std::optional<QString>& key) {
    if (!key)
        return std::nullopt;
    // A key of only whitespace counts as empty and is refused, as is an empty string.
    if (key->trimmed().isEmpty())
        return QStringLiteral("the update key is empty (a build without a key leaves it unset)");
    QByteArray bytes;
    if (!DecodePublicKey(*key, bytes))
        return QStringLiteral("the update key is not the Base64 of an Ed25519 public key");
    return std::nullopt;
}

std::optional<QString> UpdateKeyWithOverride(const std::optional<QString>& declared, const char* variable) {
    // When the variable is set, even to an empty string, its text replaces the declared key. An
    // unusable value is warned about but still returned, so checks downstream refuse every update.
    if (!qEnvironmentVariableIsSet(variable))
        return declared;
    const QString key = qEnvironmentVariable(variable);
    if (const auto why = UpdateKeyRefusal(key))
        qCWarning(logUpdate).noquote()
            << QStringLiteral("%1 is set, but %2: every update is refused (unset it "
                              "to use the application's own key)")
                   .arg(QLatin1String(variable), *why);
    return key;
}

} // namespace TessavinBundle
