#pragma once
// The download worker: fetches one file over HTTP(S) on a thread of its own, streaming the body
// to disk, and reports its progress and its outcome. It writes only a file it creates itself:
// an existing destination is never truncated, replaced or removed.

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QThread>

namespace TessavinBundle {

// The progress of a transfer whose length the server did not announce: a busy bar, not a
// percentage. Any other progress value lies from 0 to 100.
inline constexpr double IndeterminateProgress = std::numeric_limits<double>::infinity();
inline bool IsIndeterminate(double progress) {
    return progress == IndeterminateProgress;
}

class Updater : public QThread {
    Q_OBJECT
public:
    struct Options {
        QString UserAgent;
        // The transfer ends when this long passes without a byte arriving, however long the
        // whole takes: a large download on a slow line finishes, a stalled one does not hang.
        std::chrono::milliseconds StallLimit{60000};
        // Certificates trusted beside the system's (a private update server's authority). A
        // server's certificate is always checked.
        QList<QSslCertificate> TrustedCertificates;
        // The most bytes the body may have. The transfer ends as soon as more arrive, or before
        // the first byte when the server announces more: an endless body never fills the disk.
        // Nothing: no bound.
        std::optional<quint64> MaxBytes;
        // Computes the body's SHA-256 while it streams (Sha256()), so checking it needs no
        // second read of the file.
        bool HashSha256 = false;
    };
    using ProgressFunction = std::function<void(double percent)>;
    using StopFunction = std::function<bool()>;

    // An empty address or destination stores nothing; running then fails at once. The
    // destination's folder must exist and the destination itself must not.
    Updater(const QString& url, const QString& destination, Options options);
    Updater(const QString& url, const QString& destination);
    // Stops a running transfer and waits for the thread.
    ~Updater() override;

    // 0 to 100 while the length is known, IndeterminateProgress while it is not; 100 after a
    // successful transfer.
    double PercentComplete() const { return mPercent.load(); }
    // True once the transfer finished with status 200 and the whole body is on disk. False
    // while running and after every failure; a failed transfer leaves no file behind.
    bool Result() const { return mResult.load(); }
    // Why the transfer failed, for the log; empty after success.
    QString Failure() const;
    // The body's size and, with HashSha256, its SHA-256 (32 bytes); valid once Result() is true.
    quint64 Received() const { return mReceived.load(); }
    QByteArray Sha256() const;

    // Asks a running transfer to end (it then fails). Safe from any thread.
    void RequestStop() { mStop = true; }

    // Starts the worker and blocks the calling thread until it has finished, without running the
    // caller's event loop. progress is called on the calling thread when the whole percentage
    // changes (once for an indeterminate stretch), checked every PollMs; stop is asked as often
    // and ends the transfer when it turns true. Returns Result().
    bool RunToEnd(const ProgressFunction& progress, const StopFunction& stop);

protected:
    void run() override;

private:
    void fail(const QString& why);

    QString url;
    QString path;
    Options options;
    std::atomic<double> mPercent{0};
    std::atomic<bool> mResult{false};
    std::atomic<bool> mStop{false};
    std::atomic<quint64> mReceived{0};
    mutable std::mutex failureLock;
    QString mFailure;
    QByteArray mSha256;
};

} // namespace TessavinBundle
