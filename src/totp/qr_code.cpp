#include "totp/qr_code.h"

#include <algorithm>
#include <memory>

#include <QPainter>

#include <qrencode.h>

namespace TessavinBundle {

QImage RenderQRCode(const QByteArray& text, qint64 width, qint64 height) {
    // Widths beyond what a picture can hold are refused like any other unusable size.
    constexpr qint64 MaxSide = 8192; // larger pictures of a QR code serve no scanner and cost gigabytes
    constexpr int QuietZone = 4;     // modules of white around the code, as scanners expect
    if (width <= 0 || height <= 0 || width > MaxSide || height > MaxSide || text.isEmpty())
        return {};

    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.constData()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return {};

    const int modules = code->width;
    const qint64 side = std::min(width, height);
    const qint64 scale = side / (modules + 2 * QuietZone);
    if (scale < 1)
        return {}; // a module would be smaller than a pixel: no readable picture fits

    QImage image(int(width), int(height), QImage::Format_RGB32);
    if (image.isNull())
        return {};
    image.fill(Qt::white);
    const qint64 codeSide = scale * modules;
    const int left = int((width - codeSide) / 2);
    const int top = int((height - codeSide) / 2);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            if (code->data[y * modules + x] & 1)
                painter.drawRect(QRect(left + int(x * scale), top + int(y * scale), int(scale), int(scale)));
        }
    }
    painter.end();
    return image;
}

} // namespace TessavinBundle
