#include "barcode_pictures.h"

#include <QPainter>
#include <QTransform>

#include <qrencode.h>

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

namespace TessavinBundle::Testing {

QImage QrPicture(const QString& text, int moduleSize, QColor dark, QColor light) {
    const QByteArray bytes = text.toUtf8();
    // Version 0 lets libqrencode pick the smallest symbol that holds the bytes at level M; when
    // encoding fails, a null image is returned.
    QRcode* code = QRcode_encodeData(
        int(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M);
    if (!code)
        return {};
    constexpr int Quiet = 4;
    // Worked: a version-1 code is 21 modules wide, so with moduleSize 6 the side is (21 + 2 * 4) *
    // 6 = 174 pixels.
    const int side = (code->width + 2 * Quiet) * moduleSize;
    QImage picture(side, side, QImage::Format_RGB32);
    picture.fill(light);
    QPainter painter(&picture);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Only the lowest bit of each module byte marks a dark module; the other bits are
            // ignored here.
            if (code->data[y * code->width + x] & 1)
                painter.fillRect((x + Quiet) * moduleSize, (y + Quiet) * moduleSize, moduleSize, moduleSize,
                                 dark);
        }
    }
    // Painting ends before the code is freed and the image returned, so no painter is still active
    // on it.
    painter.end();
    QRcode_free(code);
    return picture;
}

QImage WriterPicture(ZXing::BarcodeFormat format, const std::string& text, int width, int height) {
    // The picture takes its size from the matrix the writer returns, not from width and height
    // directly.
    const ZXing::BitMatrix matrix =
        ZXing::MultiFormatWriter(format).setMargin(10).encode(text, width, height);
    QImage picture(matrix.width(), matrix.height(), QImage::Format_Grayscale8);
    for (int y = 0; y < matrix.height(); ++y) {
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < matrix.width(); ++x)
            line[x] = matrix.get(x, y) ? 0 : 255;
    }
    return picture;
}

QImage Rotated(const QImage& picture, qreal degrees) {
    // With an alpha channel, the corners the turn uncovers stay transparent, so the white ground
    // shows through them.
    const QImage turned = picture.convertToFormat(QImage::Format_ARGB32)
                              .transformed(QTransform().rotate(degrees), Qt::SmoothTransformation);
    // The turned image is the bounding box of the rotated picture, so a ground of its size holds
    // all of it.
    QImage ground(turned.size(), QImage::Format_RGB32);
    ground.fill(Qt::white);
    QPainter painter(&ground);
    painter.drawImage(0, 0, turned);
    return ground;
}

QImage OnGround(const QImage& picture, QSize size, QPoint at, QColor ground) {
    QImage result(size, QImage::Format_RGB32);
    result.fill(ground);
    QPainter painter(&result);
    // Parts of picture that fall outside size are clipped, and "at" may be negative.
    painter.drawImage(at, picture);
    return result;
}

namespace {

uchar luma(QRgb pixel) {
    // The integer weights add up to 1000, so white gives 255 and the result fits a uchar; pure red
    // gives 299 * 255 / 1000 = 76.
    return uchar((299 * qRed(pixel) + 587 * qGreen(pixel) + 114 * qBlue(pixel)) / 1000);
}

} // namespace

QVideoFrame FrameOf(const QImage& picture, QVideoFrameFormat::PixelFormat format) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    const int width = rgb.width();
    const int height = rgb.height();
    // The frame gets its own buffer, sized for format and the picture's size.
    QVideoFrame frame(QVideoFrameFormat(rgb.size(), format));
    // A frame that cannot be mapped for writing yields a null frame.
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    using F = QVideoFrameFormat;
    for (int y = 0; y < height; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        // Each row starts at y times bytesPerLine, which can be wider than the pixels themselves.
        uchar* out = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < width; ++x) {
            const QRgb p = in[x];
            const uchar r = uchar(qRed(p)), g = uchar(qGreen(p)), b = uchar(qBlue(p)), l = luma(p);
            switch (format) {
            case F::Format_BGRX8888:
            case F::Format_BGRA8888:
                out[4 * x] = b, out[4 * x + 1] = g, out[4 * x + 2] = r, out[4 * x + 3] = 255;
                break;
            case F::Format_XRGB8888:
            case F::Format_ARGB8888:
                // XRGB and ARGB put the filler or alpha byte first and then red, green and blue.
                out[4 * x] = 255, out[4 * x + 1] = r, out[4 * x + 2] = g, out[4 * x + 3] = b;
                break;
            case F::Format_RGBX8888:
                out[4 * x] = r, out[4 * x + 1] = g, out[4 * x + 2] = b, out[4 * x + 3] = 255;
                break;
            case F::Format_Y8:
            case F::Format_NV12:
            case F::Format_YUV420P:
                // For the planar formats, plane 0 holds only luma, one byte per pixel.
                out[x] = l;
                break;
            case F::Format_YUYV:
                // YUYV stores luma and a chroma byte for each pixel; 128 is neutral chroma, so
                // every pixel comes out grey.
                out[2 * x] = l, out[2 * x + 1] = 128;
                break;
            case F::Format_UYVY:
                out[2 * x] = 128, out[2 * x + 1] = l;
                break;
            default:
                // Unsupported formats unmap the frame before returning a null one.
                frame.unmap();
                return {};
            }
        }
    }
    // No colour: the chroma planes (half height in NV12 and YUV420P) stay neutral.
    for (int plane = 1; plane < frame.planeCount(); ++plane) {
        // Each chroma plane has height / 2 rows; a 480-row picture fills 240 rows, padding bytes
        // included.
        for (int y = 0; y < height / 2; ++y)
            std::fill_n(frame.bits(plane) + y * frame.bytesPerLine(plane), frame.bytesPerLine(plane),
                        uchar(128));
    }
    frame.unmap();
    return frame;
}

int FakeCamera::Alive = 0;
int FakeCamera::Started = 0;

FakeCamera::FakeCamera(std::vector<QVideoFrame> frames, QString failWith)
    : mFrames(std::move(frames)), mFailWith(std::move(failWith)) {
    // Alive rises here and falls in the destructor, so it tells how many cameras exist at a time.
    ++Alive;
    mTimer.setInterval(30);
    connect(&mTimer, &QTimer::timeout, this, [this] {
        if (mFrames.empty())
            return;
        // After the last frame the index clamps to it: with 3 frames, the ticks show frames 0, 1,
        // 2, 2, 2 while mNext keeps rising.
        emit FrameArrived(mFrames[std::min(mNext, mFrames.size() - 1)]);
        ++mNext;
    });
}

FakeCamera::~FakeCamera() {
    --Alive;
}

void FakeCamera::Start() {
    // Started counts every call, including ones that fail.
    ++Started;
    if (!mFailWith.isEmpty()) {
        // A failing camera emits Failed at once and never starts its timer, so no frames arrive.
        emit Failed(mFailWith);
        return;
    }
    mTimer.start();
}

FrameSourceChoice FakeCameraChoice(const QString& name, std::vector<QImage> pictures, QString failWith) {
    // Frames are built each time the factory runs, so every camera it makes gets its own copies.
    return {name, [pictures = std::move(pictures), failWith]() -> std::unique_ptr<FrameSource> {
                std::vector<QVideoFrame> frames;
                for (const QImage& picture : pictures)
                    frames.push_back(FrameOf(picture, QVideoFrameFormat::Format_BGRX8888));
                return std::make_unique<FakeCamera>(std::move(frames), failWith);
            }};
}

} // namespace TessavinBundle::Testing
