/*
 * Runs print jobs for one view one at a time. A window.print() opens a dialog, and an accepted
 * dialog adds a printer job to the same queue as PrintToPdf's jobs. startNext runs the front job
 * once mPrinting is clear. A printer job ends at printFinished and a PDF job in the engine's
 * callback, and each then starts the next. mOpen, shared with the PDF callbacks, stops everything
 * once Close has run.
 */
#include "desktop/page_printing.h"

#include <QPrintDialog>
#include <QPrinter>
#include <QWebEngineView>

#include "core/log.h"

namespace TessavinBundle {

PagePrinting::PagePrinting(QWebEngineView& view) : QObject(&view), mView(view) {
    // The dialog is opened once the engine's call has returned: it must not run inside it.
    connect(&view, &QWebEngineView::printRequested, this, &PagePrinting::onPrintRequested,
            Qt::QueuedConnection);
    connect(&view, &QWebEngineView::printFinished, this, [this](bool success) {
        // Only a print into the dialog's printer is finished here.
        if (!mPrinter || !mPrinting)
            return;
        if (!success)
            qCWarning(logBundle) << "The page could not be printed.";
        // Kept until now: the engine prints into it after print() returns.
        mPrinter.reset();
        mPrinting = false;
        emit Printed(success);
        startNext();
    });
}

PagePrinting::~PagePrinting() {
    Close();
}

QPrintDialog* PagePrinting::Dialog() const {
    return mDialog;
}

void PagePrinting::Close() {
    *mOpen = false;
    mWaiting.clear();
    if (mDialog)
        mDialog->reject();
}

void PagePrinting::onPrintRequested() {
    if (!*mOpen)
        return;
    // While a dialog is open or its printer still prints, a new window.print() is dropped.
    if (mDialog || mPrinter) {
        qCInfo(logBundle) << "The page asked to print while a print was under way; asked again later.";
        return;
    }
    auto printer = std::make_unique<QPrinter>(QPrinter::HighResolution);
    // Named after the page, as the print queue shows the job.
    printer->setDocName(mView.title());
    auto* dialog = new QPrintDialog(printer.get(), mView.window());
    // Once the dialog is deleted, mDialog (a QPointer) reads null, which is how Dialog() reports
    // no open dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    mPrinter = std::move(printer);
    mDialog = dialog;
    connect(dialog, &QDialog::finished, this, [this](int result) {
        if (result != QDialog::Accepted || !*mOpen) {
            mPrinter.reset();
            return;
        }
        // Queued behind any PDFs asked for earlier; it prints into mPrinter when its turn comes.
        mWaiting.push_back({true, {}, {}});
        startNext();
    });
    dialog->open();
    emit DialogOpened();
}

void PagePrinting::PrintToPdf(const QPageLayout& layout, PdfDone done) {
    if (!*mOpen)
        return;
    mWaiting.push_back({false, layout, std::move(done)});
    startNext();
}

void PagePrinting::startNext() {
    if (mPrinting || mWaiting.empty() || !*mOpen)
        return;
    Job next = std::move(mWaiting.front());
    mWaiting.pop_front();
    mPrinting = true;
    if (next.ToPrinter) {
        mView.print(mPrinter.get());
        return;
    }
    mView.page()->printToPdf(
        [this, open = mOpen, done = std::move(next.Done)](const QByteArray& pdf) {
            if (!*open)
                return;
            mPrinting = false;
            done(pdf);
            startNext();
        },
        next.Layout);
}

} // namespace TessavinBundle
