#pragma once
// What the running system and this build are: version, processor, codes and keys, and the
// system log. One .cpp per OS, plus the POSIX pieces they share.

#include <QString>
#include <QtGlobal>

namespace TessavinBundle::Platform {

// The running operating system's version as the bundle reports it (user agent, system data).
struct SystemVersion {
    qint64 major = 0;
    qint64 minor = 0;
    qint64 patch = 0;
    QString build;
    // System name, blank, the three numbers joined by ".", blank, the build in parentheses.
    QString text;
};

SystemVersion RunningSystemVersion();
// "<systemName> <major>.<minor>.<patch> (<build>)"
QString FormatVersionText(const QString& systemName, const SystemVersion& version);

// Processor architecture of this build, as the user agent names it ("x86_64", "arm64").
QString ArchitectureText();

// Codes of the system data. Platform: 0 macOS, 1 Windows, 2 Linux.
// Processor family: 1 x86, 2 ARM. Architecture: 1 x86-64, 2 64-bit ARM.
qint64 PlatformCode();
qint64 ProcessorCode();
qint64 ArchitectureCode();

// Key of this platform in the version manifest and in the resources' "compiled" folder.
QString PlatformKey();
// Key of this build's processor family in the version manifest: "x86" or "arm".
QString FamilyKey();

// Whether the web engine's sandbox refuses to start for the user this process runs as: on
// Linux it does for root, and the engine then ends the whole process unless its sandbox is
// switched off. Never on macOS.
bool WebEngineSandboxRefusesUser();

// One line to the system log. levelCode is on the 1000-based scale where 1000 is the most
// severe and each step down is one syslog priority (1002 is critical).
void SystemLog(int levelCode, const QString& line);

} // namespace TessavinBundle::Platform
