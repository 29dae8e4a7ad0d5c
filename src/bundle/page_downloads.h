#pragma once
// The page's downloads: a download link, a blob: or data: address the page made, or an answer of
// the site marked as an attachment is saved where the user says in the save dialog (in the
// Downloads folder, under the suggested name), or, when the application chose so, straight into
// the Downloads folder, a name already there getting " (1)", " (2)", .... The engine writes the
// bytes under a hidden name; the file takes its name only once it is whole (see
// Platform::PlaceFinishedFile), and a download that is cancelled or fails leaves nothing behind.
// A download from any other origin goes the way of a link that leaves the site: offered to the
// system's browser (LinkPressed), never saved by the host.

#include <map>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "files/page_paths.h"

class QThread;
class QWebEngineDownloadRequest;
class QWebEnginePage;

namespace TessavinBundle {

class PageDownloads : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Saves into Folder without asking.
        bool SaveWithoutAsking = false;
        // Where downloads go and where the dialog opens: the user's Downloads folder (made when
        // missing).
        QString Folder;
    };

    // A download's name cleaned for a folder of this system: the last part of a path, without
    // control characters and without the leading and trailing dots and spaces that would hide
    // it or lose it; "download" when nothing is left. Long names are shortened, keeping the
    // extension.
    static QString CleanName(const QString& suggested);
    // The name a clash gives: "report.txt", "report (1).txt", "report (2).txt"; "a.tar.gz" keeps
    // its double extension.
    static QString Numbered(const QString& name, int number);

    // Whether a download's address is the site's: an address of the site's origin, a blob: or
    // filesystem: address its pages made, or a data: address (which carries no origin: a page made
    // it from bytes it held).
    static bool FromSite(const QUrl& url, const QUrl& site);

    // page: the viewer's page, showing the pages of site. Lives as long as page (its child).
    PageDownloads(QWebEnginePage& page, const QUrl& site, Options options);
    // Cancels the downloads under way: their hidden files go.
    ~PageDownloads() override;

    const Options& Settings() const { return mOptions; }
    // Stops the download id (the engine's transfer, or a save not yet begun); nothing is left of it.
    void Cancel(int id);
    // The downloads not yet saved, failed or cancelled.
    int Count() const { return int(mDownloads.size()); }

signals:
    // The engine has taken a download of the site's, under the name it suggested.
    void Started(int id, const QString& name);
    // Bytes received so far; total is -1 while unknown.
    void Progress(int id, qint64 received, qint64 total);
    // The whole file is at path.
    void Saved(int id, const QString& path);
    // Nothing was saved: the transfer broke off, or the file could not be put in place.
    void Failed(int id, const QString& reason);
    // The user cancelled (in the dialog, or through Cancel); nothing was saved.
    void Cancelled(int id);
    // A download of another origin, refused; url is to be offered to the system's browser.
    void LinkPressed(const QString& url);

private:
    struct Download {
        // The engine's number of the download, which a transfer started over keeps.
        quint32 EngineId = 0;
        QPointer<QWebEngineDownloadRequest> Request;
        // The engine's earlier objects of the same download (it makes one for each start over).
        QList<QPointer<QWebEngineDownloadRequest>> Earlier;
        QString Name;
        // The engine's file, whole once the engine reports the download complete.
        QString Partial;
        // Where the file goes, once known.
        std::optional<QString> Target;
        // The dialog's answer named an existing file, whose replacement it confirmed.
        bool Replace = false;
        bool Complete = false;
        bool Placing = false;
    };

    void onRequested(QWebEngineDownloadRequest* request);
    // Follows request as the download's own: its progress and its state.
    void follow(int id, QWebEngineDownloadRequest* request);
    void onStateChanged(int id);
    // Asks where the waiting downloads go, one dialog at a time.
    void askWaiting();
    void choose(int id);
    void placeWhenReady(int id);
    void onPlaced(int id, const QString& path, const QString& failure);
    // Ends the download: the engine's transfer stopped, its files removed.
    void drop(int id);
    // The folder the engine writes into: Folder where it can be made, else the temporary folder.
    QString stagingFolder() const;

    QWebEnginePage& mPage;
    QUrl mSite;
    Options mOptions;
    PagePaths mPaths;
    std::map<int, Download> mDownloads;
    int mNextId = 1;
    QList<int> mToAsk;
    bool mAsking = false;
    QList<QPointer<QThread>> mWorkers;
};

} // namespace TessavinBundle
