#pragma once
// The HTTPS server's certificate and key: self-signed for 127.0.0.1 and localhost, made at
// the first secure start and kept in the child's own data folder, so that a host that pins
// the certificate sees the same one on every start.

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace TessavinBundleWeb {

class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TlsIdentity {
public:
    static constexpr const char* CertificateFile = "certificate.pem";
    static constexpr const char* KeyFile = "private_key.pem";

    // Loads the pair from folder, or makes and stores a new one when a file is missing or
    // unreadable, the certificate has expired (or will within a day), is not yet valid, does
    // not name 127.0.0.1 and localhost, or does not match the key, or when the key file can be
    // read by other users. Raises TlsError when neither works.
    static TlsIdentity LoadOrCreate(const std::filesystem::path& folder);

    X509* Certificate() const { return mCertificate.get(); }
    EVP_PKEY* PrivateKey() const { return mPrivateKey.get(); }

    struct ContextFree {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    using ContextPtr = std::unique_ptr<SSL_CTX, ContextFree>;
    // A server context that presents this identity. Raises TlsError when OpenSSL refuses it.
    ContextPtr ServerContext() const;

private:
    struct CertificateFree {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    using CertificatePtr = std::unique_ptr<X509, CertificateFree>;
    using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

    TlsIdentity(CertificatePtr certificate, KeyPtr key)
        : mCertificate(std::move(certificate)), mPrivateKey(std::move(key)) {}
    static bool isUsable(X509* certificate, EVP_PKEY* key);
    static std::unique_ptr<TlsIdentity> load(const std::filesystem::path& folder);
    static TlsIdentity create();
    void store(const std::filesystem::path& folder) const;

    CertificatePtr mCertificate;
    KeyPtr mPrivateKey;
};

} // namespace TessavinBundleWeb
