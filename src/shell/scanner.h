#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class windowScanner;

// The barcode scanner: one operation, start a scan, and three outcomes. A scan runs in a
// scanning window of its own (windowScanner) in front of the owner window, which stays usable.
class Scanner : public QObject {
    Q_OBJECT
public:
    explicit Scanner(QWidget* owner);
    ~Scanner() override;

    // Opens the scanning window and returns at once; the outcome follows as one of the
    // signals. While a scan is open, brings that one forward instead of starting another.
    void Start();
    // Ends an open scan without an outcome: its owner is going away.
    void Abandon();
    // The open scanning window, if any.
    windowScanner* ScanningWindow() const;

signals:
    void ScanCompleted(const QString& text);
    void ScanCancelled();
    void ScanFailed();

private:
    void release();

    QPointer<QWidget> mOwner;
    QPointer<windowScanner> mWindow;
};
