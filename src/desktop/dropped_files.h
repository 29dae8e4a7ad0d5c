#pragma once
// Files dropped on the page from a file manager, with their paths: the web's File objects hide
// where a file lies, so the paths are taken from the drop as the view receives it and reported
// once the drop has gone on to the page, which handles it as it always does.

#include <QObject>
#include <QStringList>

class QMimeData;
class QWebEngineView;

namespace TessavinBundle {

class DroppedFiles : public QObject {
    Q_OBJECT
public:
    // Lives as long as view (its child).
    explicit DroppedFiles(QWebEngineView& view);
    ~DroppedFiles() override;

    // The local paths among a drop's URLs, in order; other URLs are left out.
    static QStringList LocalPaths(const QMimeData& data);

signals:
    // A drop with local files landed on the page; raised after the page has received the drop.
    void Dropped(const QStringList& paths);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWebEngineView& mView;
};

} // namespace TessavinBundle
