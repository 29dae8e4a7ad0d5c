#include "bundle/page_downloads.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>
#include <QWebEngineDownloadRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include "bridge/site_origin.h"
#include "core/errors.h"
#include "core/log.h"
#include "files/file_dialog.h"
#include "platform/file_system.h"
#include "platform/finished_download.h"
#include "platform/folders.h"

namespace TessavinBundle {

namespace {

// Room for " (123)" and the hidden name's additions within a file name's 255 bytes.
constexpr qsizetype LongestName = 200;
// Clashes tried before a save into the folder gives up.
constexpr int MostNumbers = 10000;

// The extension that a number goes in front of: the last one, or a double one such as ".tar.gz".
qsizetype extensionStart(const QString& name) {
    static const QRegularExpression tar(QStringLiteral("\\.tar\\.[^.]+$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = tar.match(name);
    if (match.hasMatch() && match.capturedStart() > 0)
        return match.capturedStart();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? dot : name.size();
}

// Puts the engine's finished file at target: replacing what is there where the user confirmed it,
// else under the first free name of target's numbering. Answers where it went.
QString place(const QString& partial, const QString& target, bool replace) {
    if (replace) {
        Platform::PlaceFinishedFile(partial, target, Platform::ExistingItem::Replace);
        return target;
    }
    const QFileInfo wanted(target);
    const QDir folder = wanted.dir();
    for (int number = 0; number < MostNumbers; ++number) {
        const QString candidate = folder.filePath(PageDownloads::Numbered(wanted.fileName(), number));
        try {
            Platform::PlaceFinishedFile(partial, candidate, Platform::ExistingItem::Keep);
            return candidate;
        } catch (const IOError& error) {
            if (error.ErrorNumber() != EEXIST)
                throw;
        }
    }
    throw IOError::FromErrno(EEXIST, QStringLiteral("No free name for %1").arg(target));
}

void removeEngineFiles(const QString& partial) {
    // The engine writes "<name>.download" and renames it to the name it was given once complete.
    QFile::remove(partial);
    QFile::remove(partial + QStringLiteral(".download"));
}

} // namespace

QString PageDownloads::CleanName(const QString& suggested) {
    QString name = suggested.mid(suggested.lastIndexOf(QRegularExpression(QStringLiteral("[/\\\\]"))) + 1);
    name.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
    // Leading dots would hide the file; trailing dots and spaces are lost on some file systems.
    static const QRegularExpression edges(QStringLiteral("^[.\\s]+|[.\\s]+$"));
    name.remove(edges);
    if (name.isEmpty())
        return QStringLiteral("download");
    if (name.toUtf8().size() <= LongestName)
        return name;
    const qsizetype cut = extensionStart(name);
    QString extension = name.mid(cut);
    if (extension.toUtf8().size() > LongestName / 4)
        extension.clear();
    QString base = name.left(cut);
    while (!base.isEmpty() && (base + extension).toUtf8().size() > LongestName)
        base.chop(base.size() > 1 && base.at(base.size() - 1).isLowSurrogate() ? 2 : 1);
    return base + extension;
}

QString PageDownloads::Numbered(const QString& name, int number) {
    if (number == 0)
        return name;
    const qsizetype cut = extensionStart(name);
    return name.left(cut) + QStringLiteral(" (%1)").arg(number) + name.mid(cut);
}

PageDownloads::PageDownloads(QWebEnginePage& page, const QUrl& site, Options options)
    : QObject(&page), mPage(page), mSite(site), mOptions(std::move(options)) {
    // A profile serves every page of the process; each window takes its own page's downloads.
    connect(page.profile(), &QWebEngineProfile::downloadRequested, this, &PageDownloads::onRequested);
}

PageDownloads::~PageDownloads() {
    QList<int> ids;
    for (const auto& [id, download] : mDownloads)
        if (!download.Placing)
            ids << id;
    for (int id : ids)
        drop(id);
    // A file being put in place is left to finish: it is whole, and it was asked for.
    for (const QPointer<QThread>& worker : std::as_const(mWorkers))
        if (worker)
            worker->wait();
}

bool PageDownloads::FromSite(const QUrl& url, const QUrl& site) {
    const QString scheme = url.scheme().toLower();
    // Made by a page from bytes it holds; such an address carries no origin.
    if (scheme == QLatin1String("data"))
        return true;
    // Addresses of the origin that made them: "blob:http://127.0.0.1:8080/<uuid>".
    if (scheme == QLatin1String("blob") || scheme == QLatin1String("filesystem"))
        return IsInsideSite(QUrl(url.path()), site);
    return IsInsideSite(url, site);
}

QString PageDownloads::stagingFolder() const {
    try {
        Platform::MakeFolders(mOptions.Folder);
        if (QFileInfo(mOptions.Folder).isWritable())
            return mOptions.Folder;
    } catch (const IOError& error) {
        qCWarning(logBundle).noquote()
            << "Downloads cannot be written into" << mOptions.Folder << "-" << error.what();
    }
    return Platform::StandardFolderPath(Platform::StandardFolder::Temporary);
}

void PageDownloads::onRequested(QWebEngineDownloadRequest* request) {
    if (request->page() != &mPage)
        return;
    const QUrl url = request->url();
    if (!FromSite(url, mSite)) {
        // Not accepted: the engine drops it when this signal returns.
        qCInfo(logBundle).noquote() << "A download of another origin is offered to the browser:"
                                    << url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
        emit LinkPressed(url.toString(QUrl::FullyEncoded));
        return;
    }
    // A transfer the engine starts over (its server could not go on where it broke off) comes
    // again as a new request of the same download: it goes on under the same hidden name.
    for (auto& [id, download] : mDownloads) {
        if (download.EngineId != request->id())
            continue;
        const QFileInfo partial(download.Partial);
        request->setDownloadDirectory(partial.absolutePath());
        request->setDownloadFileName(partial.fileName());
        if (download.Request) {
            disconnect(download.Request, nullptr, this, nullptr);
            download.Earlier << download.Request;
        }
        follow(id, request);
        request->accept();
        return;
    }
    const int id = mNextId++;
    Download& download = mDownloads[id];
    download.EngineId = request->id();
    download.Name = CleanName(request->suggestedFileName().isEmpty() ? request->downloadFileName()
                                                                     : request->suggestedFileName());
    // Hidden, and of a name no other download shares, in the folder the file is most likely to go.
    const QString folder = stagingFolder();
    const QString partialName = QLatin1Char('.') + download.Name.left(60) + QLatin1Char('.') +
                                QString::number(QRandomGenerator::global()->generate(), 36) +
                                QStringLiteral(".download");
    download.Partial = QDir(folder).filePath(partialName);
    request->setDownloadDirectory(folder);
    request->setDownloadFileName(partialName);
    follow(id, request);
    // Accepted at once: a download not taken before this signal returns is dropped. Where it goes
    // is asked once the engine's call has returned, while the bytes already arrive.
    request->accept();
    emit Started(id, download.Name);
    if (mOptions.SaveWithoutAsking) {
        const PagePaths::Resolved target = mPaths.Resolve(QDir(mOptions.Folder).filePath(download.Name));
        if (!target.Path) {
            emit Failed(id, target.Refusal);
            drop(id);
            return;
        }
        download.Target = *target.Path;
        return;
    }
    mToAsk << id;
    if (!mAsking)
        QMetaObject::invokeMethod(this, &PageDownloads::askWaiting, Qt::QueuedConnection);
}

void PageDownloads::follow(int id, QWebEngineDownloadRequest* request) {
    mDownloads.at(id).Request = request;
    connect(request, &QWebEngineDownloadRequest::receivedBytesChanged, this,
            [this, id, request] { emit Progress(id, request->receivedBytes(), request->totalBytes()); });
    connect(request, &QWebEngineDownloadRequest::stateChanged, this, [this, id] { onStateChanged(id); });
}

void PageDownloads::askWaiting() {
    if (mAsking)
        return;
    mAsking = true;
    const QPointer<PageDownloads> alive(this);
    while (!mToAsk.isEmpty()) {
        const int id = mToAsk.takeFirst();
        auto download = mDownloads.find(id);
        if (download == mDownloads.end())
            continue;
        FileDialog dialog;
        dialog.Mode = FileDialog::SaveFile;
        dialog.Title = tr("Save Download");
        dialog.SuggestedFilename = download->second.Name;
        dialog.InitialFolder = mOptions.Folder;
        const QStringList chosen = dialog.Show();
        // The window may have closed while the dialog was open.
        if (!alive)
            return;
        // The transfer may have broken off meanwhile; it was reported then.
        download = mDownloads.find(id);
        if (download == mDownloads.end())
            continue;
        if (chosen.isEmpty()) {
            emit Cancelled(id);
            drop(id);
            continue;
        }
        const PagePaths::Resolved target = mPaths.Resolve(chosen.first());
        if (!target.Path) {
            emit Failed(id, target.Refusal);
            drop(id);
            continue;
        }
        download->second.Target = *target.Path;
        // The dialog asks before it answers a name that is taken.
        const QFileInfo standing(*target.Path);
        download->second.Replace = standing.exists() || standing.isSymLink();
        placeWhenReady(id);
    }
    mAsking = false;
}

void PageDownloads::onStateChanged(int id) {
    const auto download = mDownloads.find(id);
    if (download == mDownloads.end() || !download->second.Request)
        return;
    QWebEngineDownloadRequest& request = *download->second.Request;
    switch (request.state()) {
    case QWebEngineDownloadRequest::DownloadCompleted:
        download->second.Complete = true;
        placeWhenReady(id);
        return;
    case QWebEngineDownloadRequest::DownloadInterrupted:
        emit Failed(id, request.interruptReasonString());
        drop(id);
        return;
    case QWebEngineDownloadRequest::DownloadCancelled:
        emit Failed(id, tr("The download was cancelled."));
        drop(id);
        return;
    default:
        return;
    }
}

void PageDownloads::placeWhenReady(int id) {
    Download& download = mDownloads.at(id);
    if (!download.Complete || !download.Target || download.Placing)
        return;
    download.Placing = true;
    // Off this thread: a copy across file systems, or over a confirmed file, may take a while.
    QThread* worker = QThread::create(
        [this, id, partial = download.Partial, target = *download.Target, replace = download.Replace] {
            QString placed;
            QString failure;
            try {
                placed = place(partial, target, replace);
            } catch (const IOError& error) {
                failure = QString::fromUtf8(error.what());
            }
            QMetaObject::invokeMethod(
                this, [this, id, placed, failure] { onPlaced(id, placed, failure); }, Qt::QueuedConnection);
        });
    worker->setParent(this);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    mWorkers << worker;
    worker->start();
}

void PageDownloads::onPlaced(int id, const QString& path, const QString& failure) {
    mWorkers.removeAll(nullptr);
    const auto download = mDownloads.find(id);
    if (download == mDownloads.end())
        return;
    download->second.Placing = false;
    if (failure.isEmpty()) {
        qCInfo(logBundle).noquote() << "Saved a download of the page as" << path;
        // Its file has its name: nothing is left to remove.
        download->second.Partial.clear();
        drop(id);
        emit Saved(id, path);
        return;
    }
    qCWarning(logBundle).noquote() << "A download of the page could not be saved:" << failure;
    drop(id);
    emit Failed(id, failure);
}

void PageDownloads::Cancel(int id) {
    const auto download = mDownloads.find(id);
    // A file being put in place is whole and goes where it was asked to.
    if (download == mDownloads.end() || download->second.Placing)
        return;
    drop(id);
    emit Cancelled(id);
}

void PageDownloads::drop(int id) {
    const auto found = mDownloads.find(id);
    if (found == mDownloads.end())
        return;
    const Download download = found->second;
    mDownloads.erase(found);
    mToAsk.removeAll(id);
    if (QWebEngineDownloadRequest* request = download.Request) {
        disconnect(request, nullptr, this, nullptr);
        if (!request->isFinished())
            request->cancel();
        request->deleteLater();
    }
    for (QWebEngineDownloadRequest* earlier : download.Earlier)
        if (earlier)
            earlier->deleteLater();
    if (!download.Partial.isEmpty())
        removeEngineFiles(download.Partial);
}

} // namespace TessavinBundle
