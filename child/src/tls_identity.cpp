#include "tls_identity.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace TessavinBundleWeb {

namespace fs = std::filesystem;

namespace {

constexpr long Validity = 365L * 24 * 60 * 60; // about a year
constexpr long Backdate = 60L * 60;            // tolerates a clock that is set back a little
constexpr long RenewAhead = 24L * 60 * 60;     // a certificate this close to its end is replaced

// Only the earliest queued OpenSSL error is put into the message, and the rest of the queue is
// cleared. An empty queue leaves the text "unknown error".
[[noreturn]] void raiseOpenSsl(const std::string& what) {
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw TlsError(what + ": " + text);
}

// The error number is passed in rather than read here, because callers must capture errno before
// any other call can overwrite it.
[[noreturn]] void raiseErrno(const std::string& what, int error) {
    throw TlsError(what + ": " + std::strerror(error));
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Serialises concurrent starts from the same folder, so that two children never write
// halves of different pairs.
class FolderLock {
public:
    // The open creates the lock file if it is missing. flock then blocks until no other process
    // holds the lock, and it is retried when a signal interrupts the wait.
    explicit FolderLock(const fs::path& file)
        : mFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (mFd < 0)
            raiseErrno("cannot open " + file.string(), errno);
        while (::flock(mFd, LOCK_EX) != 0) {
            if (errno != EINTR)
                raiseErrno("cannot lock " + file.string(), errno);
        }
    }
    // Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
    ~FolderLock() { ::close(mFd); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int mFd;
};

// Writes through a temporary file and a rename, so that a crash leaves the old file or the
// new one, never a torn one; the temporary file has its final mode from the start.
void writeAtomically(const fs::path& path, const std::string& content, mode_t mode) {
    // mkstemp replaces the six X characters and creates the file with owner-only access. It sits
    // in the same folder as path, so the rename below stays within one file system.
    std::string temporary = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        raiseErrno("cannot create a file in " + path.parent_path().string(), errno);
    // errno is saved first, since close and unlink may change it before the message is built.
    const auto fail = [&](const std::string& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        raiseErrno(what + " " + path.string(), error);
    };
    if (::fchmod(fd, mode) != 0)
        fail("cannot set the mode of");
    // This loop resumes partial writes and retries EINTR. A write that returns zero counts as a
    // failure, since retrying it could loop forever.
    for (size_t written = 0; written < content.size();) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write");
        written += size_t(n);
    }
    // The data is flushed to disk before the rename, so the new name never points at content that
    // a crash could still lose.
    if (::fsync(fd) != 0)
        fail("cannot write");
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        raiseErrno("cannot replace " + path.string(), error);
    }
}

// The PEM text is built in a memory BIO and copied into a string. The copy is needed because the
// pointer from BIO_get_mem_data belongs to the BIO, which is freed on return.
std::string pemText(const std::function<int(BIO*)>& write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        raiseOpenSsl("cannot encode the TLS identity");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, size_t(size));
}

// The certificate is passed as both issuer and subject, as a self-signed certificate needs. The
// "hash" subject key identifier is computed from the public key, so that key must already be set.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension || X509_add_ext(certificate, extension, -1) != 1) {
        X509_EXTENSION_free(extension);
        raiseOpenSsl("cannot build the certificate");
    }
    X509_EXTENSION_free(extension);
}

} // namespace

TlsIdentity TlsIdentity::LoadOrCreate(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw TlsError("cannot create " + folder.string() + ": " + error.message());
    // Only the owner needs to look inside; the key file is private on its own as well.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);

    // The lock is held until return, across load, create and store. A second start waiting here
    // therefore finds and loads the pair the first one stored instead of making its own.
    FolderLock lock(folder / ".lock");
    if (std::unique_ptr<TlsIdentity> existing = load(folder))
        return std::move(*existing);
    TlsIdentity fresh = create();
    fresh.store(folder);
    return fresh;
}

std::unique_ptr<TlsIdentity> TlsIdentity::load(const fs::path& folder) {
    const fs::path keyPath = folder / KeyFile;
    struct stat status {};
    // A key file that is not a regular file, or that grants any group or other permission, is
    // treated as missing, so a fresh pair replaces it.
    if (::stat(keyPath.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0)
        return nullptr;
    BioPtr keyBio(BIO_new_file(keyPath.c_str(), "rb"));
    BioPtr certificateBio(BIO_new_file((folder / CertificateFile).c_str(), "rb"));
    if (!keyBio || !certificateBio) {
        ERR_clear_error();
        return nullptr;
    }
    KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    CertificatePtr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    // Every failed read or test ends in nullptr, which lets LoadOrCreate make a new pair. Clearing
    // the error queue keeps these failures out of the text of any later raiseOpenSsl.
    const bool usable = key && certificate && isUsable(certificate.get(), key.get());
    ERR_clear_error();
    if (!usable)
        return nullptr;
    return std::unique_ptr<TlsIdentity>(new TlsIdentity(std::move(certificate), std::move(key)));
}

bool TlsIdentity::isUsable(X509* certificate, EVP_PKEY* key) {
    // For example, a certificate made with the full Validity ends 365 days after creation. From
    // day 364 on, renewAt reaches notAfter, the last test fails, and the pair is replaced.
    // notBefore must also already have passed.
    time_t renewAt = std::time(nullptr) + RenewAhead;
    return X509_check_private_key(certificate, key) == 1 &&
           X509_cmp_current_time(X509_get0_notBefore(certificate)) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &renewAt) > 0 &&
           X509_check_ip_asc(certificate, "127.0.0.1", 0) == 1 &&
           X509_check_host(certificate, "localhost", 0, 0, nullptr) == 1;
}

TlsIdentity TlsIdentity::create() {
    // A P-256 elliptic-curve key; every step of create raises TlsError on failure.
    KeyPtr key(EVP_EC_gen("P-256"));
    CertificatePtr certificate(X509_new());
    if (!key || !certificate)
        raiseOpenSsl("cannot make a TLS key");
    X509* cert = certificate.get();

    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        raiseOpenSsl("cannot draw a certificate serial number");
    serial[0] &= 0x7F; // serial numbers are positive
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serialNumber(BN_bin2bn(serial, sizeof serial, nullptr),
                                                             &BN_free);
    // The subject name is set as the issuer too, which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert);
    if (!serialNumber || X509_set_version(cert, X509_VERSION_3) != 1 ||
        !BN_to_ASN1_INTEGER(serialNumber.get(), X509_get_serialNumber(cert)) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), -Backdate) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), Validity) ||
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"TessavinBundle", -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)"localhost", -1, -1, 0) !=
            1 ||
        X509_set_issuer_name(cert, name) != 1 || X509_set_pubkey(cert, key.get()) != 1)
        raiseOpenSsl("cannot build the certificate");

    // The alternative names are the ones isUsable checks. Without them a stored certificate would
    // be rejected and remade at every start.
    addExtension(cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert, key.get(), EVP_sha256()) <= 0)
        raiseOpenSsl("cannot sign the certificate");
    return TlsIdentity(std::move(certificate), std::move(key));
}

void TlsIdentity::store(const fs::path& folder) const {
    // The key goes first: a pair torn by a crash in between fails the match test at the next
    // start and is simply made again.
    writeAtomically(folder / KeyFile, pemText([&](BIO* bio) {
                        return PEM_write_bio_PrivateKey(bio, mPrivateKey.get(), nullptr, nullptr, 0, nullptr,
                                                        nullptr);
                    }),
                    0600);
    // The certificate is public and readable by all; the key file above is owner-only.
    writeAtomically(folder / CertificateFile,
                    pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, mCertificate.get()); }), 0644);
}

TlsIdentity::ContextPtr TlsIdentity::ServerContext() const {
    ContextPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context)
        raiseOpenSsl("cannot make a TLS context");
    // Clients that offer only protocol versions older than TLS 1.2 fail the handshake.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A client that drops the connection without a closing notice has simply gone.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_use_certificate(context.get(), Certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), PrivateKey()) != 1 ||
        SSL_CTX_check_private_key(context.get()) != 1)
        raiseOpenSsl("cannot use the TLS identity");
    return context;
}

} // namespace TessavinBundleWeb
