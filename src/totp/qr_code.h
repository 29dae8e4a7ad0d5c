#pragma once
// QR code pictures, drawn with libqrencode.

#include <QByteArray>
#include <QImage>

namespace TessavinBundle {

// Renders text as a QR code picture of exactly width by height pixels, black modules on
// white with a quiet zone; null when the text cannot be encoded or does not fit.
QImage RenderQRCode(const QByteArray& text, qint64 width, qint64 height);

} // namespace TessavinBundle
