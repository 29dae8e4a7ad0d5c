#pragma once
// Edge anchoring for child controls: an anchored edge keeps its distance to the same edge
// of the parent when the parent is resized. Code may place an anchored control anywhere and
// the gaps it chose are kept. The gaps are remembered, not read back from the geometry: a
// parent smaller than the gaps clamps the control at size 0, and growing back must restore it.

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
    // Takes the gaps from the child's geometry, as placed for a parent of mParentSize.
    void measureGaps();

    QPointer<QWidget> mChild;
    QPointer<QWidget> mParent;
    Qt::Edges mEdges;
    // The parent's size the child's geometry corresponds to. Tracked here rather than taken
    // from resize events, which a hidden window delivers late and without its old size.
    QSize mParentSize;
    // The geometry this anchor last gave the child; any other geometry was placed by code,
    // and its gaps replace the remembered ones.
    QRect mPlaced;
    // Distances of the child's right and bottom edges to the parent's; may exceed the parent.
    int mRightGap = 0;
    int mBottomGap = 0;
};

} // namespace TessavinBundle
