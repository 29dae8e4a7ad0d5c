#include "platform/start_at_login.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "core/errors.h"
#include "platform/file_system.h"

namespace TessavinBundle::Platform {

namespace {

// The autostart folders in the order they count: the user's ($XDG_CONFIG_HOME/autostart) first,
// then the system's ($XDG_CONFIG_DIRS, /etc/xdg by default), whose entries the user's hide.
QStringList autostartFolders() {
    QStringList folders;
    for (const QString& config : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        folders << QDir(config).filePath(QStringLiteral("autostart"));
    return folders;
}

QString userFolder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("autostart"));
}

QByteArray readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw IOError::FromErrno(file.error() == QFileDevice::PermissionsError ? EACCES : EIO,
                                 QStringLiteral("Cannot read the autostart entry %1").arg(path));
    return file.readAll();
}

// The first entry of that name in the autostart folders decides; nullopt when there is none.
std::optional<QString> deciding(const QString& name) {
    for (const QString& folder : autostartFolders()) {
        const QString path = QDir(folder).filePath(name);
        if (QFileInfo(path).isFile())
            return path;
    }
    return std::nullopt;
}

} // namespace

QString StartAtLoginFile(const LoginItem& item) {
    return QDir(userFolder()).filePath(AutostartFileName(item));
}

bool StartsAtLogin(const LoginItem& item) {
    const std::optional<QString> entry = deciding(AutostartFileName(item));
    return entry && AutostartEntryStarts(readEntry(*entry));
}

void SetStartAtLogin(const LoginItem& item, bool enabled) {
    const QString path = StartAtLoginFile(item);
    if (enabled) {
        const QByteArray text = AutostartEntryText(item);
        MakeFolders(userFolder());
        ReplaceFile(path, std::string_view(text.constData(), size_t(text.size())));
        return;
    }
    if (std::remove(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw IOError::FromErrno(errno, QStringLiteral("Cannot remove the autostart entry %1").arg(path));
    // An entry of the system's with the same name (one a package installed) would still start the
    // application: the user's own entry hides it, as the desktop's settings do.
    if (StartsAtLogin(item)) {
        QByteArray text = AutostartEntryText(item);
        text.append("Hidden=true\n");
        MakeFolders(userFolder());
        ReplaceFile(path, std::string_view(text.constData(), size_t(text.size())));
    }
}

} // namespace TessavinBundle::Platform
