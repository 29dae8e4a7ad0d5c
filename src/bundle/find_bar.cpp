/*
 * Keeps a search bar floating at the view's top right and drives QWebEnginePage::findText from it.
 * Typing, the buttons and Enter all go through find. The page answers later through
 * findTextFinished into onFound, which sets mActive and mMatches via showCount and emits Found.
 * eventFilter watches three objects: the view's moves and resizes (for place), the window's Find
 * key sequence, and the text field's Enter, Shift+Enter and Escape. Close clears the count and
 * ends the search with an empty findText.
 */
#include "bundle/find_bar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QToolButton>
#include <QWebEngineFindTextResult>
#include <QWebEnginePage>
#include <QWebEngineView>

namespace TessavinBundle {

namespace {
// This is the bar's widest size; place narrows it for a view narrower than BarWidth plus
// RightMargin.
constexpr int BarWidth = 380;
// Room left at the view's right edge, where a page's scroll bar is.
constexpr int RightMargin = 20;

// A button of the bar: an arrow or an icon, named for a screen reader; its keys are the field's.
QToolButton* barButton(QWidget* parent, const QString& name, const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setAccessibleName(name);
    button->setToolTip(tip);
    // With NoFocus, clicking a button leaves the keys in the text field, so Enter and Escape still
    // pass through its filter.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}
} // namespace

FindBar::FindBar(QWebEngineView& view, QWidget& window)
    : QFrame(&window), mView(&view), mViewObject(&view), mWindow(window), mText(new QLineEdit(this)),
      mCount(new QLabel(this)), mPrevious(barButton(this, QStringLiteral("Previous match"),
                                                    QStringLiteral("Previous match (Shift+Enter)"))),
      mNext(barButton(this, QStringLiteral("Next match"), QStringLiteral("Next match (Enter)"))),
      mClose(barButton(this, QStringLiteral("Close find bar"), QStringLiteral("Close (Escape)"))) {
    setObjectName(QStringLiteral("findBar"));
    setFrameShape(QFrame::StyledPanel);
    setAutoFillBackground(true);
    mText->setObjectName(QStringLiteral("findText"));
    mText->setPlaceholderText(QStringLiteral("Find in page"));
    mText->setAccessibleName(QStringLiteral("Find in page"));
    mText->setClearButtonEnabled(true);
    // The field's keys reach eventFilter first, where Enter and Escape are taken.
    mText->installEventFilter(this);
    mCount->setObjectName(QStringLiteral("findCount"));
    mCount->setAccessibleName(QStringLiteral("Matches"));
    // This width fits "No matches" plus a little room, so the field keeps its width as the count
    // text changes.
    mCount->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("No matches")) + 8);
    mCount->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mPrevious->setArrowType(Qt::UpArrow);
    mNext->setArrowType(Qt::DownArrow);
    mClose->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 4, 4);
    row->setSpacing(4);
    row->addWidget(mText, 1);
    row->addWidget(mCount);
    row->addWidget(mPrevious);
    row->addWidget(mNext);
    row->addWidget(mClose);
    // The bar sits in no layout of the window, so it is sized here, and place sets its position
    // later.
    resize(BarWidth, sizeHint().height());
    hide();

    // textEdited fires only for the user's own edits, so each keystroke searches again from the
    // current match.
    connect(mText, &QLineEdit::textEdited, this, [this] { find(false); });
    // The clear button empties the field without an edit signal.
    connect(mText, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (text.isEmpty())
            find(false);
    });
    connect(mPrevious, &QToolButton::clicked, this, &FindBar::Previous);
    connect(mNext, &QToolButton::clicked, this, &FindBar::Next);
    connect(mClose, &QToolButton::clicked, this, &FindBar::Close);
    // Answers arrive after find has returned; onFound drops those the bar no longer wants.
    connect(view.page(), &QWebEnginePage::findTextFinished, this, &FindBar::onFound);
    // A new document: the matches counted were the last one's.
    connect(&view, &QWebEngineView::loadFinished, this, [this] {
        if (isVisible())
            find(false);
    });
    // The bar is the window's child, not the view's, so it deletes itself when the view goes.
    connect(&view, &QObject::destroyed, this, &QObject::deleteLater);
    view.installEventFilter(this);
    window.installEventFilter(this);
}

FindBar::~FindBar() = default;

QString FindBar::Text() const {
    return mText->text();
}

QString FindBar::CountText() const {
    return mCount->text();
}

void FindBar::Open() {
    // Asked again while open, the bar only takes the keys: a search again would move on a match.
    const bool opening = isHidden();
    place();
    show();
    raise();
    mText->setFocus(Qt::ShortcutFocusReason);
    // Selecting the text lets the next typing replace the last search.
    mText->selectAll();
    if (opening)
        find(false);
}

void FindBar::Close() {
    if (isHidden())
        return;
    hide();
    // The bar is already hidden at this point, so showCount zeroes the numbers and clears the
    // label.
    showCount(0, 0);
    if (mView) {
        // An empty search ends the search and takes its highlights away.
        mView->page()->findText(QString());
        mView->setFocus(Qt::OtherFocusReason);
    }
}

void FindBar::Next() {
    find(false);
}

void FindBar::Previous() {
    find(true);
}

void FindBar::find(bool backward) {
    // The view can be gone before the bar's deleteLater has run.
    if (!mView)
        return;
    const QString text = mText->text();
    if (text.isEmpty()) {
        mView->page()->findText(QString());
        showCount(0, 0);
        return;
    }
    // The empty FindFlags() searches forward. Repeating the same text moves on to the next match,
    // or to the previous one when backward is set.
    mView->page()->findText(text, backward ? QWebEnginePage::FindBackward : QWebEnginePage::FindFlags());
}

void FindBar::onFound(const QWebEngineFindTextResult& result) {
    // The answer to an empty search, or one that comes after the bar closed, counts nothing.
    if (isHidden() || mText->text().isEmpty())
        return;
    // activeMatch counts from 1 and is 0 when there is no match; the third of seven matches shows
    // as "3 of 7".
    showCount(result.activeMatch(), result.numberOfMatches());
    emit Found(mActive, mMatches);
}

void FindBar::showCount(int active, int matches) {
    mActive = active;
    mMatches = matches;
    // With the field empty or the bar hidden, the label stays empty whatever the numbers, so a
    // closed bar shows no count.
    if (mText->text().isEmpty() || isHidden())
        mCount->clear();
    else if (matches == 0)
        mCount->setText(QStringLiteral("No matches"));
    else
        mCount->setText(QStringLiteral("%1 of %2").arg(active).arg(matches));
}

void FindBar::place() {
    if (!mView)
        return;
    const QRect page = mView->geometry();
    // For a view 1000 wide at x 0, the width is 380 and x = 999+1-20-380 = 600. For a view 300
    // wide, the width is 280 and x = 0. Both coordinates are in the window's terms, the parent of
    // both view and bar.
    const int width = qMin(BarWidth, qMax(0, page.width() - RightMargin));
    setGeometry(page.right() + 1 - RightMargin - width, page.top(), width, sizeHint().height());
}

bool FindBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == mViewObject && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        // Returning false lets the view still handle its own moves and resizes.
        place();
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (watched == &mWindow && key->matches(QKeySequence::Find)) {
        // The key is taken so the window does nothing more with it. On an open bar, Open only
        // gives the field the keys again.
        Open();
        return true;
    }
    if (watched != mText)
        return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Shift searches backward. Return and the keypad's Enter are both taken, so the line edit
        // never sees them.
        find(key->modifiers().testFlag(Qt::ShiftModifier));
        return true;
    case Qt::Key_Escape:
        // Escape is taken here so it does not also reach the window.
        Close();
        return true;
    default:
        return false;
    }
}

} // namespace TessavinBundle
