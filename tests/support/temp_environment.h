#pragma once
// A temporary home for one test: HOME and the XDG folders point into a fresh temporary
// folder for the test's lifetime, so no test touches the real user's folders.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <map>

namespace TessavinBundle::Testing {

class TempEnvironment {
public:
    TempEnvironment();
    ~TempEnvironment();
    TempEnvironment(const TempEnvironment&) = delete;
    TempEnvironment& operator=(const TempEnvironment&) = delete;

    // Gives the variables a place in the environment (empty where they are not set) while the
    // process has one thread. A test process's web engine lives on between tests, and adding a
    // variable moves C's environment array under any thread reading it; from here on the
    // variables are only ever replaced, never added or removed.
    static void Reserve();

    QString Root() const { return mDir.path(); }
    // $XDG_DATA_HOME: the application-data folder on Linux.
    QString DataHome() const;
    // A path below the root; folders on the way are created.
    QString Path(const QString& relative) const;
    // Writes a file below the root and returns its path.
    QString WriteFile(const QString& relative, const QByteArray& content) const;

private:
    QTemporaryDir mDir;
    std::map<QByteArray, QByteArray> mSaved;
};

QByteArray ReadAll(const QString& path);

} // namespace TessavinBundle::Testing
