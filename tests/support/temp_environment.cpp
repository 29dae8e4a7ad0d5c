/*
 * Points HOME and the four XDG folder variables into a new temporary folder for an instance's
 * lifetime, then writes the saved values back. Reserve, run earlier, makes sure every variable
 * already exists, so these later calls only replace values. Path and WriteFile work below the root
 * and create missing parent folders.
 */
#include "support/temp_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

namespace TessavinBundle::Testing {

namespace {
// These five variables are the ones that Reserve creates, the constructor saves and overrides, and
// the destructor restores.
const char* const Variables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR"};
}

void TempEnvironment::Reserve() {
    for (const char* name : Variables)
        if (!qEnvironmentVariableIsSet(name))
            qputenv(name, QByteArray(""));
}

TempEnvironment::TempEnvironment() {
    if (!mDir.isValid())
        throw std::runtime_error("cannot create a temporary folder");
    for (const char* name : Variables)
        mSaved[name] = qgetenv(name);
    const QString root = mDir.path();
    QDir(root).mkpath(QStringLiteral("home/.local/share"));
    QDir(root).mkpath(QStringLiteral("home/.config"));
    QDir(root).mkpath(QStringLiteral("home/.cache"));
    QDir(root).mkpath(QStringLiteral("runtime"));
    // Owner-only, as the XDG rules ask of XDG_RUNTIME_DIR.
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", (root + QStringLiteral("/home")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/home/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/home/.config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/home/.cache")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
}

TempEnvironment::~TempEnvironment() {
    // A variable that was not set goes back to empty, which the XDG rules and Qt read as not set.
    for (const auto& [name, saved] : mSaved)
        qputenv(name.constData(), saved);
}

QString TempEnvironment::DataHome() const {
    return mDir.path() + QStringLiteral("/home/.local/share");
}

QString TempEnvironment::Path(const QString& relative) const {
    const QString path = QDir(mDir.path()).filePath(relative);
    // Only the parent folders are made; the file itself is left to the caller.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return path;
}

QString TempEnvironment::WriteFile(const QString& relative, const QByteArray& content) const {
    const QString path = Path(relative);
    QFile file(path);
    // Truncate replaces any earlier content; a short write throws with the path.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

QByteArray ReadAll(const QString& path) {
    QFile file(path);
    // A missing file and an empty file both give an empty array.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace TessavinBundle::Testing
