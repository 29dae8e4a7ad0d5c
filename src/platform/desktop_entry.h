#pragma once
// Desktop entry files (the freedesktop.org format that XDG autostart reads): the text of an
// entry that starts the application at login, and how such an entry is read. Pure functions,
// compiled on every OS, so that the quoting is checked everywhere.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace TessavinBundle::Platform {

// What starts at login: the application's own program and its arguments.
struct LoginItem {
    // The application's identifier (its bundle identifier); it names the entry's file.
    QString Id;
    // The application's name, as the desktop lists it among the programs started at login.
    QString Name;
    // The absolute path of the executable.
    QString Program;
    QStringList Arguments;
};

// The value of an Exec key that runs program with arguments: each quoted where the format asks
// for it (a reserved character, an empty argument), "%" written "%%", then the escapes of a
// string value applied. Throws BundleError for a text the format cannot hold (a control
// character other than a tab, a line feed or a carriage return).
QString DesktopExecValue(const QString& program, const QStringList& arguments);

// The whole text of the autostart entry of item. Throws as DesktopExecValue does.
QByteArray AutostartEntryText(const LoginItem& item);

// Whether an entry's text starts its program at login: neither "Hidden=true" nor
// "X-GNOME-Autostart-enabled=false" in its [Desktop Entry] group.
bool AutostartEntryStarts(const QByteArray& text);

// The file name of item's entry ("<id>.desktop"); throws BundleError for an identifier that
// cannot name a file in the autostart folder (empty, ".", "..", a "/" or a control character).
QString AutostartFileName(const LoginItem& item);

} // namespace TessavinBundle::Platform
