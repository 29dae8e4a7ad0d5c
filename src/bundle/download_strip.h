#pragma once
// The window's strip of downloads: along the bottom of the window, over the page, one row for
// each large download under way (its name, its progress, a Cancel button), one for a download
// that failed until it is dismissed, and, for a download saved without asking, where it went.
// Hidden while it has no rows.

#include <map>

#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace TessavinBundle {

class PageDownloads;

class DownloadStrip : public QWidget {
    Q_OBJECT
public:
    // A download shows once this many bytes are under way: a small one is done before a row
    // could be read.
    static constexpr qint64 LargeBytes = qint64(1) << 20;
    // How long the note of a download saved without asking stays.
    static constexpr int SavedNoteMs = 8000;

    // A child of window, kept along its bottom edge; follows downloads for as long as both live.
    DownloadStrip(QWidget& window, PageDownloads& downloads);

    // The row of download id, for tests: its text and its button (Cancel or Dismiss); null
    // when it has none.
    QLabel* RowText(int id) const;
    QPushButton* RowButton(int id) const;
    QProgressBar* RowProgress(int id) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Row {
        QPointer<QWidget> Box;
        QLabel* Text = nullptr;
        QProgressBar* Progress = nullptr;
        QPushButton* Button = nullptr;
        QString Name;
    };
    void onStarted(int id, const QString& name);
    void onProgress(int id, qint64 received, qint64 total);
    void onSaved(int id, const QString& path);
    void onFailed(int id, const QString& reason);
    Row& addRow(int id);
    void removeRow(int id);
    // Shows the strip with its rows, along the window's bottom edge, or hides it without any.
    void relayout();

    QWidget& mWindow;
    QPointer<PageDownloads> mDownloads;
    QVBoxLayout* mRows;
    // The names of the downloads under way, shown or not.
    std::map<int, QString> mNames;
    std::map<int, Row> mShown;
};

} // namespace TessavinBundle
