#pragma once
// Edge anchoring for child controls: an anchored edge keeps its distance to the same edge
// of the parent when the parent is resized. The parent's growth is applied as a difference,
// so code may place an anchored control anywhere and the gaps it chose are kept.

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace TessavinBundle {

class EdgeAnchor : public QObject {
    Q_OBJECT
public:
    // Anchors child (which must have a parent) by the given edges; replaces earlier anchoring.
    // Left and top alone are the default behaviour of any child and need no anchor.
    static EdgeAnchor* Attach(QWidget* child, Qt::Edges edges);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    EdgeAnchor(QWidget* child, Qt::Edges edges);
    void follow();

    QPointer<QWidget> mChild;
    QPointer<QWidget> mParent;
    Qt::Edges mEdges;
    // The parent's size the child's geometry corresponds to. Tracked here rather than taken
    // from resize events, which a hidden window delivers late and without its old size.
    QSize mParentSize;
};

} // namespace TessavinBundle
