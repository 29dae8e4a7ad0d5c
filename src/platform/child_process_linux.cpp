// Starting and stopping the child application on Linux: vfork and exec without a shell,
// SIGCONT and SIGTERM to every process whose executable is the child's file, SIGKILL for the
// ones still there after a grace.
#include "platform/child_process.h"

#include <QDir>
#include <QFileInfo>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TessavinBundle::Platform {

namespace {

// How long a child has to end after SIGTERM before it gets SIGKILL. Enough for a server to
// close its connections and flush its data; short enough that closing the window never
// appears to hang.
constexpr auto StopGrace = std::chrono::seconds(3);

// Continues the process (a stopped one keeps SIGTERM pending forever), then asks it to end.
void continueAndTerminate(pid_t pid) {
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
}

// Linux delivers the parent-death signal when the *thread* that forked the child ends, not
// when the process does. The loader thread that asks for the start ends right after loading,
// so every child is forked by this one thread, which lives until the host process ends. It
// also reaps its children, so that an ended child does not linger as a zombie.
class Launcher {
public:
    static Launcher& Instance() {
        // Never destroyed: the thread must outlive every caller, up to the process's end.
        static auto* launcher = new Launcher;
        return *launcher;
    }

    ChildStart Start(std::vector<std::string> argv, std::string folder, QByteArray secret,
                     std::vector<HandedSocket> sockets) {
        Request request{std::move(argv), std::move(folder), std::move(secret), std::move(sockets), {}};
        auto result = request.Answer.get_future();
        {
            std::lock_guard lock(mMutex);
            mRequests.push_back(std::move(request));
        }
        mWake.notify_one();
        return result.get();
    }

    bool HasEnded(pid_t pid) {
        std::lock_guard lock(mMutex);
        return mEnded.count(pid) != 0;
    }

    // Signals a child of ours that has not been reaped yet. Reaping happens under the same
    // lock, so the process id cannot belong to another process by now. The launcher's thread
    // kills it once the grace has passed.
    void Terminate(pid_t pid) {
        std::lock_guard lock(mMutex);
        if (mRunning.count(pid) == 0)
            return;
        continueAndTerminate(pid);
        mStopping.emplace(pid, std::chrono::steady_clock::now() + StopGrace);
    }

    // Waits until every child asked to end has ended or the deadline has come, then kills the
    // ones that remain.
    void FinishStopping(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mMutex);
        mEndedChanged.wait_until(lock, deadline, [this] { return mStopping.empty(); });
        for (const auto& [pid, due] : mStopping)
            ::kill(pid, SIGKILL);
        mStopping.clear();
    }

private:
    Launcher() {
        std::thread([this] { run(); }).detach();
    }

    struct Request {
        std::vector<std::string> Argv;
        std::string Folder;
        QByteArray Secret;
        std::vector<HandedSocket> Sockets;
        std::promise<ChildStart> Answer;
    };

    void run() {
        std::unique_lock lock(mMutex);
        for (;;) {
            mWake.wait_for(lock, std::chrono::milliseconds(100), [this] { return !mRequests.empty(); });
            while (!mRequests.empty()) {
                auto request = std::move(mRequests.front());
                mRequests.pop_front();
                lock.unlock();
                const ChildStart started =
                    forkExec(request.Argv, request.Folder, request.Secret, request.Sockets);
                lock.lock();
                if (started.ProcessId > 0)
                    mRunning.insert(pid_t(started.ProcessId));
                request.Answer.set_value(started);
            }
            reap();
        }
    }

    // Called with the mutex held. Only our own children are waited for: other parts of the
    // host (QProcess) reap theirs themselves.
    void reap() {
        for (auto it = mRunning.begin(); it != mRunning.end();) {
            int status = 0;
            const pid_t done = ::waitpid(*it, &status, WNOHANG);
            if (done == *it || (done < 0 && errno == ECHILD)) {
                mEnded.insert(*it);
                mStopping.erase(*it);
                it = mRunning.erase(it);
            } else {
                ++it;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto it = mStopping.begin(); it != mStopping.end();) {
            if (it->second <= now) {
                ::kill(it->first, SIGKILL);
                it = mStopping.erase(it);
            } else {
                ++it;
            }
        }
        mEndedChanged.notify_all();
    }

    // The read end of a pipe that already holds the whole secret, closed on exec unless the
    // child clears that flag; -1 when there is no secret or on failure (errno tells).
    static int secretPipe(const QByteArray& secret) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -1;
        // A pipe holds at least a page; the secret is far smaller, so this never blocks.
        qsizetype written = 0;
        while (written < secret.size()) {
            const ssize_t n = ::write(ends[1], secret.constData() + written, size_t(secret.size() - written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int error = errno;
                ::close(ends[0]);
                ::close(ends[1]);
                errno = error ? error : EIO;
                return -1;
            }
            written += n;
        }
        ::close(ends[1]);
        return ends[0];
    }

    // Descriptors that pass to the child, each copied out of the way above every number they
    // go to (so that placing one never overwrites another), closed on exec until the child puts
    // them in place. The host's copies are closed by closeCopies.
    struct Passed {
        std::vector<int> Copies;
        bool Failed = false;
    };
    static Passed copyAbove(const std::vector<int>& descriptors) {
        Passed passed;
        const int above = 3 + int(descriptors.size());
        for (const int descriptor : descriptors) {
            const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, above);
            if (copy < 0) {
                passed.Failed = true;
                break;
            }
            passed.Copies.push_back(copy);
        }
        return passed;
    }
    static void closeCopies(const Passed& passed) {
        for (const int copy : passed.Copies)
            ::close(copy);
    }

    static bool isActivationVariable(const char* entry) {
        for (const char* name : {"LISTEN_FDS=", "LISTEN_PID=", "LISTEN_FDNAMES="})
            if (std::strncmp(entry, name, std::strlen(name)) == 0)
                return true;
        return false;
    }

    static ChildStart forkExec(const std::vector<std::string>& argv, const std::string& folder,
                               const QByteArray& secret, const std::vector<HandedSocket>& sockets) {
        // Everything the child needs is prepared before the process is made: after vfork the
        // child shares this process's memory until exec, so it only makes system calls.
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);

        const int secretPipeEnd = secret.isEmpty() ? -1 : secretPipe(secret);
        if (!secret.isEmpty() && secretPipeEnd < 0)
            return {0, QString::fromLocal8Bit(std::strerror(errno))};
        // The child receives the sockets as 3, 4, ... and the secret's pipe right after them.
        std::vector<int> handed;
        for (const auto& socket : sockets)
            handed.push_back(socket.Descriptor);
        if (secretPipeEnd >= 0)
            handed.push_back(secretPipeEnd);
        const Passed passed = copyAbove(handed);
        if (secretPipeEnd >= 0)
            ::close(secretPipeEnd);
        if (passed.Failed) {
            const int error = errno;
            closeCopies(passed);
            return {0, QString::fromLocal8Bit(std::strerror(error))};
        }
        // Kept in memory rather than a register: the vfork child runs on this very frame, and the
        // parent reads it again once the child has gone.
        const volatile int secretFd = secretPipeEnd >= 0 ? 3 + int(sockets.size()) : -1;

        // The host's environment, with the variable naming the secret's descriptor (only that
        // number, never the secret) and the activation variables in place of any inherited ones.
        const std::string variablePrefix = std::string(LaunchSecretVariable) + "=";
        std::vector<std::string> extra;
        if (secretFd >= 0)
            extra.push_back(variablePrefix + std::to_string(secretFd));
        // LISTEN_PID is the child's own number, known only after vfork: the child writes its
        // digits into this entry's room.
        std::string listenPid;
        if (!sockets.empty()) {
            extra.push_back("LISTEN_FDS=" + std::to_string(sockets.size()));
            std::string names;
            for (const auto& socket : sockets)
                names += (names.empty() ? "" : ":") + socket.Name.toStdString();
            extra.push_back("LISTEN_FDNAMES=" + names);
            listenPid = "LISTEN_PID=" + std::string(24, '\0');
        }
        std::vector<char*> envp;
        for (char** entry = environ; entry && *entry; ++entry)
            if (std::strncmp(*entry, variablePrefix.c_str(), variablePrefix.size()) != 0 &&
                !isActivationVariable(*entry))
                envp.push_back(*entry);
        for (auto& entry : extra)
            envp.push_back(entry.data());
        char* const volatile pidDigits =
            listenPid.empty() ? nullptr : listenPid.data() + std::strlen("LISTEN_PID=");
        if (!listenPid.empty())
            envp.push_back(listenPid.data());
        envp.push_back(nullptr);
        const int* const copies = passed.Copies.data();
        const int copyCount = int(passed.Copies.size());

        int errorPipe[2];
        if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
            const int error = errno;
            closeCopies(passed);
            return {0, QString::fromLocal8Bit(std::strerror(error))};
        }
        const pid_t hostPid = ::getpid();

        // No signal handler of the host may run in the child while it shares the host's memory:
        // all signals wait until the child has set every disposition back to the default.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);

        // vfork rather than fork: the host with its web engine maps much memory, and fork
        // copied its page tables for every start, many milliseconds on a busy machine.
        const pid_t pid = ::vfork();
        if (pid == 0) {
            // SIGKILL rather than SIGTERM: a stopped child (SIGSTOP, a debugger) keeps SIGTERM
            // pending and would hold its port for good, reparented to init. The cost is that a
            // child gets no chance to clean up when the host crashes or is killed; a normal
            // close still sends SIGTERM and waits a grace (StopChildren), and a crashed host's
            // child has lost its only client anyway.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The host may have died between vfork and prctl: then no signal would ever come.
            if (::getppid() != hostPid)
                ::_exit(127);
            // Its own session: a terminal's Ctrl-C reaches the host, which stops the child
            // through its closing steps.
            ::setsid();
            // Handlers go now, as exec would drop them anyway; ignored signals and masks survive
            // exec, and these few start with a clean slate.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            for (int number = 1; number < NSIG; ++number) {
                struct sigaction current {};
                if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
                    current.sa_handler != SIG_IGN)
                    ::sigaction(number, &byDefault, nullptr);
            }
            for (int number : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
                ::sigaction(number, &byDefault, nullptr);
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                ::dup2(devNull, STDIN_FILENO);
                if (devNull != STDIN_FILENO)
                    ::close(devNull);
            }
            if (pidDigits) {
                // Digits of the child's number, written without the library (no allocation).
                char reversed[24];
                int count = 0;
                for (unsigned long value = unsigned(::getpid()); count == 0 || value > 0; value /= 10)
                    reversed[count++] = char('0' + value % 10);
                for (int i = 0; i < count; ++i)
                    pidDigits[i] = reversed[count - 1 - i];
                pidDigits[count] = '\0';
            }
            bool placed = ::chdir(folder.c_str()) == 0;
            if (placed) {
                // The host's other descriptors (sockets, the database) are not the child's business.
                ::syscall(SYS_close_range, 3u, ~0u, 0x4u /* CLOSE_RANGE_CLOEXEC */);
                // Except the ones handed over, put in their places; dup2 leaves the new
                // descriptor open across exec.
                for (int i = 0; i < copyCount && placed; ++i)
                    placed = ::dup2(copies[i], 3 + i) == 3 + i;
            }
            if (placed) {
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(args[0], args.data(), envp.data());
            }
            const int error = errno;
            [[maybe_unused]] const auto written = ::write(errorPipe[1], &error, sizeof error);
            ::_exit(127);
        }
        const int spawnError = errno;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(errorPipe[1]);
        // The child has its own copies by now.
        closeCopies(passed);
        if (pid < 0) {
            ::close(errorPipe[0]);
            return {0, QString::fromLocal8Bit(std::strerror(spawnError))};
        }
        int childError = 0;
        ssize_t got;
        do {
            got = ::read(errorPipe[0], &childError, sizeof childError);
        } while (got < 0 && errno == EINTR);
        ::close(errorPipe[0]);
        if (got == sizeof childError) {
            // exec failed: the child has already ended; collect it now.
            ::waitpid(pid, nullptr, 0);
            return {0, QString::fromLocal8Bit(std::strerror(childError))};
        }
        return {pid, {}, secretFd >= 0, !sockets.empty()};
    }

    std::mutex mMutex;
    std::condition_variable mWake;
    std::deque<Request> mRequests;
    std::set<pid_t> mRunning;
    std::set<pid_t> mEnded;
    // Children sent SIGTERM, with the time they get SIGKILL if still running.
    std::map<pid_t, std::chrono::steady_clock::time_point> mStopping;
    std::condition_variable mEndedChanged;
};

QString canonical(const QString& path) {
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? QDir::cleanPath(QDir(path).absolutePath()) : resolved;
}

} // namespace

ChildStart StartChild(const QString& executable, const QStringList& arguments, const QByteArray& secret,
                      const std::vector<HandedSocket>& sockets) {
    const QString program = canonical(executable);
    std::vector<std::string> argv{program.toStdString()};
    for (const auto& argument : arguments)
        argv.push_back(argument.toStdString());
    auto& launcher = Launcher::Instance();
    return launcher.Start(std::move(argv), QFileInfo(program).absolutePath().toStdString(), secret, sockets);
}

bool CanHandOverSockets() {
    return true;
}

bool ChildHasEnded(const ChildStart& child) {
    return child.ProcessId > 0 && Launcher::Instance().HasEnded(pid_t(child.ProcessId));
}

void StopChild(const ChildStart& child) {
    if (child.ProcessId > 0)
        Launcher::Instance().Terminate(pid_t(child.ProcessId));
}

namespace {

// Running processes whose executable is the given file (zombies have no executable).
std::vector<pid_t> processesOf(const QByteArray& target) {
    // A running program whose file was replaced shows as "<path> (deleted)".
    const QByteArray replaced = target + " (deleted)";
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return found;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        char buffer[4096];
        const ssize_t length = ::readlink(link, buffer, sizeof buffer);
        if (length <= 0 || size_t(length) >= sizeof buffer)
            continue; // gone, or another user's process
        const QByteArray exe(buffer, int(length));
        if (exe == target || exe == replaced)
            found.push_back(pid_t(pid));
    }
    ::closedir(proc);
    return found;
}

} // namespace

void StopChildren(const QString& executable) {
    const auto deadline = std::chrono::steady_clock::now() + StopGrace;
    const QByteArray target = canonical(executable).toLocal8Bit();
    for (const pid_t pid : processesOf(target))
        continueAndTerminate(pid);
    // The processes are not all ours to wait for: look until none runs the file any more.
    while (!processesOf(target).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const pid_t pid : processesOf(target))
        ::kill(pid, SIGKILL);
    // Our own child, asked by StopChild, within the same grace (a script child does not run
    // the file itself).
    Launcher::Instance().FinishStopping(deadline);
}

} // namespace TessavinBundle::Platform
