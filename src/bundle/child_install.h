#pragma once
// The pieces of running the child application that need no window: installing the shipped
// copy, choosing ports and waiting for the child to answer.

#include <chrono>
#include <functional>

#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "bridge/site_origin.h"
#include "platform/listener_owner.h"
#include "platform/listening_socket.h"
#include "update/staged_install.h"

namespace TessavinBundle {

// Installs the child shipped in resourceFolder/"compiled"/platformKey as applicationFolder,
// all or nothing (built beside it and swapped into place), and records where it came from
// (ChildOrigin). A child installed before is decided on by its record:
// - from a shipped copy: kept while the shipped copy is the same (ReadShippedContent's digest),
//   replaced by any other shipped copy, older or newer;
// - from an update: replaced only by a shipped child with a higher "version";
// - no record (an older host's install, or one that never finished): replaced by a higher shipped
//   version, kept when its own is higher; at the same version kept (and recorded) when it holds
//   every shipped item as shipped, replaced otherwise.
// A replacement writes every item the shipped copy brings over the installed one, removes the
// items that the shipped copy installed before brought and this one does not (a folder only when
// empty), and leaves every other file (the child's own data) as it is. A child without its
// executable is completed: whole, the missing files are added (all shipped files replace theirs
// when the shipped version is higher); never finished, it is installed afresh. Each decision
// logs one line saying which child runs and why. Returns true when the child's configuration is
// to be read again (something was installed, or the resources have a "compiled" folder without
// this platform's child). A replacement of a whole child that fails is logged and the installed
// child is kept; copy failures of a first install or a repair raise IOError with the system's
// message; stop() turning true ends the copy with InstallStopped and nothing changed.
bool InstallShippedChild(const QString& resourceFolder, const QString& applicationFolder,
                         const QString& executableName, const QString& platformKey,
                         const InstallStop& stop = {});

// What a shipped child's folder holds, read once per start.
struct ShippedContent {
    // SHA-256 (hex) over the folder's items sorted by path: each one's kind and path, a link's
    // target, a file's owner-executable bit, size and bytes. Where the folder lies and the items'
    // dates do not count.
    QByteArray Digest;
    // The items' relative paths ("/" between parts), in that order.
    QStringList Items;
    // ShippedStamps of the folder, taken before its items were read.
    QByteArray Stamps;
};
// Raises IOError when an item cannot be read.
ShippedContent ReadShippedContent(const QString& folder);
// SHA-256 (hex) over the change stamps (Platform::ChangeStamp) of the folder and of each of its
// items with its path: any write, replacement, addition or removal changes it, reading no file.
// A package's new files always come with new stamps, even with the same bytes and dates.
QByteArray ShippedStamps(const QString& folder);

// A port from LowestPort to HighestPort (child_install.cpp) that could be listened on a moment
// ago, drawn from the system's random source. 0 when stop() says to give up; raises
// NoPortMessage() when no port works within a bounded number of draws and time.
qint64 GeneratePortNumber(const std::function<bool()>& stop);

// Like GeneratePortNumber, but the port stays held: a socket listening on 127.0.0.1 at it, to be
// handed to the child. Never besides (the other port of the same launch). Empty when stopped.
Platform::ListeningSocket HoldPort(const std::function<bool()>& stop, quint16 besides = 0);

QString NoPortMessage();

struct ReadinessTiming {
    // Each "HEAD /" attempt gets this long to complete.
    std::chrono::milliseconds Attempt{1000};
    // Pause after a failed attempt. After a refused connection (nothing listens yet) the pause
    // is far shorter: it starts at FirstBackOff and doubles up to LongestRefusedBackOff
    // (child_process.cpp), or this when shorter.
    std::chrono::milliseconds Interval{250};
    // The child gets this long to answer before the launch is declared failed.
    std::chrono::milliseconds Limit{30000};
};

// Sends "HEAD" for url's root with userAgent until an attempt answers 200 (true) or the time
// limit passes (false). Certificate checks are off for loopback URLs only, so a child's
// self-signed certificate is accepted while a remote server's is still checked. stop() is asked
// between and during attempts; when it returns true the wait ends with false at once. Blocks
// the calling thread; meant for a worker thread, never the user-interface thread. When the
// answer came over TLS, presented receives the certificate the server showed.
bool WaitForAnswer(const QUrl& url, const QString& userAgent, const std::function<bool()>& stop,
                   const ReadinessTiming& timing = {}, QSslCertificate* presented = nullptr);

enum class Readiness {
    Answered,
    NoAnswer,
    // Another process listens on the child's port: nothing it says counts.
    Stranger,
};

// Tells who listens on the child's port (Platform::ProveListener for the launched child).
using ListenerCheck = std::function<Platform::ListenerProof()>;

// WaitForAnswer for a child the host started: an answer counts only when prove() names the
// child's own listening socket both before and after it (the same socket); a stranger on the
// port ends the wait at once. Without prove, the same as WaitForAnswer.
Readiness WaitForChild(const QUrl& url, const QString& userAgent, const std::function<bool()>& stop,
                       const ListenerCheck& prove, const ReadinessTiming& timing = {},
                       QSslCertificate* presented = nullptr);

} // namespace TessavinBundle
