#include "bundle/child_install.h"

#include "bridge/site_origin.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "bundle/app_config.h"
#include "core/errors.h"
#include "core/log.h"
#include "update/staged_install.h"

namespace fs = std::filesystem;

namespace TessavinBundle {

namespace {
// Drawn ports lie in this range, both ends included.
constexpr quint16 LowestPort = 1024;
constexpr quint16 HighestPort = 65000;
// How often a blocked wait looks whether it should give up.
constexpr int StopPollMs = 50;
// The port draw gives up after this many ports or this long, whichever comes first: a machine
// with no free port in the range (or a rule that forbids listening) would otherwise hold the
// start for ever.
constexpr int PortDrawAttempts = 2000;
constexpr auto PortDrawMs = std::chrono::milliseconds(5000);
// The first pause after a refused readiness probe; each further refusal doubles it, up to the
// longest. A refusal costs the child nothing (nothing listens yet), so asking often finds it
// within a few milliseconds of binding its port.
constexpr std::chrono::milliseconds FirstBackOff{2};
constexpr std::chrono::milliseconds LongestRefusedBackOff{10};

[[noreturn]] void raiseCopyError(const std::error_code& error, const QString& what) {
    throw IOError(error.value(), what + QStringLiteral(": ") + QString::fromStdString(error.message()));
}

fs::path toPath(const QString& path) {
    return fs::path(path.toStdU16String());
}
} // namespace

namespace {
// The "version" of the application.json in folder; 0 when there is none.
qint64 versionIn(const QString& folder) {
    std::optional<Json> config;
    try {
        LoadApplicationConfig(folder, config);
    } catch (const std::exception&) {
        return 0;
    }
    return InstalledVersion(config);
}

// Whether two files hold the same bytes.
bool sameContent(const QString& first, const QString& second) {
    QFile a(first), b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    constexpr qint64 Piece = 1 << 20;
    while (!a.atEnd())
        if (a.read(Piece) != b.read(Piece))
            return false;
    return true;
}

// Copies the shipped tree into staging, one item at a time so that a closing window can stop
// it. Shipped files replace what the staging copy holds unless keepExisting; nothing is
// written through a link that the installed child holds.
void copyShipped(const fs::path& shipped, const fs::path& staging, bool keepExisting,
                 const InstallStop& stop) {
    for (auto it = fs::recursive_directory_iterator(shipped); it != fs::recursive_directory_iterator();
         ++it) {
        if (stop && stop())
            throw InstallStopped();
        const fs::path relative = it->path().lexically_relative(shipped);
        const fs::path target = staging / relative;
        const auto type = it->symlink_status().type();
        const QString parent = QFile::decodeName(QByteArray::fromStdString(relative.parent_path().native()));
        MakeRealFolders(staging, parent);
        if (type == fs::file_type::directory) {
            MakeRealFolders(staging, QFile::decodeName(QByteArray::fromStdString(relative.native())));
            continue;
        }
        const bool present = fs::symlink_status(target).type() != fs::file_type::not_found;
        if (present && keepExisting)
            continue;
        if (type == fs::file_type::symlink) {
            RemoveItem(target);
            fs::copy_symlink(it->path(), target);
        } else if (type == fs::file_type::regular) {
            // Removed first: the staging copy's file is a hard link to the installed one.
            RemoveItem(target);
            fs::copy_file(it->path(), target);
            const auto mode = fs::status(target).permissions();
            fs::permissions(target, mode & fs::perms(InstalledModeMask));
        }
    }
}
} // namespace

namespace {
// Replaces an installed child with the newer shipped one (a package upgrade brought it): the
// shipped files replace theirs, every file they do not name (the child's own data) stays. A
// failure leaves the installed child as it was, and the host starts that one.
bool upgradeFromShipped(const QString& shipped, const QString& applicationFolder, qint64 installedVersion,
                        qint64 shippedVersion, const InstallStop& stop) {
    qCInfo(logUpdate).noquote() << QStringLiteral(
                                       "Replacing the child version %1 with the shipped version %2")
                                       .arg(installedVersion)
                                       .arg(shippedVersion);
    try {
        InstallStaged(applicationFolder,
                      [&](const fs::path& staging) { copyShipped(toPath(shipped), staging, false, stop); });
    } catch (const InstallStopped&) {
        throw;
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote()
            << QStringLiteral("The shipped child version %1 could not replace the installed version %2; the "
                              "installed child is kept: %3")
                   .arg(shippedVersion)
                   .arg(installedVersion)
                   .arg(QString::fromLocal8Bit(error.what()));
        return false;
    }
    qCInfo(logUpdate).noquote() << "Installed the shipped child version" << shippedVersion;
    return true;
}
} // namespace

bool InstallShippedChild(const QString& resourceFolder, const QString& applicationFolder,
                         const QString& executableName, const QString& platformKey, const InstallStop& stop) {
    const QDir application(applicationFolder);
    const bool executablePresent =
        !executableName.isEmpty() && QFileInfo::exists(application.filePath(executableName));
    const bool complete = IsMarkedComplete(applicationFolder);
    const QString compiled = QDir(resourceFolder).filePath(QStringLiteral("compiled"));
    if (!QFileInfo(compiled).isDir())
        return false;
    const QString shipped = QDir(compiled).filePath(platformKey);
    if (!QFileInfo(shipped).isDir())
        return !(executablePresent && complete);

    bool keepExisting = false;
    if (executablePresent) {
        // A host package newer than the installed child brings its child along: a higher shipped
        // "version" replaces the installed child as an update would. An equal or lower one never
        // does (an update may have brought a newer child than the package's).
        const qint64 installedVersion = versionIn(applicationFolder);
        const qint64 shippedVersion = versionIn(shipped);
        if (shippedVersion > installedVersion)
            return upgradeFromShipped(shipped, applicationFolder, installedVersion, shippedVersion, stop);
        if (complete)
            return false;
        // Unmarked: installed by a host that copied the shipped child file by file into place,
        // which an interrupted copy left incomplete; the shipped files are put back in place. A
        // child that is not the shipped one (its executable differs: an update, or a child put
        // there by hand) or is newer than it is whole as far as anyone can tell, and only marked.
        if (installedVersion > shippedVersion ||
            !sameContent(application.filePath(executableName), QDir(shipped).filePath(executableName))) {
            MarkComplete(applicationFolder);
            return false;
        }
        qCInfo(logBundle).noquote() << "Repairing the child in" << applicationFolder
                                    << "from the shipped copy: its install never finished";
    } else if (complete) {
        // Whole, but without an executable (an update brought only part of it): add what is
        // missing and leave every file that is already there as it is, unless the shipped child
        // is newer, whose files then replace theirs.
        keepExisting = versionIn(shipped) <= versionIn(applicationFolder);
    }
    try {
        InstallStaged(applicationFolder, [&](const fs::path& staging) {
            copyShipped(toPath(shipped), staging, keepExisting, stop);
        });
    } catch (const InstallStopped&) {
        throw;
    } catch (const fs::filesystem_error& error) {
        raiseCopyError(error.code(),
                       QStringLiteral("Failed to copy the application to ") + applicationFolder);
    }
    return true;
}

qint64 GeneratePortNumber(const std::function<bool()>& stop) {
    QElapsedTimer clock;
    clock.start();
    for (int attempt = 0; attempt < PortDrawAttempts && clock.elapsed() < PortDrawMs.count(); ++attempt) {
        if (stop())
            return 0;
        const auto port = quint16(QRandomGenerator::system()->bounded(int(LowestPort), int(HighestPort) + 1));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) {
            probe.close();
            return port;
        }
    }
    throw BundleError(NoPortMessage());
}

Platform::ListeningSocket HoldPort(const std::function<bool()>& stop, quint16 besides) {
    QElapsedTimer clock;
    clock.start();
    for (int attempt = 0; attempt < PortDrawAttempts && clock.elapsed() < PortDrawMs.count(); ++attempt) {
        if (stop())
            return {};
        const auto port = quint16(QRandomGenerator::system()->bounded(int(LowestPort), int(HighestPort) + 1));
        if (port == besides)
            continue;
        if (auto socket = Platform::ListeningSocket::Open(port); socket.IsOpen())
            return socket;
    }
    throw BundleError(NoPortMessage());
}

QString NoPortMessage() {
    return QStringLiteral("No free local port could be found for the application.");
}

namespace {
enum class Attempt { Ok, Refused, Failed };

// One "HEAD" attempt on its own connection.
Attempt answerOf(const QUrl& url, const QString& userAgent, std::chrono::milliseconds limit,
                 const std::function<bool()>& stop, QSslCertificate* presented) {
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setRawHeader("User-Agent", userAgent.toUtf8());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (IsLoopback(url)) {
        auto tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = network.head(request);

    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    QTimer stopPoll;
    QObject::connect(&stopPoll, &QTimer::timeout, reply, [&] {
        if (stop())
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(int(limit.count()));
    stopPoll.start(StopPollMs);
    if (!reply->isFinished())
        loop.exec();
    const bool ok = reply->error() == QNetworkReply::NoError &&
                    reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
    if (ok && presented)
        *presented = reply->sslConfiguration().peerCertificate();
    const bool refused = reply->error() == QNetworkReply::ConnectionRefusedError;
    delete reply;
    return ok ? Attempt::Ok : refused ? Attempt::Refused : Attempt::Failed;
}

// Whether something accepts connections on url's port. On this machine a connection is all it
// takes to tell a child that has not bound its port yet, without the cost of an HTTP exchange
// (a network manager and its thread) for every refusal.
Attempt connectionTo(const QUrl& url, std::chrono::milliseconds limit, const std::function<bool()>& stop) {
    QTcpSocket socket;
    socket.connectToHost(url.host(), quint16(url.port(url.scheme() == QLatin1String("https") ? 443 : 80)));
    QElapsedTimer clock;
    clock.start();
    while (socket.state() != QAbstractSocket::ConnectedState &&
           socket.state() != QAbstractSocket::UnconnectedState) {
        const qint64 left = limit.count() - clock.elapsed();
        if (left <= 0 || stop())
            break;
        socket.waitForConnected(int(std::min<qint64>(StopPollMs, left)));
    }
    if (socket.state() == QAbstractSocket::ConnectedState) {
        socket.abort();
        return Attempt::Ok;
    }
    return socket.error() == QAbstractSocket::ConnectionRefusedError ? Attempt::Refused : Attempt::Failed;
}

// Sleeps for duration unless stop() turns true first; false when stopped.
bool pause(std::chrono::milliseconds duration, const std::function<bool()>& stop) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count()) {
        if (stop())
            return false;
        QThread::msleep(std::min<qint64>(StopPollMs, duration.count() - clock.elapsed()));
    }
    return !stop();
}
} // namespace

Readiness WaitForChild(const QUrl& url, const QString& userAgent, const std::function<bool()>& stop,
                       const ListenerCheck& prove, const ReadinessTiming& timing,
                       QSslCertificate* presented) {
    // The limit is counted from the whole second the wait began, like the rest of the host's
    // timestamps.
    const qint64 startSeconds = QDateTime::currentSecsSinceEpoch();
    // A refused connection means nothing listens yet: the child costs nothing to ask again
    // soon, so the pause grows from a few milliseconds up to the interval. Any other failure
    // may be a child busy answering, which gets the whole interval.
    std::chrono::milliseconds backOff = FirstBackOff;
    for (;;) {
        // Whoever listens is looked at before the answer and again after it: the answer counts
        // only when the same socket of the child listened throughout. A stranger is told apart
        // even when the child has ended already (it ends when it cannot bind its port).
        Platform::ListenerProof before;
        Attempt attempt = Attempt::Ok;
        if (prove) {
            before = prove();
            if (before.Listener == Platform::PortListener::Stranger)
                return Readiness::Stranger;
            if (before.Listener == Platform::PortListener::Nobody)
                attempt = Attempt::Refused;
        }
        if (stop())
            return Readiness::NoAnswer;
        // A loopback child that refuses connections has not bound its port yet: it is asked
        // again soon without an HTTP exchange. Elsewhere a proxy may stand between, so only
        // the exchange tells.
        if (attempt == Attempt::Ok && IsLoopback(url))
            attempt = connectionTo(url, timing.Attempt, stop);
        if (attempt == Attempt::Ok)
            attempt = answerOf(url, userAgent, timing.Attempt, stop, presented);
        if (attempt == Attempt::Ok && prove && before.Listener == Platform::PortListener::Child) {
            const Platform::ListenerProof after = prove();
            if (after.Listener == Platform::PortListener::Stranger)
                return Readiness::Stranger;
            if (after.Listener != Platform::PortListener::Child || after.Socket != before.Socket)
                attempt = Attempt::Failed;
        }
        if (attempt == Attempt::Ok)
            return Readiness::Answered;
        const double elapsed = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0 - double(startSeconds);
        if (elapsed * 1000.0 > double(timing.Limit.count()))
            return Readiness::NoAnswer;
        std::chrono::milliseconds wait = timing.Interval;
        if (attempt == Attempt::Refused) {
            wait = std::min({backOff, LongestRefusedBackOff, timing.Interval});
            // Doubled up to the longest step only: doubled on without end it overflowed after some
            // sixty refusals (a child slow to bind) and the wait turned negative.
            backOff = std::min(backOff * 2, LongestRefusedBackOff);
        }
        if (!pause(wait, stop))
            return Readiness::NoAnswer;
    }
}

bool WaitForAnswer(const QUrl& url, const QString& userAgent, const std::function<bool()>& stop,
                   const ReadinessTiming& timing, QSslCertificate* presented) {
    return WaitForChild(url, userAgent, stop, {}, timing, presented) == Readiness::Answered;
}

} // namespace TessavinBundle
