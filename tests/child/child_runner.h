#pragma once
// Runs the built child application from a private copy of its folder, so that whatever it
// writes (its TLS identity under data/tls) stays in a temporary folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include <QTemporaryDir>

#include "support/free_port.h"

namespace TessavinBundle::Testing {

// The children that speak the host's protocol: the demo child, and a child on the Python kit
// (kits/python) or on the Node kit (kits/node) with nothing of its own.
enum class ChildKind { Demo, PythonKit, NodeKit };
inline void PrintTo(ChildKind kind, std::ostream* out) {
    *out << (kind == ChildKind::Demo        ? "the demo child"
             : kind == ChildKind::PythonKit ? "the Python kit"
                                            : "the Node kit");
}

class ChildRunner {
public:
    // Copies the executable (the demo child's, or a kit with a script that runs it),
    // "application.json" and the page folder beside it.
    explicit ChildRunner(ChildKind kind = ChildKind::Demo);
    ~ChildRunner(); // kills a child that still runs
    ChildRunner(const ChildRunner&) = delete;
    ChildRunner& operator=(const ChildRunner&) = delete;

    ChildKind Kind() const { return mKind; }
    std::filesystem::path Folder() const;
    std::filesystem::path TlsFolder() const { return Folder() / "data" / "tls"; }
    // The shared secret from the copy's "application.json".
    std::string BundleIdentifier() const;

    // The next start hands secret over as the host does: through an inherited pipe whose
    // descriptor number the launch-secret variable names. variable overrides that number
    // (a descriptor that is not open, say).
    void HandOverSecret(std::string secret, std::optional<std::string> variable = std::nullopt);
    // The pipe the last start handed the secret through, as /proc names it ("pipe:[inode]");
    // empty when none.
    std::string SecretPipe() const { return mSecretPipe; }
    // True while the child holds a descriptor of that pipe.
    bool HoldsSecretPipe() const;
    pid_t Pid() const { return mPid; }

    // Starts the copy with the arguments; its error output goes to a file of the folder.
    void Start(const std::vector<std::string>& arguments);
    // Starts with "--port=" and "--secureport=" on free ports, then extraArguments, and waits
    // until both answer. False when the child ended or never answered.
    bool StartServing(const std::vector<std::string>& extraArguments = {});
    int Port() const { return mPort; }
    int SecurePort() const { return mSecurePort; }

    void Signal(int signal) const;
    // The exit code (128 + n for a death by signal n); nullopt when still running at the end.
    std::optional<int> WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::string ErrorOutput() const;

private:
    ChildKind mKind;
    std::filesystem::path mExecutable;
    QTemporaryDir mDir;
    pid_t mPid = -1;
    int mPort = 0;
    int mSecurePort = 0;
    std::optional<std::string> mSecret;
    std::optional<std::string> mSecretVariable;
    std::string mSecretPipe;
};

} // namespace TessavinBundle::Testing
