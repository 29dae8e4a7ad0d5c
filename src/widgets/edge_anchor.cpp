/*
 * Keeps a child control's anchored edges at fixed distances from its parent's edges. Attach
 * creates an anchor owned by the child that filters the parent's resize events. On each resize,
 * follow moves or stretches the child by the remembered right and bottom gaps.
 */
#include "widgets/edge_anchor.h"

#include <QEvent>

namespace TessavinBundle {

EdgeAnchor* EdgeAnchor::Attach(QWidget* child, Qt::Edges edges) {
    Q_ASSERT(child && child->parentWidget());
    // A child has at most one anchor; deleting the old one also removes its event filter on the
    // parent.
    if (auto* old = child->findChild<EdgeAnchor*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    return new EdgeAnchor(child, edges);
}

EdgeAnchor::EdgeAnchor(QWidget* child, Qt::Edges edges)
    : QObject(child), mChild(child), mParent(child->parentWidget()), mEdges(edges),
      mParentSize(mParent->size()) {
    measureGaps();
    mParent->installEventFilter(this);
}

void EdgeAnchor::measureGaps() {
    mPlaced = mChild->geometry();
    mRightGap = mParentSize.width() - (mPlaced.x() + mPlaced.width());
    mBottomGap = mParentSize.height() - (mPlaced.y() + mPlaced.height());
}

void EdgeAnchor::follow() {
    if (!mChild || !mParent)
        return;
    if (mChild->geometry() != mPlaced)
        measureGaps();
    const QSize now = mParent->size();
    if (now == mParentSize)
        return;
    mParentSize = now;
    QRect g = mChild->geometry();
    if (mEdges.testFlag(Qt::RightEdge)) {
        // With both horizontal edges anchored, the width stretches. A child at x 10, 150 wide, in
        // a 200 parent has a right gap of 40; at parent width 100 it becomes 50 wide, and at 40 it
        // clamps to 0.
        if (mEdges.testFlag(Qt::LeftEdge))
            g.setWidth(qMax(0, now.width() - mRightGap - g.x()));
        else
            g.moveLeft(now.width() - mRightGap - g.width());
    }
    if (mEdges.testFlag(Qt::BottomEdge)) {
        if (mEdges.testFlag(Qt::TopEdge))
            g.setHeight(qMax(0, now.height() - mBottomGap - g.y()));
        else
            g.moveTop(now.height() - mBottomGap - g.height());
    }
    mChild->setGeometry(g);
    mPlaced = mChild->geometry();
}

bool EdgeAnchor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mParent && event->type() == QEvent::Resize)
        follow();
    return QObject::eventFilter(watched, event);
}

} // namespace TessavinBundle
