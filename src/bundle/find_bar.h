#pragma once
// Find in page: Ctrl+F (when the page leaves the key to the window) opens a small bar over the
// page's top right corner: a text field, the matches counted ("2 of 7"), previous, next and close.
// The page is searched as the text is typed; Enter and Shift+Enter go to the next and the
// previous match, Escape closes the bar and takes the highlights away.

#include <QFrame>
#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QToolButton;
class QWebEngineFindTextResult;
class QWebEngineView;

namespace TessavinBundle {

class FindBar : public QFrame {
    Q_OBJECT
public:
    // A child of window, over view (which must be a child of window too); goes with view.
    FindBar(QWebEngineView& view, QWidget& window);
    ~FindBar() override;

    // Shows the bar with its text selected, searching again for it; the text field takes the keys.
    void Open();
    // Hides the bar, ends the search and gives the keys back to the page.
    void Close();
    void Next();
    void Previous();

    QString Text() const;
    // "2 of 7", "No matches", or empty while nothing is looked for.
    QString CountText() const;
    int Matches() const { return mMatches; }
    // The active match, counted from 1; 0 when there is none.
    int ActiveMatch() const { return mActive; }

signals:
    // The page has answered a search.
    void Found(int activeMatch, int matches);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void find(bool backward);
    void onFound(const QWebEngineFindTextResult& result);
    void showCount(int active, int matches);
    // Keeps the bar at the view's top right corner.
    void place();

    QPointer<QWebEngineView> mView;
    // The same view as the object its events come from, compared but never used: while the view
    // is being destroyed it is no longer a QWebEngineView, and mView cannot even be read then.
    const QObject* mViewObject;
    QWidget& mWindow;
    QLineEdit* mText;
    QLabel* mCount;
    QToolButton* mPrevious;
    QToolButton* mNext;
    QToolButton* mClose;
    int mMatches = 0;
    int mActive = 0;
};

} // namespace TessavinBundle
