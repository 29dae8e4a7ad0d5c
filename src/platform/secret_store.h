#pragma once
// The desktop's keeper of secrets: the Secret Service (org.freedesktop.secrets on the session bus)
// on Linux, the Keychain on macOS. Every call blocks its thread, since the keeper may ask the user
// to unlock it, so calls are made on a worker; SecretCall lets another thread end one under way.
// There is no fallback: where no keeper answers, a call fails with SecretError and nothing is
// written anywhere else. No value passes through a log or an error text.

#include <atomic>
#include <optional>

#include <QByteArray>
#include <QString>

#include "core/errors.h"

namespace TessavinBundle::Platform {

// One secret of one application. The application's identifier keeps its secrets apart from every
// other application's; the name picks one among its own. The application's name labels the item
// where the desktop lists it.
struct SecretKey {
    QString Application;
    QString ApplicationName;
    QString Name;
};

// What keeps new secrets, as far as can be told without asking the user anything.
struct SecretStoreState {
    // "Secret Service" or "Keychain".
    QString Store;
    // The keyring or keychain that new secrets go into, as the desktop names it.
    QString Collection;
    bool Locked = false;
};

// A keeper that is absent, locked, refusing or silent; the message says what the user can do.
class SecretError : public BundleError {
public:
    using BundleError::BundleError;
};

// One call's cancellation: Cancel(), from any thread, ends the call under way with SecretError
// at its next chance (at once where the OS's calls take a cancellation, as libsecret's do).
class SecretCall {
public:
    SecretCall();
    ~SecretCall();
    SecretCall(const SecretCall&) = delete;
    SecretCall& operator=(const SecretCall&) = delete;

    void Cancel();
    bool Cancelled() const { return mCancelled.load(); }
    // The OS's own cancellation object (a GCancellable on Linux), or null.
    void* Handle() const { return mHandle; }

private:
    void* mHandle = nullptr;
    std::atomic<bool> mCancelled{false};
};

// Throws SecretError when no keeper serves.
SecretStoreState SecretStoreStatus(const SecretCall& call);
// Stores value under key, replacing what was there. A locked keeper is asked to unlock (the
// desktop's own prompt); one that stays locked is a SecretError.
void StoreSecret(const SecretKey& key, const QByteArray& value, const SecretCall& call);
// The value under key; nullopt when there is none.
std::optional<QByteArray> ReadSecret(const SecretKey& key, const SecretCall& call);
// Whether there was a value under key to delete.
bool DeleteSecret(const SecretKey& key, const SecretCall& call);

} // namespace TessavinBundle::Platform
