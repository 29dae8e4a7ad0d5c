#include "bundle/child_install.h"

#include "bridge/site_origin.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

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
#include <QSet>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "bundle/app_config.h"
#include "core/errors.h"
#include "core/log.h"
#include "platform/file_system.h"
#include "update/child_origin.h"
#include "update/signature.h"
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

QString fromPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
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

// The items of a folder, never through a link, sorted by their paths' bytes: the same folder
// lists the same way wherever it lies.
std::vector<fs::path> itemsOf(const fs::path& folder) {
    std::vector<fs::path> items;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        items.push_back(it->path().lexically_relative(folder));
    std::sort(items.begin(), items.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return items;
}

// Whether every item of the shipped copy is in the installed child as shipped: the same kind,
// a file's bytes, a link's target. What the child has beyond them (its own data) does not count.
bool holdsShippedCopy(const fs::path& shipped, const fs::path& installed) {
    for (const fs::path& item : itemsOf(shipped)) {
        std::error_code error;
        const auto type = fs::symlink_status(shipped / item).type();
        if (fs::symlink_status(installed / item, error).type() != type)
            return false;
        if (type == fs::file_type::regular &&
            !sameContent(fromPath(shipped / item), fromPath(installed / item)))
            return false;
        if (type == fs::file_type::symlink &&
            fs::read_symlink(shipped / item) != fs::read_symlink(installed / item, error))
            return false;
    }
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

// Removes from staging what the shipped copy installed before brought and the one installed now
// does not: deepest first, a folder only once nothing is left in it (files of the child's own
// there stay), and nothing below a link or anything else that is not a real folder.
void removeDropped(const fs::path& staging, const QStringList& before, const QStringList& now) {
    const QSet<QString> kept(now.begin(), now.end());
    QStringList dropped;
    for (const QString& item : before)
        if (!kept.contains(item) && IsInsideRelativePath(item))
            dropped << item;
    std::sort(dropped.begin(), dropped.end(), [](const QString& a, const QString& b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    for (const QString& item : dropped) {
        const QStringList parts = item.split(QLatin1Char('/'));
        fs::path at = staging;
        bool realFolders = true;
        for (qsizetype i = 0; i + 1 < parts.size() && realFolders; ++i) {
            at /= fs::path(QFile::encodeName(parts[i]).toStdString());
            realFolders = fs::symlink_status(at).type() == fs::file_type::directory;
        }
        if (!realFolders)
            continue;
        const fs::path target = at / fs::path(QFile::encodeName(parts.last()).toStdString());
        const auto type = fs::symlink_status(target).type();
        if (type == fs::file_type::directory) {
            if (fs::is_empty(target))
                fs::remove(target);
        } else if (type != fs::file_type::not_found) {
            fs::remove(target);
        }
    }
}

// Where the installed child came from, as the log line says it.
QString originText(const std::optional<ChildOrigin>& origin, bool complete) {
    if (!complete)
        return QStringLiteral("whose install never finished");
    if (!origin)
        return QStringLiteral("of unknown origin");
    return origin->From == ChildOrigin::Source::Update ? QStringLiteral("from an update")
                                                       : QStringLiteral("from a shipped copy");
}
} // namespace

QByteArray ShippedStamps(const QString& folder) {
    const fs::path root = toPath(folder);
    Sha256Hash hash;
    const auto add = [&hash](const QByteArray& bytes) { hash.Add(bytes.constData(), bytes.size()); };
    add(Platform::ChangeStamp(folder));
    try {
        for (const fs::path& item : itemsOf(root))
            add(QByteArray::fromStdString(item.native()) + '\0' +
                Platform::ChangeStamp(fromPath(root / item)));
    } catch (const fs::filesystem_error& error) {
        raiseCopyError(error.code(), QStringLiteral("Cannot read the shipped child in ") + folder);
    }
    return hash.Result().toHex();
}

ShippedContent ReadShippedContent(const QString& folder) {
    const fs::path root = toPath(folder);
    ShippedContent content;
    // Before the bytes: a file written while they are read leaves stamps that the next start
    // finds changed, so it reads the copy again.
    content.Stamps = ShippedStamps(folder);
    Sha256Hash hash;
    const auto add = [&hash](const QByteArray& bytes) { hash.Add(bytes.constData(), bytes.size()); };
    try {
        for (const fs::path& item : itemsOf(root)) {
            const fs::path path = root / item;
            const auto status = fs::symlink_status(path);
            const QByteArray name = QByteArray::fromStdString(item.native());
            content.Items << QFile::decodeName(name);
            // Each item framed so that no two folders give the same bytes: its kind, its path up to
            // a NUL (which no path holds), then a link's target up to a NUL or a file's executable
            // bit, size and bytes.
            if (status.type() == fs::file_type::directory) {
                add(QByteArrayLiteral("d") + name + '\0');
            } else if (status.type() == fs::file_type::symlink) {
                add(QByteArrayLiteral("l") + name + '\0' +
                    QByteArray::fromStdString(fs::read_symlink(path).native()) + '\0');
            } else if (status.type() == fs::file_type::regular) {
                QFile file(fromPath(path));
                if (!file.open(QIODevice::ReadOnly))
                    throw IOError(EACCES, QStringLiteral("Cannot read the shipped child's ") +
                                              fromPath(path) + QStringLiteral(": ") + file.errorString());
                const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
                QByteArray head = QByteArrayLiteral("f") + name + '\0' + (executable ? 'x' : '-');
                const quint64 size = quint64(file.size());
                for (int shift = 56; shift >= 0; shift -= 8)
                    head += char((size >> shift) & 0xff);
                add(head);
                constexpr qint64 Piece = 1 << 20;
                while (!file.atEnd()) {
                    const QByteArray piece = file.read(Piece);
                    if (piece.isEmpty() && file.error() != QFileDevice::NoError)
                        throw IOError(EIO, QStringLiteral("Cannot read the shipped child's ") +
                                               fromPath(path) + QStringLiteral(": ") + file.errorString());
                    add(piece);
                }
            }
        }
    } catch (const fs::filesystem_error& error) {
        raiseCopyError(error.code(), QStringLiteral("Cannot read the shipped child in ") + folder);
    }
    content.Digest = hash.Result().toHex();
    return content;
}

namespace {
// Only a shortcut for later starts is lost when the record cannot be written.
void refreshStamps(const QString& applicationFolder, const ChildOrigin& origin) {
    try {
        WriteChildOrigin(toPath(applicationFolder), origin);
    } catch (const std::exception& error) {
        qCDebug(logBundle).noquote() << "The installed child's record was not brought up to date:"
                                     << QString::fromLocal8Bit(error.what());
    }
}
} // namespace

bool InstallShippedChild(const QString& resourceFolder, const QString& applicationFolder,
                         const QString& executableName, const QString& platformKey, const InstallStop& stop) {
    const QDir application(applicationFolder);
    const bool executablePresent =
        !executableName.isEmpty() && QFileInfo::exists(application.filePath(executableName));
    const bool complete = IsMarkedComplete(applicationFolder);
    const QString compiled = QDir(resourceFolder).filePath(QStringLiteral("compiled"));
    if (!QFileInfo(compiled).isDir()) {
        qCInfo(logBundle).noquote()
            << QStringLiteral("Installed child kept as it is: the resources ship none (%1)").arg(compiled);
        return false;
    }
    const QString shipped = QDir(compiled).filePath(platformKey);
    if (!QFileInfo(shipped).isDir()) {
        qCInfo(logBundle).noquote()
            << QStringLiteral("Installed child kept as it is: the resources ship none for %1 (%2)")
                   .arg(platformKey, shipped);
        return !(executablePresent && complete);
    }

    const qint64 shippedVersion = versionIn(shipped);
    const qint64 installedVersion = versionIn(applicationFolder);
    // A record that names another version than the installed child's was left behind by a change
    // that did not record itself: it says nothing about this child.
    std::optional<ChildOrigin> origin = complete ? ReadChildOrigin(applicationFolder) : std::nullopt;
    if (origin && origin->Version != installedVersion)
        origin.reset();

    // Read once per start, and only when a decision needs it; not at all when the record's stamps
    // say the shipped copy is the one whose digest it holds.
    std::optional<ShippedContent> content;
    const auto shippedContent = [&]() -> const ShippedContent& {
        if (content)
            return *content;
        if (origin && origin->From == ChildOrigin::Source::Shipped && !origin->Stamps.isEmpty()) {
            const QByteArray stamps = ShippedStamps(shipped);
            if (stamps == origin->Stamps)
                content = ShippedContent{origin->Digest, origin->Items, stamps};
        }
        if (!content)
            content = ReadShippedContent(shipped);
        return *content;
    };
    const auto shippedOrigin = [&] {
        return ChildOrigin::Shipped(shippedVersion, shippedContent().Digest, shippedContent().Items,
                                    shippedContent().Stamps);
    };

    if (executablePresent) {
        const QString from = originText(origin, complete);
        std::optional<QString> replaceWhy;
        QString keepWhy;
        if (origin && origin->From == ChildOrigin::Source::Shipped) {
            // A host runs the child it ships: any other shipped copy than the one installed
            // replaces it, whatever the versions say (two builds of one application share the
            // data folder, and each must show its own page).
            if (shippedContent().Digest == origin->Digest) {
                keepWhy = QStringLiteral("version %1 from a shipped copy, which is unchanged")
                              .arg(installedVersion);
                // The same bytes under new stamps (a reinstalled package, a record from before
                // stamps): recorded, so that the next start need not read the copy again.
                if (shippedContent().Stamps != origin->Stamps)
                    refreshStamps(applicationFolder, shippedOrigin());
            } else
                replaceWhy = QStringLiteral("version %1; its content differs from the shipped copy installed "
                                            "before (version %2)")
                                 .arg(shippedVersion)
                                 .arg(installedVersion);
        } else if (shippedVersion > installedVersion) {
            replaceWhy = QStringLiteral("version %1, newer than the installed version %2 %3")
                             .arg(shippedVersion)
                             .arg(installedVersion)
                             .arg(from);
        } else if (installedVersion > shippedVersion) {
            // An update may have brought a newer child than the package's; an older shipped
            // copy never replaces it.
            keepWhy = QStringLiteral("version %1 %2, newer than the shipped %3")
                          .arg(installedVersion)
                          .arg(from)
                          .arg(shippedVersion);
        } else if (origin) {
            keepWhy = QStringLiteral("version %1 from an update, as new as the shipped %2")
                          .arg(installedVersion)
                          .arg(shippedVersion);
        } else if (holdsShippedCopy(toPath(shipped), toPath(applicationFolder))) {
            // Installed by a host that kept no record, or cut short after its last file: it is the
            // shipped copy, and is recorded as such from now on.
            keepWhy = QStringLiteral("version %1, the same as the shipped copy").arg(installedVersion);
            WriteChildOrigin(toPath(applicationFolder), shippedOrigin());
        } else {
            replaceWhy = QStringLiteral("version %1; the installed version %2 %3 differs from it")
                             .arg(shippedVersion)
                             .arg(installedVersion)
                             .arg(from);
        }
        if (!replaceWhy) {
            if (!complete)
                MarkComplete(applicationFolder);
            qCInfo(logBundle).noquote() << QStringLiteral("Installed child kept: ") + keepWhy;
            return false;
        }
        const QStringList before =
            origin && origin->From == ChildOrigin::Source::Shipped ? origin->Items : QStringList();
        try {
            const ChildOrigin recorded = shippedOrigin();
            InstallStaged(
                applicationFolder,
                [&](const fs::path& staging) {
                    copyShipped(toPath(shipped), staging, false, stop);
                    removeDropped(staging, before, recorded.Items);
                },
                {}, recorded);
        } catch (const InstallStopped&) {
            throw;
        } catch (const std::exception& error) {
            // A child whose install never finished cannot be counted on to start: its failure
            // is the start's.
            if (!complete) {
                if (const auto* fileError = dynamic_cast<const fs::filesystem_error*>(&error))
                    raiseCopyError(fileError->code(),
                                   QStringLiteral("Failed to copy the application to ") + applicationFolder);
                throw;
            }
            qCWarning(logBundle).noquote()
                << QStringLiteral(
                       "The shipped child version %1 could not replace the installed version %2; the "
                       "installed child is kept: %3")
                       .arg(shippedVersion)
                       .arg(installedVersion)
                       .arg(QString::fromLocal8Bit(error.what()));
            return false;
        }
        qCInfo(logBundle).noquote() << QStringLiteral("Shipped child installed: ") + *replaceWhy;
        return true;
    }

    // No executable. Whole all the same (an update brought only part of the child): what is
    // missing is added and every file already there stays as it is, unless the shipped child is
    // newer, whose files then replace theirs. Otherwise nothing usable is installed, and the
    // shipped child is.
    const bool keepExisting = complete && shippedVersion <= installedVersion;
    QString why;
    if (keepExisting)
        why =
            QStringLiteral("its missing files added to the installed version %1, which lacked its executable")
                .arg(installedVersion);
    else if (complete)
        why = QStringLiteral("version %1, newer than the installed version %2, which lacked its executable")
                  .arg(shippedVersion)
                  .arg(installedVersion);
    else if (QFileInfo::exists(applicationFolder) && !QDir(applicationFolder).isEmpty())
        why = QStringLiteral(
                  "version %1, as the installed child has no executable and its install never finished")
                  .arg(shippedVersion);
    else
        why = QStringLiteral("version %1, as none was installed").arg(shippedVersion);
    try {
        // Files kept from before make the record of the child they belonged to stay true.
        const std::optional<ChildOrigin> recorded = keepExisting ? origin : shippedOrigin();
        InstallStaged(
            applicationFolder,
            [&](const fs::path& staging) { copyShipped(toPath(shipped), staging, keepExisting, stop); }, {},
            recorded);
    } catch (const InstallStopped&) {
        throw;
    } catch (const fs::filesystem_error& error) {
        raiseCopyError(error.code(),
                       QStringLiteral("Failed to copy the application to ") + applicationFolder);
    }
    qCInfo(logBundle).noquote() << QStringLiteral("Shipped child installed: ") + why;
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
