#pragma once
// Reading barcodes out of pictures with ZXing-cpp, and the worker that does it away from the
// user-interface thread.

#include <functional>
#include <optional>

#include <QElapsedTimer>
#include <QFutureWatcher>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVideoFrame>

// The codes people meet on products, tickets, parcels and screens: QR, Data Matrix,
// EAN-13/8, UPC-A/E, Code 128/39 and PDF417. Safe to call from any thread.
namespace BarcodeDecoder {
// The text of the first code found in the picture; none when it holds none.
std::optional<QString> Decode(const QImage& picture);
// The same for a camera frame. Where the frame's pixel format allows, the brightness is read
// straight from the frame's memory (codes need nothing else), so no colour conversion runs.
std::optional<QString> Decode(const QVideoFrame& frame);
} // namespace BarcodeDecoder

// Decodes on the shared thread pool, one job at a time, and reports back on the thread that
// owns it. Camera frames are throttled: while a job runs, a newer frame replaces the one
// waiting, and frames start at most once per MinFrameInterval, so the preview stays smooth.
// A picture (a file, the screens) goes before any waiting frame.
class FrameDecoder : public QObject {
    Q_OBJECT
public:
    // A camera delivers 25 to 60 frames a second; a handful of them is enough to catch a code
    // held in front of it, and the rest of the processor is left to the preview.
    static constexpr int MinFrameInterval = 120; // milliseconds

    explicit FrameDecoder(QObject* parent = nullptr);
    ~FrameDecoder() override;

    // A camera frame that may be decoded; skipped when a newer one comes first.
    void OfferFrame(const QVideoFrame& frame);
    // Looks for a code in a picture file; answers with Found or NothingInPictures.
    void DecodeFile(const QString& path);
    // Looks for a code in each picture in turn (the screens); answers with Found or
    // NothingInPictures.
    void DecodePictures(const QList<QImage>& pictures);

    // Frame jobs started so far.
    int FramesDecoded() const { return mFramesDecoded; }

signals:
    // A code was read, from a frame or a picture.
    void Found(const QString& text);
    // The picture file could not be read or no picture held a code.
    void NothingInPictures();

private:
    using Job = std::function<std::optional<QString>()>;
    void next();
    void run(Job job, bool isFrame);
    void onJobFinished();

    QFutureWatcher<std::optional<QString>> mWatcher;
    bool mRunning = false;
    bool mRunningFrame = false;
    std::optional<Job> mWaitingPictures;
    QVideoFrame mWaitingFrame;
    QElapsedTimer mSinceFrame;
    QTimer mPause;
    int mFramesDecoded = 0;
};
