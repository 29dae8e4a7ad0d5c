#include "update/update_steps.h"

#include <filesystem>

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "core/errors.h"
#include "core/log.h"
#include "update/manifest.h"
#include "update/signature.h"
#include "update/updater.h"

namespace TessavinBundle {

namespace {

const char* roleName(UpdateRole role) {
    return role == UpdateRole::Child ? "child" : "host";
}

// The step's first part, whose errors reach the caller: the folder must be known and present.
void prepareFolder(const QString& applicationFolder) {
    if (applicationFolder.isEmpty())
        throw BundleError(QStringLiteral("Unable to locate user path."));
    RecoverInterruptedUpdate(applicationFolder);
    if (!QDir().mkpath(applicationFolder))
        throw IOError(EACCES, QStringLiteral("Cannot create ") + applicationFolder);
}

// The manifest's offer for role when it is newer than current and names an address for this
// platform and family; nothing otherwise.
std::optional<UpdateEntry> newerOffer(const UpdateContext& context, UpdateRole role, qint64 current,
                                      const UpdateStop& stop) {
    FetchOptions fetch;
    fetch.UserAgent = context.UserAgent;
    fetch.Limit = context.ManifestLimit;
    fetch.TrustedCertificates = context.TrustedCertificates;
    fetch.Stop = stop;
    const std::optional<QByteArray> text = FetchManifest(context.ManifestURL, fetch);
    if (!text || text->isEmpty())
        return std::nullopt;
    UpdateEntry entry;
    try {
        entry = ManifestEntry(ParseManifest(*text), role, context.PlatformKey, context.FamilyKey);
    } catch (const std::exception& error) {
        qCInfo(logUpdate).noquote() << "Manifest at" << context.ManifestURL << "ignored:" << error.what();
        return std::nullopt;
    }
    if (entry.Version <= current || entry.Address.isEmpty())
        return std::nullopt;
    qCInfo(logUpdate).noquote() << "The manifest offers the" << roleName(role) << "version" << entry.Version
                                << "(installed:" << current << ") from" << entry.Address;
    return entry;
}

// With a project key, a signature must come with the offer; a malformed one is known before any
// download.
bool signatureAcceptable(const UpdateContext& context, const UpdateEntry& entry, UpdateRole role) {
    if (context.PublicKey.isEmpty())
        return true;
    QByteArray bytes;
    const char* problem = nullptr;
    if (entry.Signature.trimmed().isEmpty())
        problem = "no signature for this platform";
    else if (!DecodeBase64(entry.Signature, bytes))
        problem = "signature is not valid Base64";
    if (!problem)
        return true;
    qCWarning(logUpdate).noquote()
        << QStringLiteral("The %1 update was refused:").arg(QLatin1String(roleName(role))) << problem;
    return false;
}

// Downloads entry to destination and checks its signature; false (logged, no file left) on any
// failure.
bool fetchPayload(const UpdateContext& context, const UpdateEntry& entry, const QString& destination,
                  UpdateRole role, const UpdateProgress& progress, const UpdateStop& stop) {
    Updater::Options options;
    options.UserAgent = context.UserAgent;
    options.StallLimit = context.StallLimit;
    options.TrustedCertificates = context.TrustedCertificates;
    Updater worker(entry.Address, destination, options);
    if (!worker.RunToEnd(progress, stop)) {
        qCWarning(logUpdate).noquote()
            << "The" << roleName(role) << "update's download failed:" << worker.Failure();
        return false;
    }
    if (context.PublicKey.isEmpty())
        return true;
    const SignatureCheck check = VerifyFileSignature(destination, entry.Signature, context.PublicKey);
    if (check == SignatureCheck::Valid)
        return true;
    qCWarning(logUpdate).noquote()
        << QStringLiteral("The %1 update was refused:").arg(QLatin1String(roleName(role)))
        << SignatureCheckText(check);
    QFile::remove(destination);
    return false;
}

} // namespace

QString PayloadFileOf(const QString& applicationFolder) {
    return QDir::cleanPath(applicationFolder) + QStringLiteral(".update-payload.zip");
}

void RecoverInterruptedUpdate(const QString& applicationFolder) {
    RecoverInterruptedInstall(applicationFolder);
    QFile::remove(PayloadFileOf(applicationFolder));
}

bool ApplicationUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                               const UpdateStop& stop) {
    prepareFolder(context.ApplicationFolder);
    if (context.ManifestURL.isEmpty())
        return false;
    try {
        const auto entry = newerOffer(context, UpdateRole::Child, context.InstalledVersion, stop);
        if (!entry || !signatureAcceptable(context, *entry, UpdateRole::Child))
            return false;
        const QString payload = PayloadFileOf(context.ApplicationFolder);
        if (!fetchPayload(context, *entry, payload, UpdateRole::Child, progress, stop))
            return false;
        try {
            InstallArchive(payload, context.ApplicationFolder, context.Limits);
        } catch (const ArchiveError& error) {
            QFile::remove(payload);
            qCWarning(logUpdate).noquote() << "The child update was refused:" << error.what();
            return false;
        }
        QFile::remove(payload);
        qCInfo(logUpdate).noquote() << "Installed the child version" << entry->Version;
        return true;
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote() << "The child update failed:" << error.what();
        return false;
    }
}

std::optional<QString> SelfUpdateIfNeeded(const UpdateContext& context, const UpdateProgress& progress,
                                          const UpdateStop& stop) {
    prepareFolder(context.ApplicationFolder);
    if (context.ManifestURL.isEmpty())
        return std::nullopt;
    try {
        const auto entry = newerOffer(context, UpdateRole::Parent, context.HostBuildNumber, stop);
        if (!entry)
            return std::nullopt;
        const QString name = HostUpdateFileName(entry->Address);
        if (name.isEmpty()) {
            qCWarning(logUpdate).noquote()
                << "The host update's address names no file type:" << entry->Address;
            return std::nullopt;
        }
        if (!signatureAcceptable(context, *entry, UpdateRole::Parent))
            return std::nullopt;
        const QString destination = QDir(context.ApplicationFolder).filePath(name);
        if (!fetchPayload(context, *entry, destination, UpdateRole::Parent, progress, stop))
            return std::nullopt;
        qCInfo(logUpdate).noquote() << "Downloaded the host version" << entry->Version << "to" << destination;
        return destination;
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote() << "The host update failed:" << error.what();
        return std::nullopt;
    }
}

QString HostUpdateFileName(const QString& address) {
    const QString path = QUrl(address).path(QUrl::FullyEncoded);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString extension = segment.mid(dot + 1);
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]+$"));
    if (!plain.match(extension).hasMatch())
        return {};
    return QStringLiteral("update.") + extension;
}

FileOpener DesktopOpener() {
    return [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
}

bool OpenHostUpdate(const QString& file, const FileOpener& opener) {
    bool opened = false;
    try {
        opened = opener && opener(file);
    } catch (const std::exception& error) {
        qCWarning(logUpdate).noquote() << "Opening" << file << "failed:" << error.what();
        return false;
    }
    if (!opened)
        qCWarning(logUpdate).noquote() << "No application opened" << file;
    else
        qCInfo(logUpdate).noquote() << "Handed" << file << "to the desktop; the window closes";
    return opened;
}

} // namespace TessavinBundle
