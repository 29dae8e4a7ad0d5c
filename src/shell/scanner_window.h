#pragma once

#include <memory>
#include <vector>

#include <QDialog>
#include <QVideoFrame>

#include "platform/screen_capture.h"
#include "shell/scanner_decoder.h"
#include "shell/scanner_frame_source.h"

class QComboBox;
class QLabel;
class QPushButton;

// The camera's picture, fitted into the control with a frame marking the middle, or a
// message where there is no picture.
class ScannerPreview : public QWidget {
    Q_OBJECT
public:
    explicit ScannerPreview(QWidget* parent);

    void SetFrame(const QVideoFrame& frame);
    // Shown instead of the picture while not empty.
    void SetMessage(const QString& text);
    QString Message() const { return mMessage; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVideoFrame mFrame;
    QString mMessage;
};

// The scanning window: the camera's live picture (with a chooser when there are several
// cameras), "Open image…" and "Scan screen" for codes that are not in front of a camera, and
// "Cancel". It ends in exactly one of its three outcomes and then hides; Escape and closing
// the window cancel.
class windowScanner : public QDialog {
    Q_OBJECT
public:
    explicit windowScanner(QWidget* owner);
    ~windowScanner() override;

    // Shows the window in front of the others, also when it was minimised.
    void BringForward();
    // Whether an outcome has been reported.
    bool IsFinished() const { return mFinished; }

    // A look at the screens starts this long after the window has hidden itself, so that what
    // it covered has been drawn again.
    static constexpr int ScreenSettleTime = 300; // milliseconds
    // How long "Scan screen" waits for the desktop to hand out the screen (it may ask the user).
    void SetScreenAnswerLimit(int milliseconds) { screenAnswerLimit = milliseconds; }

signals:
    void Completed(const QString& text);
    void Cancelled();
    void Failed();

public slots:
    void reject() override;

private:
    enum class Outcome { Completed, Cancelled, Failed };

    void useCamera(int index);
    void cameraFailed(const QString& reason);
    void noCamera();
    void openImage();
    void scanScreen();
    void lookingFor(const QString& text);
    void screenUnreadable(const QString& reason);
    void finish(Outcome outcome, const QString& text = {});
    void stopCamera();

    QComboBox* popupCamera = nullptr;
    ScannerPreview* canvasPreview = nullptr;
    QLabel* labelStatus = nullptr;
    QPushButton* buttonOpenImage = nullptr;
    QPushButton* buttonScanScreen = nullptr;
    QPushButton* buttonCancel = nullptr;

    std::vector<FrameSourceChoice> cameras;
    std::unique_ptr<FrameSource> camera;
    FrameDecoder decoder;
    bool mFinished = false;
    bool grabbingScreen = false;
    int screenAnswerLimit = TessavinBundle::Platform::ScreenCapture::DefaultAnswerLimitMs;
};
