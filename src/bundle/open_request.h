#pragma once
// What a start asks the running window to open: URLs of the application's own schemes (deep
// links) and files (the desktop's file associations), given on the command line. A later start
// hands its request to the running instance; the first start keeps its own for its window.

#include <QString>
#include <QStringList>

namespace TessavinBundle {

struct OpenRequest {
    // The command line's items as given, options left out.
    QStringList Arguments;
    // The folder the start ran in: relative paths are taken from there, not from the running
    // instance's own folder.
    QString Directory;

    bool IsEmpty() const { return Arguments.isEmpty(); }

    // The items of a command line (without the program itself): every argument that is no
    // option ("-x", "--x", "--x=y"); after "--" every argument is an item. Everything after
    // "--webEngineArgs" is the web engine's (a switch's value as well), never an item.
    static QStringList ArgumentsOf(const QStringList& commandLine);

    // What a window opens of it: each URL whose scheme is one of schemes (letter case ignored)
    // as given, each "file:" URL and each path as an absolute path to an existing file, in the
    // request's order. Anything else (another scheme, a missing file) is left out with a log
    // line.
    QStringList Items(const QStringList& schemes) const;
};

} // namespace TessavinBundle
