#pragma once
// Printing the page: window.print() opens the system's print dialog (window-modal, without an
// event loop of its own) and prints once the user confirms it; PrintToPdf makes a PDF of the
// page for the bridge. One print at a time: PDFs asked for meanwhile wait their turn.

#include <deque>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QObject>
#include <QPageLayout>
#include <QPointer>

class QPrintDialog;
class QPrinter;
class QWebEngineView;

namespace TessavinBundle {

class PagePrinting : public QObject {
    Q_OBJECT
public:
    using PdfDone = std::function<void(const QByteArray& pdf)>;

    // Lives as long as view (its child).
    explicit PagePrinting(QWebEngineView& view);
    ~PagePrinting() override;

    // Makes a PDF of the page as it is laid out for print with layout; done receives it, or an
    // empty array when the engine could not print the page. done is never called once Close()
    // was.
    void PrintToPdf(const QPageLayout& layout, PdfDone done);
    // From now on nothing is printed and no done is called (the window is going).
    void Close();

    // The print dialog while it is open, else null.
    QPrintDialog* Dialog() const;

signals:
    // The print dialog opened for the page's window.print().
    void DialogOpened();
    // A print the user confirmed in the dialog has gone to the printer, or failed.
    void Printed(bool success);

private:
    void onPrintRequested();
    void startNext();

    QWebEngineView& mView;
    QPointer<QPrintDialog> mDialog;
    // The printer of the dialog's print, kept until the engine has finished with it.
    std::unique_ptr<QPrinter> mPrinter;
    // The engine prints one thing at a time.
    bool mPrinting = false;
    // A print waiting for its turn: to the dialog's printer, or a PDF handed to Done.
    struct Job {
        bool ToPrinter = false;
        QPageLayout Layout;
        PdfDone Done;
    };
    std::deque<Job> mWaiting;
    // Shared with the engine's callbacks, which may come after this object has gone.
    std::shared_ptr<bool> mOpen = std::make_shared<bool>(true);
};

} // namespace TessavinBundle
