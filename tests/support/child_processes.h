#pragma once
// Helpers for tests that run child applications: installing the stand-in child into a
// resources folder and looking at the process table.

#include <QList>
#include <QString>

namespace TessavinBundle::Testing {

// Path of the built stand-in child (tests/support/fake_child.cpp).
QString FakeChildExecutable();

// Copies the stand-in child to resources/compiled/<platform key>/<name> with an
// "application.json" of version 1; returns the copy's path.
QString InstallFakeChild(const QString& resources, const QString& name = QStringLiteral("fakechild"));

// Process ids of the running processes whose executable is the given file.
QList<qint64> ProcessesRunning(const QString& executable);

// Waits until no process runs the given file; false when some still run after timeoutMs.
bool WaitUntilNoneRunning(const QString& executable, int timeoutMs = 10000);

} // namespace TessavinBundle::Testing
