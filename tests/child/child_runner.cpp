/*
 * Builds a private copy of one child in its own temporary folder, starts it as a separate process
 * and reaps it again. The constructor lays out the folder (executable or kit script,
 * "application.json", page folder); HandOverSecret only records a secret, which the next Start
 * passes through an inherited pipe. StartServing picks two ports, calls Start and polls both
 * servers until they answer. WaitForExit, StartServing (on an early exit) and the destructor each
 * reap the process and reset mPid to -1, so a reaped child is never signalled or waited on again.
 */
#include "child_runner.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace TessavinBundle::Testing {

namespace fs = std::filesystem;

namespace {
// A child on the kit with nothing of its own: the protocol alone.
constexpr char KitScript[] = R"(#!/usr/bin/env python3
import sys
import tessavinbundle_kit

sys.exit(tessavinbundle_kit.Child().run())
)";
// The same on the Node kit, installed as a package beside the script (import(): Node 18 too).
constexpr char NodeKitScript[] = R"(#!/usr/bin/env node
import("tessavinbundle-kit").then(async ({ Child }) => process.exit(await new Child().run()));
)";
} // namespace

// Each runner works in its own QTemporaryDir, so whatever the child writes (its TLS identity,
// stderr.log) stays out of the build tree.
ChildRunner::ChildRunner(ChildKind kind) : mKind(kind) {
    const fs::path folder = Folder();
    // The demo child is the built executable with its "application.json" and page folder copied
    // beside it.
    if (kind == ChildKind::Demo) {
        const fs::path built = fs::path(TESSAVINBUNDLEWEB_EXECUTABLE);
        mExecutable = folder / built.filename();
        fs::copy_file(built, mExecutable);
        fs::copy_file(built.parent_path() / "application.json", folder / "application.json");
        fs::copy(built.parent_path() / "www", folder / "www", fs::copy_options::recursive);
        return;
    }
    mExecutable = folder / "kitchild";
    // The Node package goes under node_modules so the script's import("tessavinbundle-kit")
    // resolves from the script's folder.
    if (kind == ChildKind::NodeKit) {
        const fs::path package = folder / "node_modules" / "tessavinbundle-kit";
        fs::create_directories(package);
        for (const char* file : {"package.json", "index.js", "index.d.ts"})
            fs::copy_file(fs::path(KITS_DIR) / "node" / file, package / file);
        std::ofstream(mExecutable) << NodeKitScript;
    } else {
        fs::copy_file(fs::path(KITS_DIR) / "python" / "tessavinbundle_kit.py",
                      folder / "tessavinbundle_kit.py");
        std::ofstream(mExecutable) << KitScript;
    }
    // The written script has no execute permission until this line, and posix_spawn runs it
    // through its "#!" line.
    fs::permissions(mExecutable, fs::perms::owner_all);
    // Kits get a minimal "application.json"; BundleIdentifier reads its bundleIdentifier back.
    std::ofstream(folder / "application.json")
        << R"({"version": 1, "bundleIdentifier": "com.example.kitchild"})";
    fs::create_directories(folder / "www");
    std::ofstream(folder / "www" / "index.html")
        << "<!doctype html><html><head><title>Kit child</title></head><body>kit</body></html>";
}

ChildRunner::~ChildRunner() {
    // SIGKILL followed by waitpid ends and reaps a child the test left running.
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        ::waitpid(mPid, nullptr, 0);
    }
}

fs::path ChildRunner::Folder() const {
    return fs::path(mDir.path().toStdString());
}

std::string ChildRunner::BundleIdentifier() const {
    std::ifstream file(Folder() / "application.json");
    return nlohmann::json::parse(file).at("bundleIdentifier").get<std::string>();
}

void ChildRunner::Start(const std::vector<std::string>& arguments) {
    const std::string executable = mExecutable.string();
    const std::string errors = (Folder() / "stderr.log").string();
    // argv points into executable and arguments, which stay alive until posix_spawn has copied
    // them.
    std::vector<char*> argv{const_cast<char*>(executable.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // The environment, with the launch-secret variable only when this start hands one over.
    const std::string variable = "TESSAVINBUNDLE_LAUNCH_SECRET_FD=";
    std::vector<std::string> extra;
    int readEnd = -1;
    mSecretPipe.clear();
    // The whole secret is written and the write end closed before the spawn, so the child reads
    // the secret and then end of file.
    if (mSecret) {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("cannot make a pipe");
        if (::write(ends[1], mSecret->data(), mSecret->size()) != ssize_t(mSecret->size()))
            throw std::runtime_error("cannot write the secret");
        ::close(ends[1]);
        readEnd = ends[0];
        // Records the pipe's /proc name, e.g. "pipe:[inode]", so HoldsSecretPipe can recognise it
        // among the child's descriptors.
        mSecretPipe = fs::read_symlink("/proc/self/fd/" + std::to_string(readEnd)).string();
        extra.push_back(variable + mSecretVariable.value_or(std::to_string(readEnd)));
    }
    std::vector<char*> envp;
    // Any launch-secret variable inherited from the test's own environment is dropped, so the
    // child sees only the one this start sets, or none.
    for (char** entry = environ; *entry; ++entry)
        if (std::string_view(*entry).substr(0, variable.size()) != variable)
            envp.push_back(*entry);
    for (auto& entry : extra)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stderr is appended to stderr.log, so output from earlier starts in the same
    // folder is kept.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    const int result = posix_spawn(&mPid, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's read end is closed after the spawn, whether it succeeded or not; only the
    // child's inherited copy remains.
    if (readEnd >= 0)
        ::close(readEnd);
    if (result != 0)
        throw std::runtime_error("cannot start " + executable);
}

bool ChildRunner::HoldsSecretPipe() const {
    if (mPid <= 0 || mSecretPipe.empty())
        return false;
    std::error_code error;
    // Directory errors are caught by error, and an entry whose link cannot be read simply fails
    // the comparison.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(mPid) + "/fd", error)) {
        std::error_code ignored;
        if (fs::read_symlink(entry.path(), ignored).string() == mSecretPipe)
            return true;
    }
    return false;
}

void ChildRunner::HandOverSecret(std::string secret, std::optional<std::string> variable) {
    mSecret = std::move(secret);
    mSecretVariable = std::move(variable);
}

bool ChildRunner::StartServing(const std::vector<std::string>& extraArguments) {
    mPort = FreePort();
    // Draws the secure port again until it differs from the plain one.
    do
        mSecurePort = FreePort();
    while (mSecurePort == mPort);
    std::vector<std::string> arguments{"--port=" + std::to_string(mPort),
                                       "--secureport=" + std::to_string(mSecurePort)};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    Start(arguments);

    httplib::Client plain("127.0.0.1", mPort);
    httplib::SSLClient secure("127.0.0.1", mSecurePort);
    secure.enable_server_certificate_verification(false);
    // Polls both servers every 20 ms for up to 20 seconds; true only once each answers HEAD / with
    // 200.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An exit during startup is reaped here and mPid reset, so the destructor does not kill or
        // wait for it again.
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            return false;
        }
        const auto plainAnswer = plain.Head("/");
        const auto secureAnswer = secure.Head("/");
        if (plainAnswer && plainAnswer->status == 200 && secureAnswer && secureAnswer->status == 200)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ChildRunner::Signal(int signal) const {
    if (mPid > 0)
        ::kill(mPid, signal);
}

std::optional<int> ChildRunner::WaitForExit(std::chrono::milliseconds timeout) {
    if (mPid <= 0)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            // A death by signal maps to 128 plus its number: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ChildRunner::ErrorOutput() const {
    // Reads the whole error log written since the folder was made.
    std::ifstream file(Folder() / "stderr.log");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace TessavinBundle::Testing
