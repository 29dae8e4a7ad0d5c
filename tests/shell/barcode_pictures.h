#pragma once
// Pictures of barcodes made in the test, and a stand-in camera that shows them.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <ZXing/BarcodeFormat.h>

#include "shell/scanner_frame_source.h"

namespace TessavinBundle::Testing {

// A QR code of text (UTF-8) made with libqrencode: moduleSize pixels a module, with the usual
// quiet zone of four modules.
QImage QrPicture(const QString& text, int moduleSize = 6, QColor dark = Qt::black, QColor light = Qt::white);
// A code of format made with ZXing's writer, width by height pixels, with a quiet zone.
QImage WriterPicture(ZXing::BarcodeFormat format, const std::string& text, int width, int height);
// picture turned by degrees about its middle, on a white ground that holds all of it.
QImage Rotated(const QImage& picture, qreal degrees);
// picture placed at "at" on a plain ground of the given size.
QImage OnGround(const QImage& picture, QSize size, QPoint at, QColor ground = QColor(200, 200, 200));
// A camera frame of that pixel format showing picture. Supports the RGB formats with four bytes
// a pixel, Y8, NV12, YUV420P, YUYV and UYVY; the picture's width and height must be even.
QVideoFrame FrameOf(const QImage& picture, QVideoFrameFormat::PixelFormat format);

// Shows its frames one after the other every 30 ms and keeps showing the last one; with
// FailWith set it fails on Start instead. Counts how many of its kind are alive.
class FakeCamera : public FrameSource {
public:
    explicit FakeCamera(std::vector<QVideoFrame> frames, QString failWith = {});
    ~FakeCamera() override;
    void Start() override;

    static int Alive;
    static int Started;

private:
    std::vector<QVideoFrame> mFrames;
    QString mFailWith;
    size_t mNext = 0;
    QTimer mTimer;
};

// A choice for FrameSources::Override whose camera shows these pictures.
FrameSourceChoice FakeCameraChoice(const QString& name, std::vector<QImage> pictures, QString failWith = {});

} // namespace TessavinBundle::Testing

// Texts in failure messages as text, not as UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
