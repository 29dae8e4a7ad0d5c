#include "update/update_steps.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QTimer>
#include <QUrl>

#include "core/errors.h"
#include "core/log.h"
#include "platform/desktop_open.h"
#include "update/manifest.h"
#include "update/release_statement.h"
#include "update/update_key.h"
#include "update/update_timing.h"
#include "update/updater.h"

namespace TessavinBundle {

namespace {

// A host update is named after its version, so a file the desktop's installer may still be
// reading is replaced only by the same release and removed only once the host is that new.
const QRegularExpression& hostUpdateName() {
    static const QRegularExpression name(QStringLiteral("^update-(-?\\d+)\\.[A-Za-z0-9]+$"));
    return name;
}
const QString PartialSuffix = QStringLiteral(".partial");

const char* roleName(UpdateRole role) {
    return role == UpdateRole::Child ? "child" : "host";
}

// The role's key in the manifest and in a release statement.
QString roleKey(UpdateRole role) {
    return role == UpdateRole::Child ? QStringLiteral("child") : QStringLiteral("parent");
}

void logRefusal(UpdateRole role, const QString& why) {
    qCWarning(logUpdate).noquote()
        << QStringLiteral("The %1 update was refused:").arg(QLatin1String(roleName(role))) << why;
}

QStringList typesOrDefault(const QStringList& types) {
    return types.isEmpty() ? Platform::InstallerPackageTypes() : types;
}

bool isLoopback(const QString& host) {
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           QHostAddress(host).isLoopback();
}

// Why an address may not be fetched: only https:// and http:// are, and without a key plain
// http:// only on the loopback address (the local update server of the demo and the tests), as
// anyone on the way could otherwise install child code that the host then runs.
std::optional<QString> addressRefusal(const QString& address, const UpdateContext& context) {
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return std::nullopt;
    if (scheme != QLatin1String("http"))
        return QStringLiteral("the address %1 is neither https:// nor http://").arg(address);
    if (context.PublicKey || context.AllowUnsignedHttp || isLoopback(url.host()))
        return std::nullopt;
    return QStringLiteral("the address %1 is plain http:// and the project has no update key (accepted "
                          "only on the loopback address, or with AllowUnsignedHttpUpdates)")
        .arg(address);
}

// The prepared step's first part, whose errors reach the caller: the folder must be known.
void requireFolder(const QString& applicationFolder) {
    if (applicationFolder.isEmpty())
        throw BundleError(QStringLiteral("Unable to locate user path."));
}

// The manifest's offer for role when it names an address for this platform and family, whatever
// its version; nothing otherwise.
std::optional<UpdateEntry> manifestOffer(const UpdateContext& context, UpdateRole role,
                                         const UpdateStop& stop) {
    if (const auto why = addressRefusal(context.ManifestURL, context)) {
        logRefusal(role, QStringLiteral("the manifest: ") + *why);
        return std::nullopt;
    }
    FetchOptions fetch;
    fetch.UserAgent = context.UserAgent;
    fetch.Limit = context.ManifestLimit;
    fetch.TrustedCertificates = context.TrustedCertificates;
    fetch.Stop = stop;
    const std::optional<QByteArray> text = context.Manifest
                                               ? context.Manifest->Fetch(context.ManifestURL, fetch)
                                               : FetchManifest(context.ManifestURL, fetch);
    if (!text || text->isEmpty())
        return std::nullopt;
    UpdateEntry entry;
    try {
        entry = ManifestEntry(ParseManifest(*text), role, context.PlatformKey, context.FamilyKey);
    } catch (const std::exception& error) {
        qCInfo(logUpdate).noquote() << "Manifest at" << context.ManifestURL << "ignored:" << error.what();
        return std::nullopt;
    }
    if (entry.Address.isEmpty())
        return std::nullopt;
    return entry;
}

// Why the offer may not be downloaded. With a project key that is anything short of a release
// statement signed with it that names this offer exactly (release then holds it).
std::optional<QString> offerRefusal(const UpdateContext& context, const UpdateEntry& entry, UpdateRole role,
                                    std::optional<SignedRelease>& release) {
    if (const auto why = addressRefusal(entry.Address, context))
        return why;
    if (!context.PublicKey)
        return std::nullopt;
    if (entry.Release.is_null())
        return entry.Signature.trimmed().isEmpty()
                   ? QStringLiteral("no release statement for this platform and family")
                   : QStringLiteral("signature is of the payload alone, not a release statement; sign "
                                    "with tessavinbundle-sign entry");
    SignedRelease signedRelease;
    try {
        signedRelease = ReleaseFromJson(entry.Release);
    } catch (const std::invalid_argument& error) {
        return QStringLiteral("the release statement is malformed: ") + QString::fromUtf8(error.what());
    }
    const ReleaseOffer offer{roleKey(role),
                             context.PlatformKey,
                             context.FamilyKey,
                             entry.Version,
                             AddressFileName(entry.Address),
                             context.BundleID};
    const ReleaseTerms terms{context.Now, context.AllowLegacyStatements};
    if (const auto why = ReleaseRefusal(signedRelease, offer, *context.PublicKey, terms))
        return why;
    release = signedRelease;
    return std::nullopt;
}

// A keyed host holds the statement of an offer it does not take to the same rules: a manifest
// served unchanged for ever, hiding newer releases, then shows as expired in the log instead of
// looking like "no update".
void checkUntakenOffer(const UpdateContext& context, const UpdateEntry& entry, UpdateRole role) {
    if (!context.PublicKey)
        return;
    std::optional<SignedRelease> release;
    if (const auto why = offerRefusal(context, entry, role, release))
        logRefusal(role, *why);
}

// A key that is given but unusable refuses the step before anything is fetched.
bool keyRefused(const UpdateContext& context, UpdateRole role) {
    const auto why = UpdateKeyRefusal(context.PublicKey);
    if (why)
        logRefusal(role, *why);
    return why.has_value();
}

void logOffer(UpdateRole role, const UpdateEntry& entry, qint64 current) {
    qCInfo(logUpdate).noquote() << QStringLiteral(
                                       "The manifest offers the %1 version %2 (installed: %3) from %4")
                                       .arg(QLatin1String(roleName(role)))
                                       .arg(entry.Version)
                                       .arg(current)
                                       .arg(entry.Address);
}

// Downloads entry to destination, which must not exist yet. A signed release bounds the
// download by its size and is checked against the bytes as they arrived; an unsigned one is
// bounded by the project's limit and the disk's free space. False (logged, no file left) on any
// failure.
bool fetchPayload(const UpdateContext& context, const UpdateEntry& entry,
                  const std::optional<SignedRelease>& release, const QString& destination, UpdateRole role,
                  const UpdateProgress& progress, const UpdateStop& stop) {
    Updater::Options options;
    options.UserAgent = context.UserAgent;
    options.StallLimit = context.StallLimit;
    options.TrustedCertificates = context.TrustedCertificates;
    std::optional<quint64> freeBytes = context.Limits.FreeBytes;
    if (!freeBytes) {
        const QStorageInfo disk(QFileInfo(destination).absolutePath());
        if (disk.isValid() && disk.bytesAvailable() >= 0)
            freeBytes = quint64(disk.bytesAvailable());
    }
    if (release) {
        if (freeBytes && release->Statement.Size > *freeBytes) {
            logRefusal(role, QStringLiteral("the release has %1 bytes, the disk only %2 free")
                                 .arg(release->Statement.Size)
                                 .arg(*freeBytes));
            return false;
        }
        options.MaxBytes = release->Statement.Size;
        options.HashSha256 = true;
    } else {
        options.MaxBytes = std::min(context.UnsignedLimit, freeBytes.value_or(context.UnsignedLimit));
    }
    Updater worker(entry.Address, destination, options);
    if (!worker.RunToEnd(progress, stop)) {
        qCWarning(logUpdate).noquote()
            << "The" << roleName(role) << "update's download failed:" << worker.Failure();
        return false;
    }
    if (release) {
        if (const auto why = PayloadRefusal(release->Statement, worker.Received(), worker.Sha256())) {
            QFile::remove(destination);
            logRefusal(role, *why);
            return false;
        }
        return true;
    }
    qCWarning(logUpdate).noquote()
        << QStringLiteral(
               "The %1 version %2 is not signed (the project has no update key); it is %3 unchecked")
               .arg(QLatin1String(roleName(role)))
               .arg(entry.Version)
               .arg(role == UpdateRole::Child ? QLatin1String("installed")
                                              : QLatin1String("handed to the desktop"));
    return true;
}

// Removes what earlier host updates left in their folder: unfinished downloads, and finished
// ones of a version this host has reached. Only names this step writes are touched.
void removeHostLeftovers(const QString& folder, qint64 buildNumber) {
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral("update-*")}, QDir::Files | QDir::Hidden)) {
        const bool partial = name.endsWith(PartialSuffix);
        const auto match = hostUpdateName().match(partial ? name.chopped(PartialSuffix.size()) : name);
        if (match.hasMatch() && (partial || match.captured(1).toLongLong() <= buildNumber))
            QFile::remove(dir.filePath(name));
    }
}

// Puts a verified host update in place under its final name and removes the finished files of
// older releases, which it supersedes.
bool placeHostUpdate(const QString& partial, const QString& destination) {
    std::error_code error;
    std::filesystem::rename(partial.toStdString(), destination.toStdString(), error);
    if (error) {
        QFile::remove(partial);
        qCWarning(logUpdate).noquote() << "The host update could not be renamed to" << destination << "-"
                                       << QString::fromStdString(error.message());
        return false;
    }
    const QFileInfo placed(destination);
    for (const QFileInfo& other : placed.dir().entryInfoList({QStringLiteral("update-*")}, QDir::Files))
        if (other.fileName() != placed.fileName() && hostUpdateName().match(other.fileName()).hasMatch())
            QFile::remove(other.filePath());
    return true;
}

} // namespace

QString PayloadFileOf(const QString& applicationFolder) {
    return QDir::cleanPath(applicationFolder) + QStringLiteral(".update-payload.zip");
}

QString HostUpdateFolderOf(const QString& applicationFolder) {
    return QDir::cleanPath(applicationFolder) + QStringLiteral(".host-update");
}

void RecoverInterruptedUpdate(const QString& applicationFolder) {
    RecoverInterruptedInstall(applicationFolder);
    QFile::remove(PayloadFileOf(applicationFolder));
}

bool ApplicationUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                               const UpdateStop& stop) {
    requireFolder(context.ApplicationFolder);
    RecoverInterruptedUpdate(context.ApplicationFolder);
    if (!QDir().mkpath(context.ApplicationFolder))
        throw IOError(EACCES, QStringLiteral("Cannot create ") + context.ApplicationFolder);
    if (context.ManifestURL.isEmpty() || keyRefused(context, UpdateRole::Child))
        return false;
    try {
        StepClock clock;
        const auto entry = manifestOffer(context, UpdateRole::Child, stop);
        clock.Lap("manifest");
        if (!entry)
            return false;
        const qint64 floor = std::max(context.InstalledVersion, context.VersionFloor);
        if (entry->Version <= floor) {
            checkUntakenOffer(context, *entry, UpdateRole::Child);
            if (entry->Version > context.InstalledVersion)
                logRefusal(UpdateRole::Child,
                           QStringLiteral("version %1 is not above version %2, installed here before (an "
                                          "older child folder does not lower that)")
                               .arg(entry->Version)
                               .arg(floor));
            return false;
        }
        std::optional<SignedRelease> release;
        if (const auto why = offerRefusal(context, *entry, UpdateRole::Child, release)) {
            logRefusal(UpdateRole::Child, *why);
            return false;
        }
        clock.Lap("statement");
        logOffer(UpdateRole::Child, *entry, context.InstalledVersion);
        const QString payload = PayloadFileOf(context.ApplicationFolder);
        if (!fetchPayload(context, *entry, release, payload, UpdateRole::Child, progress, stop))
            return false;
        clock.Lap("download");
        try {
            InstallArchive(payload, context.ApplicationFolder, context.Limits, {}, {},
                           ChildOrigin::Update(entry->Version));
        } catch (const ArchiveError& error) {
            QFile::remove(payload);
            logRefusal(UpdateRole::Child, QString::fromUtf8(error.what()));
            return false;
        }
        clock.Lap("install");
        QFile::remove(payload);
        clock.Lap("payload removed");
        qCInfo(logUpdate).noquote() << "Installed the child version" << entry->Version;
        if (context.ChildInstalled)
            context.ChildInstalled(entry->Version);
        return true;
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote() << "The child update failed:" << error.what();
        return false;
    }
}

std::optional<QString> SelfUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                                          const UpdateStop& stop) {
    requireFolder(context.ApplicationFolder);
    if (context.ManifestURL.isEmpty() || keyRefused(context, UpdateRole::Parent))
        return std::nullopt;
    try {
        const QString folder = HostUpdateFolderOf(context.ApplicationFolder);
        removeHostLeftovers(folder, context.HostBuildNumber);
        const auto entry = manifestOffer(context, UpdateRole::Parent, stop);
        if (!entry)
            return std::nullopt;
        // Only an installer package is ever handed to the desktop: a top-level manifest also
        // offers the child's archive to the host, and opening that would close the window at
        // every start.
        const QString name = HostUpdateFileName(entry->Address, entry->Version);
        const bool package = !name.isEmpty() && IsHostUpdateType(name, context.HostUpdateTypes);
        if (entry->Version <= context.HostBuildNumber) {
            // The child's archive of a top-level manifest is no host release to check.
            if (package)
                checkUntakenOffer(context, *entry, UpdateRole::Parent);
            return std::nullopt;
        }
        if (!package) {
            qCInfo(logUpdate).noquote()
                << QStringLiteral("The host update from %1 was refused: only installer "
                                  "packages (%2) are downloaded")
                       .arg(entry->Address,
                            typesOrDefault(context.HostUpdateTypes).join(QLatin1String(", ")));
            return std::nullopt;
        }
        std::optional<SignedRelease> release;
        if (const auto why = offerRefusal(context, *entry, UpdateRole::Parent, release)) {
            logRefusal(UpdateRole::Parent, *why);
            return std::nullopt;
        }
        logOffer(UpdateRole::Parent, *entry, context.HostBuildNumber);
        if (!QDir().mkpath(folder))
            throw IOError(EACCES, QStringLiteral("Cannot create ") + folder);
        const QString destination = QDir(folder).filePath(name);
        const QString partial = destination + PartialSuffix;
        if (!fetchPayload(context, *entry, release, partial, UpdateRole::Parent, progress, stop) ||
            !placeHostUpdate(partial, destination))
            return std::nullopt;
        qCInfo(logUpdate).noquote() << "Downloaded the host version" << entry->Version << "to" << destination;
        return destination;
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote() << "The host update failed:" << error.what();
        return std::nullopt;
    }
}

std::optional<QByteArray> ManifestOnce::Fetch(const QString& url, const FetchOptions& options) {
    if (mUrl == url)
        return mBody;
    std::optional<QByteArray> body = FetchManifest(url, options);
    if (options.Stop && options.Stop())
        return body;
    mUrl = url;
    mBody = body;
    return body;
}

QString HostUpdateFileName(const QString& address, qint64 version) {
    const QString path = QUrl(address).path(QUrl::FullyEncoded);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString extension = segment.mid(dot + 1);
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]+$"));
    if (!plain.match(extension).hasMatch())
        return {};
    return QStringLiteral("update-%1.%2").arg(version).arg(extension);
}

bool IsHostUpdateType(const QString& fileName, const QStringList& types) {
    const QString extension = QFileInfo(fileName).suffix();
    return !extension.isEmpty() && typesOrDefault(types).contains(extension, Qt::CaseInsensitive);
}

void OpenHostUpdate(const QString& file, QObject* context, std::function<void(bool opened)> done,
                    const HostOpenOptions& options) {
    // Every answer comes from the event loop, never from inside this call.
    const auto answerLater = [context, done](bool opened) {
        QMetaObject::invokeMethod(
            context,
            [done, opened] {
                if (done)
                    done(opened);
            },
            Qt::QueuedConnection);
    };
    if (!IsHostUpdateType(file, options.Types)) {
        qCWarning(logUpdate).noquote()
            << QStringLiteral("%1 was not opened: only installer packages (%2) are handed to the desktop")
                   .arg(file, typesOrDefault(options.Types).join(QLatin1String(", ")));
        return answerLater(false);
    }
    if (!QFileInfo(file).isFile()) {
        qCWarning(logUpdate).noquote() << file << "was not opened: there is no such file";
        return answerLater(false);
    }
    const Platform::OpenCommand command = Platform::DesktopOpenCommand(file);
    if (command.Program.isEmpty()) {
        qCWarning(logUpdate).noquote()
            << QStringLiteral("%1 was not opened: there is no %2 on PATH").arg(file, command.Name);
        return answerLater(false);
    }

    // The process outlives a closing window: it is never killed for that, only for taking too
    // long, and it removes itself once it has exited.
    auto* process = new QProcess;
    process->setProgram(command.Program);
    process->setArguments(command.Arguments);
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    // The installer it starts runs with the user's rights for a long while: nothing of the
    // host's (its sockets, its databases) goes with it.
    Platform::InheritStandardStreamsOnly(*process);
    auto* deadline = new QTimer(process);
    deadline->setSingleShot(true);
    auto reported = std::make_shared<bool>(false);
    const QString name = command.Name;
    const auto report = [reported, done, file, name](bool opened, const QString& why) {
        if (*reported)
            return;
        *reported = true;
        if (opened)
            qCInfo(logUpdate).noquote() << name << "opened" << file;
        else
            qCWarning(logUpdate).noquote() << QStringLiteral("%1 did not open %2: %3").arg(name, file, why);
        if (done)
            done(opened);
    };
    QObject::connect(process, &QProcess::finished, context, [report](int code, QProcess::ExitStatus status) {
        if (status != QProcess::NormalExit)
            report(false, QStringLiteral("it crashed"));
        else
            report(code == 0, QStringLiteral("it exited with %1").arg(code));
    });
    QObject::connect(
        process, &QProcess::errorOccurred, context, [report, process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                report(false, QStringLiteral("it could not be started: ") + process->errorString());
        });
    QObject::connect(deadline, &QTimer::timeout, context, [report, limit = options.Limit] {
        report(false, QStringLiteral("it did not exit within %1 s").arg(limit.count() / 1000.0));
    });
    // After the report: the opener that hangs is ended, and the object goes once it has exited.
    QObject::connect(deadline, &QTimer::timeout, process, &QProcess::kill);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
    // Started from the event loop, so even a failure to start is reported after this call.
    QTimer::singleShot(0, context, [process, deadline, limit = options.Limit] {
        deadline->start(limit);
        process->start();
    });
    QObject::connect(context, &QObject::destroyed, process, [process] {
        if (process->state() == QProcess::NotRunning)
            process->deleteLater();
    });
}

} // namespace TessavinBundle
