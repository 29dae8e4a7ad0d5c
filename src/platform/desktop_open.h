#pragma once
// Handing a file or a link to the desktop: which file types its package installer takes, the
// command that opens a file with the application the desktop associates with its type, and how
// the host starts such programs. One .cpp per OS.
//
// A program the host starts inherits the standard input, output and error and nothing else of
// the host: not its sockets, its databases or the web engine's shared memory. Qt's own ways of
// opening links (QDesktopServices) and detached starts give no say over that, so every opener
// goes through here.

#include <QString>
#include <QStringList>

class QProcess;

namespace TessavinBundle::Platform {

// The file types (extensions without the dot, in small letters) that this desktop hands to a
// package installer: the only kinds of host update that are downloaded and opened by default.
QStringList InstallerPackageTypes();

struct OpenCommand {
    // Empty when the system has no opener.
    QString Program;
    QStringList Arguments;
    // For the log: the opener's usual name ("xdg-open").
    QString Name;
};
// The command that opens file with its application; it exits with 0 only once it did.
OpenCommand DesktopOpenCommand(const QString& file);

// Makes the program that process starts inherit no descriptor of the host beyond the standard
// input, output and error (it replaces any child-process modifier set before).
void InheritStandardStreamsOnly(QProcess& process);

// Starts program with arguments detached from the host: in a session of its own, reading from
// the null device, writing where the host writes, inheriting nothing else, and outliving the
// host. Empty when it started, otherwise why not.
QString StartDetached(const QString& program, const QStringList& arguments);

// Opens target (a web address or a file) with the desktop's opener (DesktopOpenCommand),
// started detached. False, with a log line, when there is no opener or it could not be started;
// whether the opener then finds an application is its own affair.
bool OpenWithDesktop(const QString& target);

} // namespace TessavinBundle::Platform
