/*
 * Follows PageDownloads' signals to keep one row per shown download in mShown. onStarted only
 * records the name in mNames, and onProgress adds a row once a download passes LargeBytes. onSaved
 * turns a row into a note or drops it, onFailed turns it into a failure note, and Cancelled drops
 * both the name and the row. Every change to the rows goes through relayout, which sizes the strip
 * to its rows and pins it to the window's bottom edge, or hides it. eventFilter reruns relayout on
 * each resize of the window.
 */
#include "bundle/download_strip.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "bundle/page_downloads.h"

namespace TessavinBundle {

DownloadStrip::DownloadStrip(QWidget& window, PageDownloads& downloads)
    : QWidget(&window), mWindow(window), mDownloads(&downloads), mRows(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("downloadStrip"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    mRows->setContentsMargins(8, 4, 8, 4);
    mRows->setSpacing(2);
    hide();
    // The strip sits in no layout of the window, so it is moved by hand whenever the window is
    // resized.
    window.installEventFilter(this);
    connect(&downloads, &PageDownloads::Started, this, &DownloadStrip::onStarted);
    connect(&downloads, &PageDownloads::Progress, this, &DownloadStrip::onProgress);
    connect(&downloads, &PageDownloads::Saved, this, &DownloadStrip::onSaved);
    connect(&downloads, &PageDownloads::Failed, this, &DownloadStrip::onFailed);
    connect(&downloads, &PageDownloads::Cancelled, this, [this](int id) {
        mNames.erase(id);
        removeRow(id);
    });
}

bool DownloadStrip::eventFilter(QObject* watched, QEvent* event) {
    // A hidden strip is not placed; relayout places it when its first row arrives.
    if (watched == &mWindow && event->type() == QEvent::Resize && isVisible())
        relayout();
    return QWidget::eventFilter(watched, event);
}

void DownloadStrip::onStarted(int id, const QString& name) {
    mNames[id] = name;
}

DownloadStrip::Row& DownloadStrip::addRow(int id) {
    // operator[] makes an empty Row for a new id. A Box already set means the row exists, and it
    // is returned as it stands.
    Row& row = mShown[id];
    if (row.Box)
        return row;
    if (const auto name = mNames.find(id); name != mNames.end())
        row.Name = name->second;
    row.Box = new QWidget(this);
    auto* line = new QHBoxLayout(row.Box);
    line->setContentsMargins(0, 0, 0, 0);
    row.Text = new QLabel(row.Box);
    row.Text->setTextFormat(Qt::PlainText);
    row.Progress = new QProgressBar(row.Box);
    row.Progress->setMaximumWidth(240);
    row.Button = new QPushButton(tr("Cancel"), row.Box);
    line->addWidget(row.Text, 1);
    line->addWidget(row.Progress);
    line->addWidget(row.Button);
    // While the download is under way (its name still in mNames), the button cancels it and the
    // row goes on Cancelled. Once Saved or Failed has erased the name, the button only dismisses
    // the row.
    connect(row.Button, &QPushButton::clicked, this, [this, id] {
        if (mDownloads && mNames.count(id) > 0)
            mDownloads->Cancel(id);
        else
            removeRow(id);
    });
    mRows->addWidget(row.Box);
    relayout();
    return row;
}

void DownloadStrip::onProgress(int id, qint64 received, qint64 total) {
    // A download with a known total of 5 MiB shows at once. With an unknown total (0), it shows
    // once received passes 1048576 bytes.
    const bool large = total > LargeBytes || received > LargeBytes;
    // Once a row exists it keeps being updated, whatever the size.
    if (mShown.count(id) == 0 && !large)
        return;
    Row& row = addRow(id);
    row.Text->setText(tr("Downloading %1").arg(row.Name));
    if (total > 0) {
        // Percent: a bar's range is an int, a download's size need not be.
        row.Progress->setRange(0, 100);
        // The product is taken in qint64 before the cast. For example, 3 MiB of 12 MiB gives
        // 3145728*100/12582912 = 25.
        row.Progress->setValue(int(received * 100 / total));
    } else {
        // A range of 0..0 makes a busy bar while the total is unknown.
        row.Progress->setRange(0, 0);
    }
}

void DownloadStrip::onSaved(int id, const QString& path) {
    mNames.erase(id);
    // When the user chose where to save, no note is needed, and any row there is simply removed.
    if (!mDownloads || !mDownloads->Settings().SaveWithoutAsking) {
        removeRow(id);
        return;
    }
    // Saved without a dialog: the user learns where it went.
    Row& row = addRow(id);
    row.Text->setText(tr("Saved %1 in %2").arg(QFileInfo(path).fileName(), QFileInfo(path).absolutePath()));
    row.Progress->hide();
    row.Button->setText(tr("Dismiss"));
    // The timer's context is the row's box, so a row dismissed earlier takes its pending removal
    // with it.
    QTimer::singleShot(SavedNoteMs, row.Box, [this, id] { removeRow(id); });
}

void DownloadStrip::onFailed(int id, const QString& reason) {
    const auto name = mNames.find(id);
    // A failure always gets a row, however small the download, so the reason stays until it is
    // dismissed.
    Row& row = addRow(id);
    if (name != mNames.end()) {
        row.Name = name->second;
        mNames.erase(name);
    }
    row.Text->setText(tr("%1 was not saved: %2").arg(row.Name, reason));
    row.Progress->hide();
    row.Button->setText(tr("Dismiss"));
}

void DownloadStrip::removeRow(int id) {
    const auto row = mShown.find(id);
    if (row == mShown.end())
        return;
    // Box is a QPointer, so a box already deleted is skipped. deleteLater is used because
    // removeRow can run from that box's own button click.
    if (row->second.Box) {
        mRows->removeWidget(row->second.Box);
        row->second.Box->deleteLater();
    }
    mShown.erase(row);
    relayout();
}

void DownloadStrip::relayout() {
    if (mShown.empty()) {
        hide();
        return;
    }
    // activate makes the layout account for the row just added or removed before sizeHint is read.
    mRows->activate();
    const int height = sizeHint().height();
    // For a window of 800x600 with a strip height of 60, the strip spans y 540 to 599 across the
    // full width.
    setGeometry(0, mWindow.height() - height, mWindow.width(), height);
    show();
    raise();
}

QLabel* DownloadStrip::RowText(int id) const {
    const auto row = mShown.find(id);
    return row == mShown.end() ? nullptr : row->second.Text;
}

QPushButton* DownloadStrip::RowButton(int id) const {
    const auto row = mShown.find(id);
    return row == mShown.end() ? nullptr : row->second.Button;
}

QProgressBar* DownloadStrip::RowProgress(int id) const {
    const auto row = mShown.find(id);
    return row == mShown.end() ? nullptr : row->second.Progress;
}

} // namespace TessavinBundle
