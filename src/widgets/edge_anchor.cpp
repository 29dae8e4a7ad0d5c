#include "widgets/edge_anchor.h"

#include <QEvent>

namespace TessavinBundle {

EdgeAnchor* EdgeAnchor::Attach(QWidget* child, Qt::Edges edges) {
    Q_ASSERT(child && child->parentWidget());
    if (auto* old = child->findChild<EdgeAnchor*>(QString(), Qt::FindDirectChildrenOnly))
        delete old;
    return new EdgeAnchor(child, edges);
}

EdgeAnchor::EdgeAnchor(QWidget* child, Qt::Edges edges)
    : QObject(child), mChild(child), mParent(child->parentWidget()), mEdges(edges),
      mParentSize(mParent->size()) {
    mParent->installEventFilter(this);
}

void EdgeAnchor::follow() {
    if (!mChild || !mParent)
        return;
    const QSize now = mParent->size();
    const int dw = now.width() - mParentSize.width();
    const int dh = now.height() - mParentSize.height();
    mParentSize = now;
    if (dw == 0 && dh == 0)
        return;
    QRect g = mChild->geometry();
    if (mEdges.testFlag(Qt::RightEdge)) {
        if (mEdges.testFlag(Qt::LeftEdge))
            g.setWidth(qMax(0, g.width() + dw));
        else
            g.translate(dw, 0);
    }
    if (mEdges.testFlag(Qt::BottomEdge)) {
        if (mEdges.testFlag(Qt::TopEdge))
            g.setHeight(qMax(0, g.height() + dh));
        else
            g.translate(0, dh);
    }
    mChild->setGeometry(g);
}

bool EdgeAnchor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mParent && event->type() == QEvent::Resize)
        follow();
    return QObject::eventFilter(watched, event);
}

} // namespace TessavinBundle
