#pragma once
// The demo's artwork: vector pictures in the resources' "pictures" folder, loaded by name on
// first use and kept for the life of the process, and the canvas control that shows them.

#include <functional>
#include <memory>

#include <QIcon>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

class QPainter;
class QSvgRenderer;

class Picture {
public:
    // "<resources>/pictures/<name>.svg", loaded on first use. A missing or unreadable file is
    // logged once and gives a null picture, which draws nothing: the windows still work.
    // User-interface thread only.
    static const Picture& Named(const QString& name);

    bool IsNull() const { return !mRenderer; }
    // The picture's own size in device-independent pixels.
    QSizeF Size() const { return mSize; }

    // Draws the whole picture scaled into target, clipped to it. The vector artwork is
    // rendered at the painter's device pixel ratio, so it stays crisp on any screen.
    void Draw(QPainter& painter, const QRectF& target) const;
    // The picture as an icon, rendered at the usual icon sizes.
    QIcon Icon() const;

private:
    explicit Picture(const QString& path);

    std::shared_ptr<QSvgRenderer> mRenderer;
    QSizeF mSize;
};

// A transparent control that draws its backdrop picture at its top left in the picture's own
// size, then whatever its Paint function adds.
class Canvas : public QWidget {
    Q_OBJECT
public:
    explicit Canvas(QWidget* parent);

    void SetBackdrop(const Picture* picture);
    const Picture* Backdrop() const { return mBackdrop; }
    // Paints the canvas's own content over the backdrop.
    std::function<void(QPainter&)> Paint;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const Picture* mBackdrop = nullptr;
};
