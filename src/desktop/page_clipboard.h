#pragma once
// The clipboard for the child's own pages: navigator.clipboard's writeText and readText (and
// document.execCommand's copy, cut and paste) work while the page's main frame shows the site.
// The engine's switches for it hold for a whole page; the viewer keeps its main frame on the
// site, and they are switched off whenever it is anywhere else.

#include <QObject>
#include <QUrl>

class QWebEnginePage;

namespace TessavinBundle {

class PageClipboard : public QObject {
    Q_OBJECT
public:
    // Lives as long as page (its child).
    PageClipboard(QWebEnginePage& page, const QUrl& site);

    // Whether the page may use the clipboard now.
    bool Allowed() const;

private:
    void follow(const QUrl& url);

    QWebEnginePage& mPage;
    QUrl mSite;
};

} // namespace TessavinBundle
