#include <gtest/gtest.h>

#include <QWidget>

#include "widgets/edge_anchor.h"

using TessavinBundle::EdgeAnchor;

namespace {

struct AnchorCase {
    const char* name;
    Qt::Edges edges;
    QRect expected; // child geometry after the parent grows from 900x875 to 1200x1000
};

class EdgeAnchorTest : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(EdgeAnchorTest, KeepsAnchoredGapsWhenParentResizes) {
    QWidget parent;
    parent.resize(900, 875);
    auto* child = new QWidget(&parent);
    child->setGeometry(0, 0, 900, 875);
    EdgeAnchor::Attach(child, GetParam().edges);
    // Code moves the anchored control after anchoring, as a window does to leave room for a header.
    child->setGeometry(0, 81, 900, 794);
    parent.resize(1200, 1000);
    parent.show(); // a hidden window delivers its resize late; the result must be the same
    EXPECT_EQ(child->geometry(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EdgeAnchorTest,
    ::testing::Values(AnchorCase{"all", Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge,
                                 QRect(0, 81, 1200, 919)},
                      AnchorCase{"leftTopRight", Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge,
                                 QRect(0, 81, 1200, 794)},
                      AnchorCase{"rightOnly", Qt::RightEdge, QRect(300, 81, 900, 794)},
                      AnchorCase{"bottomOnly", Qt::BottomEdge, QRect(0, 206, 900, 794)},
                      AnchorCase{"leftTop", Qt::LeftEdge | Qt::TopEdge, QRect(0, 81, 900, 794)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EdgeAnchor, FollowsEveryLaterResizeOfAVisibleParent) {
    QWidget parent;
    parent.resize(400, 300);
    parent.show();
    auto* child = new QWidget(&parent);
    child->setGeometry(10, 20, 380, 270);
    EdgeAnchor::Attach(child, Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge);
    parent.resize(500, 400);
    parent.resize(300, 250);
    EXPECT_EQ(child->geometry(), QRect(10, 20, 280, 220));
}

// A parent smaller than the anchored gaps squeezes the control to nothing; growing back must
// give every edge its old gap again, not keep the overshoot as extra size.
TEST(EdgeAnchor, ParentSmallerThanTheGapsAndBackRestoresTheControl) {
    const std::pair<const char*, Qt::Edges> cases[] = {
        {"all", Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge | Qt::BottomEdge},
        {"leftTopRight", Qt::LeftEdge | Qt::TopEdge | Qt::RightEdge},
        {"topBottom", Qt::TopEdge | Qt::BottomEdge},
        {"rightBottom", Qt::RightEdge | Qt::BottomEdge},
    };
    for (const auto& [name, edges] : cases) {
        SCOPED_TRACE(name);
        QWidget parent;
        parent.resize(900, 875);
        parent.show();
        auto* child = new QWidget(&parent);
        child->setGeometry(0, 0, 900, 875);
        EdgeAnchor::Attach(child, edges);
        // Placed below a header after anchoring, as the main window does with its viewer.
        child->setGeometry(0, 81, 900, 794);
        parent.resize(64, 64);
        parent.resize(900, 875);
        EXPECT_EQ(child->geometry(), QRect(0, 81, 900, 794));
        parent.resize(1000, 900);
        const QRect grown = child->geometry();
        EXPECT_EQ(parent.width() - grown.right() - 1, edges.testFlag(Qt::RightEdge) ? 0 : 100);
        EXPECT_EQ(parent.height() - grown.bottom() - 1, edges.testFlag(Qt::BottomEdge) ? 0 : 25);
    }
}

} // namespace
