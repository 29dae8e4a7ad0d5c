#include "shell/scanner_decoder.h"

#include <algorithm>
#include <array>
#include <vector>

#include <QImageReader>
#include <QPainter>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <ZXing/ReadBarcode.h>

#include "core/log.h"

using TessavinBundle::logScanner;

namespace BarcodeDecoder {
namespace {

ZXing::DecodeHints hints() {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode | ZXing::BarcodeFormat::DataMatrix |
                     ZXing::BarcodeFormat::EAN13 | ZXing::BarcodeFormat::EAN8 | ZXing::BarcodeFormat::UPCA |
                     ZXing::BarcodeFormat::UPCE | ZXing::BarcodeFormat::Code128 |
                     ZXing::BarcodeFormat::Code39 | ZXing::BarcodeFormat::PDF417);
    // Codes held up to a camera are seldom straight, sharp or well lit.
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    return hints;
}

std::optional<QString> read(const ZXing::ImageView& view) {
    static const ZXing::DecodeHints Hints = hints();
    const ZXing::Result result = ZXing::ReadBarcode(view, Hints);
    if (!result.isValid())
        return std::nullopt;
    return QString::fromStdString(result.text());
}

// A faded code, its dark and light parts spread over the whole range. The local threshold
// takes an even area of a dark but not black grey (the middle of a finder pattern) for a light
// one; stretched, the same area is black.
std::optional<QString> readStretched(const ZXing::ImageView& view) {
    // Darker and lighter than this share of the pixels is taken for stray specks and glare.
    constexpr double Outliers = 0.01;
    // Less contrast than this is a plain surface, not a code.
    constexpr int MinRange = 8;

    const int width = view.width();
    const int height = view.height();
    const ZXing::ImageFormat format = view.format();
    std::vector<uint8_t> grey(size_t(width) * size_t(height));
    std::array<size_t, 256> histogram{};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* pixel = view.data(x, y);
            const uint8_t value =
                format == ZXing::ImageFormat::Lum
                    ? pixel[0]
                    : ZXing::RGBToLum(pixel[ZXing::RedIndex(format)], pixel[ZXing::GreenIndex(format)],
                                      pixel[ZXing::BlueIndex(format)]);
            grey[size_t(y) * size_t(width) + size_t(x)] = value;
            ++histogram[value];
        }
    }
    const auto outliers = size_t(double(grey.size()) * Outliers);
    int low = 0;
    for (size_t seen = histogram[0]; seen <= outliers && low < 255; seen += histogram[size_t(++low)]) {
    }
    int high = 255;
    for (size_t seen = histogram[255]; seen <= outliers && high > 0; seen += histogram[size_t(--high)]) {
    }
    if (high - low < MinRange || (low == 0 && high == 255))
        return std::nullopt;
    std::array<uint8_t, 256> stretch{};
    for (int value = 0; value < 256; ++value)
        stretch[size_t(value)] = uint8_t(std::clamp((value - low) * 255 / (high - low), 0, 255));
    for (uint8_t& value : grey)
        value = stretch[value];
    return read(ZXing::ImageView(grey.data(), width, height, ZXing::ImageFormat::Lum));
}

std::optional<QString> decode(const ZXing::ImageView& view) {
    if (auto text = read(view))
        return text;
    return readStretched(view);
}

// Where the brightness of a mapped frame lies: its first byte, and the distance to the next
// pixel. Planar YUV formats keep it as their first plane; packed formats interleave it.
struct Luminance {
    int Offset;
    int PixelStride;
};

std::optional<ZXing::ImageFormat> rgbFormat(QVideoFrameFormat::PixelFormat format) {
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_ARGB8888:
    case F::Format_ARGB8888_Premultiplied:
    case F::Format_XRGB8888:
        return ZXing::ImageFormat::XRGB;
    case F::Format_BGRA8888:
    case F::Format_BGRA8888_Premultiplied:
    case F::Format_BGRX8888:
        return ZXing::ImageFormat::BGRX;
    case F::Format_ABGR8888:
    case F::Format_XBGR8888:
        return ZXing::ImageFormat::XBGR;
    case F::Format_RGBA8888:
    case F::Format_RGBX8888:
        return ZXing::ImageFormat::RGBX;
    default:
        return std::nullopt;
    }
}

std::optional<Luminance> luminance(QVideoFrameFormat::PixelFormat format) {
    using F = QVideoFrameFormat;
    switch (format) {
    case F::Format_YUV420P:
    case F::Format_YUV422P:
    case F::Format_YV12:
    case F::Format_NV12:
    case F::Format_NV21:
    case F::Format_IMC1:
    case F::Format_IMC2:
    case F::Format_IMC3:
    case F::Format_IMC4:
    case F::Format_Y8:
        return Luminance{0, 1};
    case F::Format_YUYV:
        return Luminance{0, 2};
    case F::Format_UYVY:
        return Luminance{1, 2};
    case F::Format_AYUV:
    case F::Format_AYUV_Premultiplied:
        return Luminance{1, 4};
    // Sixteen bits a sample, little-endian: the high byte is enough.
    case F::Format_Y16:
    case F::Format_P010:
    case F::Format_P016:
        return Luminance{1, 2};
    default:
        return std::nullopt;
    }
}

} // namespace

std::optional<QString> Decode(const QImage& picture) {
    if (picture.isNull())
        return std::nullopt;
    QImage grey;
    if (picture.hasAlphaChannel()) {
        // A code saved on a transparent ground is dark on light only once the ground is filled.
        QImage flattened(picture.size(), QImage::Format_RGB32);
        flattened.fill(Qt::white);
        QPainter painter(&flattened);
        painter.drawImage(0, 0, picture);
        painter.end();
        grey = flattened.convertToFormat(QImage::Format_Grayscale8);
    } else {
        grey = picture.convertToFormat(QImage::Format_Grayscale8);
    }
    return decode(ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                   int(grey.bytesPerLine())));
}

std::optional<QString> Decode(const QVideoFrame& frame) {
    if (!frame.isValid())
        return std::nullopt;
    const QVideoFrameFormat::PixelFormat format = frame.pixelFormat();
    const auto rgb = rgbFormat(format);
    const auto lum = luminance(format);
    if (rgb || lum) {
        QVideoFrame mapped = frame;
        if (mapped.map(QVideoFrame::ReadOnly)) {
            const auto unmap = qScopeGuard([&mapped] { mapped.unmap(); });
            const uchar* bits = mapped.bits(0);
            if (rgb)
                return decode(
                    ZXing::ImageView(bits, frame.width(), frame.height(), *rgb, mapped.bytesPerLine(0)));
            return decode(ZXing::ImageView(bits + lum->Offset, frame.width(), frame.height(),
                                           ZXing::ImageFormat::Lum, mapped.bytesPerLine(0),
                                           lum->PixelStride));
        }
    }
    // Compressed or on the graphics card: let Qt convert it.
    return Decode(frame.toImage());
}

} // namespace BarcodeDecoder

FrameDecoder::FrameDecoder(QObject* parent) : QObject(parent) {
    mPause.setSingleShot(true);
    connect(&mPause, &QTimer::timeout, this, &FrameDecoder::next);
    connect(&mWatcher, &QFutureWatcher<std::optional<QString>>::finished, this, &FrameDecoder::onJobFinished);
}

// A job still running keeps its own copy of what it decodes and its result is dropped with the
// watcher, so nothing waits here.
FrameDecoder::~FrameDecoder() = default;

void FrameDecoder::OfferFrame(const QVideoFrame& frame) {
    mWaitingFrame = frame;
    next();
}

void FrameDecoder::DecodeFile(const QString& path) {
    mWaitingPictures = [path]() -> std::optional<QString> {
        QImageReader reader(path);
        // Photos from phones are stored sideways with a note on how to turn them.
        reader.setAutoTransform(true);
        const QImage picture = reader.read();
        if (picture.isNull()) {
            qCInfo(logScanner).noquote()
                << "Could not read the picture" << path << ":" << reader.errorString();
            return std::nullopt;
        }
        return BarcodeDecoder::Decode(picture);
    };
    next();
}

void FrameDecoder::DecodePictures(const QList<QImage>& pictures) {
    mWaitingPictures = [pictures]() -> std::optional<QString> {
        for (const QImage& picture : pictures) {
            if (auto text = BarcodeDecoder::Decode(picture))
                return text;
        }
        return std::nullopt;
    };
    next();
}

void FrameDecoder::next() {
    if (mRunning)
        return;
    if (mWaitingPictures) {
        Job job = std::move(*mWaitingPictures);
        mWaitingPictures.reset();
        run(std::move(job), false);
        return;
    }
    if (!mWaitingFrame.isValid())
        return;
    if (mSinceFrame.isValid() && mSinceFrame.elapsed() < MinFrameInterval) {
        if (!mPause.isActive())
            mPause.start(int(MinFrameInterval - mSinceFrame.elapsed()));
        return;
    }
    mSinceFrame.start();
    ++mFramesDecoded;
    run([frame = std::exchange(mWaitingFrame, QVideoFrame())] { return BarcodeDecoder::Decode(frame); },
        true);
}

void FrameDecoder::run(Job job, bool isFrame) {
    mRunning = true;
    mRunningFrame = isFrame;
    mWatcher.setFuture(QtConcurrent::run(std::move(job)));
}

void FrameDecoder::onJobFinished() {
    mRunning = false;
    const std::optional<QString> text = mWatcher.result();
    if (text)
        emit Found(*text);
    else if (!mRunningFrame)
        emit NothingInPictures();
    next();
}
