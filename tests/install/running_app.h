#pragma once
// A generated application's executable run as a test's child process.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TessavinBundle::Testing {

// The built application, started as its user starts it, its output read as it comes.
class RunningApp {
public:
    RunningApp(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment) {
        mProcess.setProcessChannelMode(QProcess::MergedChannels);
        mProcess.setProcessEnvironment(environment);
        mProcess.start(program, arguments);
    }
    ~RunningApp() {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(10000);
        }
    }
    // True once text has appeared in the output; false when the application ended or the time
    // ran out first.
    bool WaitFor(const QByteArray& text, int timeoutMs) {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            mOutput += mProcess.readAll();
            if (mOutput.contains(text))
                return true;
            if (mProcess.state() == QProcess::NotRunning || deadline.hasExpired())
                return false;
            mProcess.waitForReadyRead(int(deadline.remainingTime()));
        }
    }
    // Asks it to end as a session would (SIGTERM); its exit code, or -1 when it did not end.
    int Stop() {
        mProcess.terminate();
        const bool ended = mProcess.waitForFinished(30000);
        mOutput += mProcess.readAll();
        return ended && mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
    }
    const QByteArray& Output() const { return mOutput; }

private:
    QProcess mProcess;
    QByteArray mOutput;
};

} // namespace TessavinBundle::Testing
