/*
 * Keeps at most one scanning window open for an owner widget and passes on its outcome as this
 * object's own signals. Each outcome releases the window before the signal goes out, so a handler
 * may call Start again and get a fresh window.
 */
#include "shell/scanner.h"

#include "shell/scanner_window.h"

Scanner::Scanner(QWidget* owner) : QObject(owner), mOwner(owner) {}

Scanner::~Scanner() {
    Abandon();
}

void Scanner::Start() {
    if (mWindow) {
        mWindow->BringForward();
        return;
    }
    mWindow = new windowScanner(mOwner);
    connect(mWindow, &windowScanner::Completed, this, [this](const QString& text) {
        release();
        emit ScanCompleted(text);
    });
    connect(mWindow, &windowScanner::Cancelled, this, [this] {
        release();
        emit ScanCancelled();
    });
    connect(mWindow, &windowScanner::Failed, this, [this] {
        release();
        emit ScanFailed();
    });
    mWindow->BringForward();
}

windowScanner* Scanner::ScanningWindow() const {
    return mWindow;
}

void Scanner::Abandon() {
    if (!mWindow)
        return;
    // Disconnected first, so nothing the window emits later reaches this object, and an abandoned
    // scan raises no signal.
    mWindow->disconnect(this);
    mWindow->hide();
    release();
}

void Scanner::release() {
    // The window is still inside its own signal: it goes once that has returned.
    if (mWindow)
        mWindow->deleteLater();
    mWindow = nullptr;
}
