#pragma once
// Running the build tools and built programs from a test: each with a bounded time-out and
// its whole output kept for the failure message.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TessavinBundle::Testing {

struct RunResult {
    int exitCode = -1; // -1 when it did not end in time or crashed
    QString output;    // standard output and errors, interleaved
};

inline RunResult
RunProgram(const QString& program, const QStringList& arguments, int timeoutMs,
           const QString& workingFolder = QString(),
           const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setProcessEnvironment(environment);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    RunResult result;
    if (!process.waitForStarted(10000)) {
        result.output = process.errorString();
        return result;
    }
    const bool ended = process.waitForFinished(timeoutMs);
    if (!ended) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.output = QString::fromLocal8Bit(process.readAll());
    if (ended && process.exitStatus() == QProcess::NormalExit)
        result.exitCode = process.exitCode();
    return result;
}

// Installs the library's files from the main build into prefix.
inline RunResult InstallLibrary(const QString& prefix) {
    return RunProgram(QStringLiteral(CMAKE_EXECUTABLE),
                      {QStringLiteral("--install"), QStringLiteral(MAIN_BUILD_DIR),
                       QStringLiteral("--prefix"), prefix, QStringLiteral("--component"),
                       QStringLiteral("Development")},
                      120000);
}

// Configures (with further cache settings, "-DNAME=VALUE") and builds a project against the
// library installed in prefix.
inline RunResult ConfigureAndBuild(const QString& source, const QString& build, const QString& prefix,
                                   const QStringList& settings = {}) {
    RunResult configured = RunProgram(QStringLiteral(CMAKE_EXECUTABLE),
                                      QStringList{QStringLiteral("-S"), source, QStringLiteral("-B"), build,
                                                  QStringLiteral("-G"), QStringLiteral("Ninja"),
                                                  QStringLiteral("-DCMAKE_BUILD_TYPE=RelWithDebInfo"),
                                                  QStringLiteral("-DCMAKE_PREFIX_PATH=") + prefix} +
                                          settings,
                                      300000);
    if (configured.exitCode != 0)
        return configured;
    RunResult built = RunProgram(QStringLiteral(CMAKE_EXECUTABLE),
                                 {QStringLiteral("--build"), build, QStringLiteral("-j2")}, 600000);
    built.output.prepend(configured.output);
    return built;
}

} // namespace TessavinBundle::Testing
