// The Keychain's generic passwords: the service is the application's identifier, the account the
// secret's name. Not built or tested on Linux; the same behaviour as the Secret Service's side is
// meant (no fallback, a locked keychain refused with a reason).
#include "platform/secret_store.h"

#include <memory>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace TessavinBundle::Platform {

namespace {

// Releases any Core Foundation object; CFRelease must not be given null, hence the check.
struct Release {
    void operator()(CFTypeRef object) const {
        if (object)
            CFRelease(object);
    }
};
using CFRef = std::unique_ptr<const void, Release>;

// The Keychain calls take no cancellation, so a Cancel is noticed only before a call starts, never
// during one.
void checkCancelled(const SecretCall& call) {
    if (call.Cancelled())
        throw SecretError(QStringLiteral("The Keychain was left before it answered."));
}

// Always throws. The three statuses meaning the user could not or would not unlock are reported as
// a locked keychain, and every other status as a failure. The reason is the system's own message,
// or the bare status number when there is none.
[[noreturn]] void fail(OSStatus status, const QString& undone) {
    const CFRef text(SecCopyErrorMessageString(status, nullptr));
    const QString reason =
        text ? QString::fromCFString(static_cast<CFStringRef>(text.get())) : QString::number(status);
    if (status == errSecInteractionNotAllowed || status == errSecAuthFailed || status == errSecUserCanceled)
        throw SecretError(
            QStringLiteral("The Keychain is locked and was not unlocked, so %1. Unlock it (in Keychain "
                           "Access, or by logging in again) and try again (%2).")
                .arg(undone, reason));
    throw SecretError(QStringLiteral("The Keychain failed, so %1: %2").arg(undone, reason));
}

// The query that finds key's item.
CFRef query(const SecretKey& key) {
    // The dictionary's CFType callbacks retain the values, so service and account can be released
    // when this returns.
    CFMutableDictionaryRef made = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    const CFRef service(key.Application.toCFString());
    const CFRef account(key.Name.toCFString());
    CFDictionarySetValue(made, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(made, kSecAttrService, service.get());
    CFDictionarySetValue(made, kSecAttrAccount, account.get());
    return CFRef(made);
}

// Only for dictionaries made mutable by query or CFDictionaryCreateMutable, whose mutability
// CFRef's const pointer hides.
CFMutableDictionaryRef editable(const CFRef& dictionary) {
    return const_cast<CFMutableDictionaryRef>(static_cast<CFDictionaryRef>(dictionary.get()));
}

} // namespace

SecretCall::SecretCall() = default;

SecretCall::~SecretCall() = default;

void SecretCall::Cancel() {
    mCancelled = true;
}

SecretStoreState SecretStoreStatus(const SecretCall& call) {
    checkCancelled(call);
    // The Keychain has no newer call that tells whether the default keychain is locked.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    SecKeychainRef keychain = nullptr;
    OSStatus status = SecKeychainCopyDefault(&keychain);
    if (status != errSecSuccess)
        fail(status, QStringLiteral("no default keychain was found"));
    // The copied default keychain is released when held goes, also when the status call throws.
    const CFRef held(keychain);
    SecKeychainStatus state = 0;
    status = SecKeychainGetStatus(keychain, &state);
    if (status != errSecSuccess)
        fail(status, QStringLiteral("its state cannot be read"));
#pragma clang diagnostic pop
    // Locked means the unlocked bit is clear; the keyring is reported as login without asking the
    // keychain for its name.
    return {QStringLiteral("Keychain"), QStringLiteral("login"), !(state & kSecUnlockStateStatus)};
}

void StoreSecret(const SecretKey& key, const QByteArray& value, const SecretCall& call) {
    checkCancelled(call);
    const CFRef found = query(key);
    const CFRef data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.constData()), value.size()));
    const CFRef change(CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(editable(change), kSecValueData, data.get());
    // Updating first rewrites only the data of an existing item; only errSecItemNotFound leads to
    // adding one, and any other failure throws.
    OSStatus status =
        SecItemUpdate(static_cast<CFDictionaryRef>(found.get()), static_cast<CFDictionaryRef>(change.get()));
    if (status == errSecItemNotFound) {
        // The add reuses the search dictionary, completed with the label and data, so the new item
        // has the same class, service and account the update looked for.
        const CFRef label(QStringLiteral("%1: %2").arg(key.ApplicationName, key.Name).toCFString());
        CFDictionarySetValue(editable(found), kSecAttrLabel, label.get());
        CFDictionarySetValue(editable(found), kSecValueData, data.get());
        status = SecItemAdd(static_cast<CFDictionaryRef>(found.get()), nullptr);
    }
    if (status != errSecSuccess)
        fail(status, QStringLiteral("the secret was not stored"));
}

std::optional<QByteArray> ReadSecret(const SecretKey& key, const SecretCall& call) {
    checkCancelled(call);
    const CFRef found = query(key);
    // Asks for the data of at most one item, returned as a CFData the caller owns.
    CFDictionarySetValue(editable(found), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(editable(found), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef data = nullptr;
    const OSStatus status = SecItemCopyMatching(static_cast<CFDictionaryRef>(found.get()), &data);
    if (status == errSecItemNotFound)
        return std::nullopt;
    if (status != errSecSuccess)
        fail(status, QStringLiteral("the secret cannot be read"));
    // held releases the CFData after its bytes are copied into the QByteArray.
    const CFRef held(data);
    const auto bytes = static_cast<CFDataRef>(data);
    return QByteArray(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)), CFDataGetLength(bytes));
}

bool DeleteSecret(const SecretKey& key, const SecretCall& call) {
    checkCancelled(call);
    // The temporary query lives until the end of this statement, long enough for the call.
    const OSStatus status = SecItemDelete(static_cast<CFDictionaryRef>(query(key).get()));
    if (status == errSecItemNotFound)
        return false;
    if (status != errSecSuccess)
        fail(status, QStringLiteral("the secret was not deleted"));
    return true;
}

} // namespace TessavinBundle::Platform
