/*
 * Writes, checks and removes a launchd property list in the user's LaunchAgents folder so the
 * item's program starts at login. Its file name comes from the item's autostart entry name, and
 * its text names the item's Id as Label, the program and its arguments, and RunAtLoad. The file's
 * presence is the only state: StartsAtLogin looks for it and SetStartAtLogin writes or deletes it.
 */
#include "platform/start_at_login.h"

#include <cerrno>
#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/errors.h"
#include "platform/file_system.h"

namespace TessavinBundle::Platform {

namespace {

// launchd starts the agents in this folder as the user logs in.
QString agentsFolder() {
    return QDir::home().filePath(QStringLiteral("Library/LaunchAgents"));
}

QString plistText(const QString& text) {
    // Escapes &, <, > and quotes so an Id or argument holding them still leaves well-formed XML
    // inside <string>.
    return text.toHtmlEscaped();
}

// The identifier names the file, as an autostart entry's does on Linux.
QString agentFileName(const LoginItem& item) {
    QString name = AutostartFileName(item);
    // Drops eight characters, the length of ".desktop", so "app.desktop" becomes "app", then
    // "app.plist".
    name.chop(int(qstrlen(".desktop")));
    return name + QStringLiteral(".plist");
}

QByteArray agentText(const LoginItem& item) {
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                  "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                  "<plist version=\"1.0\">\n<dict>\n");
    text += QStringLiteral("  <key>Label</key>\n  <string>%1</string>\n").arg(plistText(item.Id));
    text += QStringLiteral("  <key>ProgramArguments</key>\n  <array>\n");
    // The program goes first, so it is ProgramArguments' first element, ahead of its arguments.
    for (const QString& argument : QStringList{item.Program} + item.Arguments)
        text += QStringLiteral("    <string>%1</string>\n").arg(plistText(argument));
    text += QStringLiteral("  </array>\n  <key>RunAtLoad</key>\n  <true/>\n</dict>\n</plist>\n");
    return text.toUtf8();
}

} // namespace

QString StartAtLoginFile(const LoginItem& item) {
    return QDir(agentsFolder()).filePath(agentFileName(item));
}

bool StartsAtLogin(const LoginItem& item) {
    return QFileInfo(StartAtLoginFile(item)).isFile();
}

void SetStartAtLogin(const LoginItem& item, bool enabled) {
    const QString path = StartAtLoginFile(item);
    if (enabled) {
        const QByteArray text = agentText(item);
        // The folder is made before the write, as a new account may not have it yet.
        MakeFolders(agentsFolder());
        ReplaceFile(path, std::string_view(text.constData(), size_t(text.size())));
        return;
    }
    // A file already gone counts as success, so turning it off twice does not throw; any other
    // failure does.
    if (std::remove(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        throw IOError::FromErrno(errno, QStringLiteral("Cannot remove the launch agent %1").arg(path));
}

} // namespace TessavinBundle::Platform
