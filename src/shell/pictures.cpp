#include "shell/pictures.h"

#include <map>

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "core/log.h"
#include "platform/folders.h"

using TessavinBundle::logShell;

namespace {
// Sizes of the window icon: title bars, task switchers and docks each pick their own.
constexpr int IconSizes[] = {16, 24, 32, 48, 50, 64, 128, 256};
} // namespace

const Picture& Picture::Named(const QString& name) {
    // Never released: the pictures live as long as the process.
    static auto* loaded = new std::map<QString, Picture>;
    auto found = loaded->find(name);
    if (found == loaded->end()) {
        const QString folder =
            QDir(TessavinBundle::Platform::ResourcesFolder()).filePath(QStringLiteral("pictures"));
        found = loaded->emplace(name, Picture(QDir(folder).filePath(name + QStringLiteral(".svg")))).first;
    }
    return found->second;
}

Picture::Picture(const QString& path) {
    if (!QFileInfo(path).isFile()) {
        qCWarning(logShell).noquote() << "Picture not found:" << path;
        return;
    }
    auto renderer = std::make_shared<QSvgRenderer>(path);
    if (!renderer->isValid()) {
        qCWarning(logShell).noquote() << "Picture could not be read:" << path;
        return;
    }
    mRenderer = std::move(renderer);
    mSize = mRenderer->defaultSize();
}

void Picture::Draw(QPainter& painter, const QRectF& target) const {
    if (!mRenderer || target.isEmpty())
        return;
    painter.save();
    // Artwork may reach past its own frame; a picture ends at its edges.
    painter.setClipRect(target, Qt::IntersectClip);
    mRenderer->render(&painter, target);
    painter.restore();
}

QIcon Picture::Icon() const {
    QIcon icon;
    if (!mRenderer)
        return icon;
    for (int size : IconSizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        Draw(painter, QRectF(0, 0, size, size));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

Canvas::Canvas(QWidget* parent) : QWidget(parent) {
    // Transparent: what lies under the canvas shows wherever the backdrop leaves room.
    setAutoFillBackground(false);
}

void Canvas::SetBackdrop(const Picture* picture) {
    mBackdrop = picture;
    update();
}

void Canvas::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (mBackdrop)
        mBackdrop->Draw(painter, QRectF(QPointF(0, 0), mBackdrop->Size()));
    if (Paint)
        Paint(painter);
}
