/*
 * Builds the scanning dialog: a live camera preview with an aiming square, a camera chooser, and
 * buttons to decode a picture file or the screens. Frames from the chosen FrameSource go both to
 * the preview and to a FrameDecoder. A decoder answer, Cancel, Escape or closing the window all
 * end in finish, which reports one outcome once and closes the dialog. A screen scan hides the
 * window, waits ScreenSettleTime, then captures; grabbingScreen keeps BringForward from showing
 * the window meanwhile.
 */
#include "shell/scanner_window.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/log.h"
#include "files/file_dialog.h"

using TessavinBundle::FileDialog;
using TessavinBundle::logScanner;

namespace {

const QColor PreviewGround(0x20, 0x22, 0x26);

// One "*.suffix" pattern for each format Qt's image readers support, followed by a catch-all
// entry.
QString pictureFilter() {
    QStringList patterns;
    for (const QByteArray& suffix : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(suffix);
    return QStringLiteral("Pictures (%1);;All files (*)").arg(patterns.join(QLatin1Char(' ')));
}

} // namespace

ScannerPreview::ScannerPreview(QWidget* parent) : QWidget(parent) {
    setMinimumSize(480, 360);
    // paintEvent fills the whole area every time, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ScannerPreview::SetFrame(const QVideoFrame& frame) {
    mFrame = frame;
    update();
}

void ScannerPreview::SetMessage(const QString& text) {
    mMessage = text;
    // While a message is set, paintEvent draws only the message, even when later frames arrive; an
    // empty message lets the last frame show again.
    if (!text.isEmpty())
        mFrame = QVideoFrame();
    update();
}

void ScannerPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), PreviewGround);
    if (!mMessage.isEmpty()) {
        painter.setPen(Qt::white);
        QFont font = painter.font();
        font.setPointSizeF(font.pointSizeF() * 1.2);
        painter.setFont(font);
        painter.drawText(rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap, mMessage);
        return;
    }
    if (!mFrame.isValid())
        return;
    QSizeF picture = mFrame.size();
    // Example: a 1280×720 frame in a 480×360 preview scales to 480×270 and is centred with 45
    // pixels above and below.
    picture.scale(size(), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - picture.width()) / 2, (height() - picture.height()) / 2), picture);
    mFrame.paint(&painter, target, {});

    // Where to hold the code: a square in the middle of the picture.
    const qreal side = std::min(target.width(), target.height()) * 0.6;
    // With that 480×270 picture the square's side is 162 pixels, 60% of the shorter side.
    const QRectF aim(target.center() - QPointF(side / 2, side / 2), QSizeF(side, side));
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(255, 255, 255, 200), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(aim, 8, 8);
}

windowScanner::windowScanner(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("windowScanner"));
    setWindowTitle(QStringLiteral("Scan Barcode"));

    popupCamera = new QComboBox(this);
    popupCamera->setObjectName(QStringLiteral("popupCamera"));
    popupCamera->setAccessibleName(QStringLiteral("Camera"));
    canvasPreview = new ScannerPreview(this);
    canvasPreview->setObjectName(QStringLiteral("canvasPreview"));
    canvasPreview->setAccessibleName(QStringLiteral("Camera picture"));
    labelStatus = new QLabel(this);
    labelStatus->setObjectName(QStringLiteral("labelStatus"));
    labelStatus->setWordWrap(true);
    buttonOpenImage = new QPushButton(QStringLiteral("Open image…"), this);
    buttonOpenImage->setObjectName(QStringLiteral("buttonOpenImage"));
    buttonScanScreen = new QPushButton(QStringLiteral("Scan screen"), this);
    buttonScanScreen->setObjectName(QStringLiteral("buttonScanScreen"));
    buttonCancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttonCancel->setObjectName(QStringLiteral("buttonCancel"));
    // Return must not end the scan by chance: no button is the default.
    for (QPushButton* button : {buttonOpenImage, buttonScanScreen, buttonCancel})
        button->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(buttonOpenImage);
    buttons->addWidget(buttonScanScreen);
    buttons->addStretch(1);
    buttons->addWidget(buttonCancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(popupCamera);
    layout->addWidget(canvasPreview, 1);
    layout->addWidget(labelStatus);
    layout->addLayout(buttons);

    connect(buttonOpenImage, &QPushButton::clicked, this, &windowScanner::openImage);
    connect(buttonScanScreen, &QPushButton::clicked, this, &windowScanner::scanScreen);
    connect(buttonCancel, &QPushButton::clicked, this, &windowScanner::reject);
    connect(&decoder, &FrameDecoder::Found, this,
            [this](const QString& text) { finish(Outcome::Completed, text); });
    connect(&decoder, &FrameDecoder::NothingInPictures, this, [this] { finish(Outcome::Failed); });

    cameras = FrameSources::Available();
    for (const FrameSourceChoice& choice : cameras)
        popupCamera->addItem(choice.Name);
    // The chooser only when there is a choice.
    popupCamera->setVisible(cameras.size() > 1);
    // Connected only after the items are added: adding the first item makes index 0 current and
    // emits currentIndexChanged, which would open the first camera twice.
    connect(popupCamera, &QComboBox::currentIndexChanged, this, &windowScanner::useCamera);
    if (cameras.empty())
        noCamera();
    else
        useCamera(0);
}

windowScanner::~windowScanner() = default;

void windowScanner::BringForward() {
    // While the window is hidden for a screen capture, showing it would cover the screens being
    // read.
    if (grabbingScreen)
        return;
    // Only the minimised bit is cleared, so a maximised window stays maximised.
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void windowScanner::useCamera(int index) {
    stopCamera();
    // An out-of-range index, such as -1 from the combo box, leaves no camera running.
    if (index < 0 || size_t(index) >= cameras.size())
        return;
    camera = cameras[size_t(index)].Open();
    // Clears a failure message left by an earlier camera so the new one's frames show.
    canvasPreview->SetMessage(QString());
    labelStatus->setText(QStringLiteral("Hold the barcode in front of the camera."));
    connect(camera.get(), &FrameSource::FrameArrived, this, [this](const QVideoFrame& frame) {
        canvasPreview->SetFrame(frame);
        decoder.OfferFrame(frame);
    });
    connect(camera.get(), &FrameSource::Failed, this, &windowScanner::cameraFailed);
    camera->Start();
}

void windowScanner::stopCamera() {
    if (!camera)
        return;
    // Cut first, so a late frame or failure from the old source reaches neither the preview nor
    // the decoder.
    camera->disconnect(this);
    // It may be the one reporting right now.
    camera.release()->deleteLater();
}

void windowScanner::cameraFailed(const QString& reason) {
    // Only the signals are cut; the failed source stays in camera until another is chosen or the
    // scan ends.
    if (camera)
        camera->disconnect(this);
    canvasPreview->SetMessage(QStringLiteral("The camera could not be started.") +
                              (reason.isEmpty() ? QString() : QStringLiteral("\n") + reason));
    labelStatus->setText(QStringLiteral(
        "Open a picture of the barcode, or show the barcode on the screen and scan the screen."));
}

void windowScanner::noCamera() {
    canvasPreview->SetMessage(QStringLiteral("No camera was found."));
    labelStatus->setText(QStringLiteral(
        "Open a picture of the barcode, or show the barcode on the screen and scan the screen."));
}

void windowScanner::lookingFor(const QString& text) {
    labelStatus->setText(text);
    // Both stay disabled until the decoder answers, which ends the scan, or a screen capture fails
    // and screenUnreadable enables them again.
    buttonOpenImage->setEnabled(false);
    buttonScanScreen->setEnabled(false);
}

void windowScanner::openImage() {
    FileDialog dialog;
    dialog.Mode = FileDialog::OpenFiles;
    dialog.Title = QStringLiteral("Open a Picture of a Barcode");
    dialog.ActionButtonCaption = QStringLiteral("Open");
    dialog.Filter = pictureFilter();
    const QStringList chosen = dialog.Show();
    // The camera may have read a code while the dialog was open.
    if (chosen.isEmpty() || mFinished)
        return;
    lookingFor(QStringLiteral("Looking for a barcode in the picture…"));
    // Only the first chosen file is decoded.
    decoder.DecodeFile(chosen.first());
}

void windowScanner::scanScreen() {
    lookingFor(QStringLiteral("Looking for a barcode on the screen…"));
    // Out of the way, so that it does not hide the code.
    grabbingScreen = true;
    hide();
    // The timer has this window as context, so it does not fire once the window is destroyed.
    QTimer::singleShot(ScreenSettleTime, this, [this] {
        // The scan ended while waiting (a camera read or Cancel); grabbingScreen is cleared so
        // BringForward works again.
        if (mFinished) {
            grabbingScreen = false;
            return;
        }
        // Parented to the window, and deleted later once either of its signals has arrived.
        auto* capture = new TessavinBundle::Platform::ScreenCapture(this);
        connect(capture, &TessavinBundle::Platform::ScreenCapture::Captured, this,
                [this, capture](const QList<QImage>& shots) {
                    capture->deleteLater();
                    grabbingScreen = false;
                    if (mFinished)
                        return;
                    // Shown again before decoding; if no shot holds a code, NothingInPictures ends
                    // the scan as Failed.
                    BringForward();
                    decoder.DecodePictures(shots);
                });
        connect(capture, &TessavinBundle::Platform::ScreenCapture::Failed, this,
                [this, capture](const QString& reason) {
                    capture->deleteLater();
                    grabbingScreen = false;
                    if (mFinished)
                        return;
                    qCWarning(logScanner).noquote() << "The screen could not be read:" << reason;
                    screenUnreadable(reason);
                    BringForward();
                });
        // The limit is the platform default unless SetScreenAnswerLimit changed it.
        capture->Start(screenAnswerLimit);
    });
}

void windowScanner::screenUnreadable(const QString& reason) {
    // Said in the window, and the other ways stay open: a picture, the camera, or cancel.
    labelStatus->setText(QStringLiteral("The screen could not be read. ") + reason);
    buttonOpenImage->setEnabled(true);
    buttonScanScreen->setEnabled(true);
}

void windowScanner::reject() {
    // QDialog sends Escape and closing the window here too, so all three become Cancelled.
    finish(Outcome::Cancelled);
}

void windowScanner::finish(Outcome outcome, const QString& text) {
    // Only the first outcome counts, for instance a frame read arriving after Cancel.
    if (mFinished)
        return;
    mFinished = true;
    // Stopped before the signals, so no further frame reaches the decoder while receivers handle
    // the outcome.
    stopCamera();
    switch (outcome) {
    case Outcome::Completed:
        emit Completed(text);
        break;
    case Outcome::Cancelled:
        emit Cancelled();
        break;
    case Outcome::Failed:
        emit Failed();
        break;
    }
    // done, not reject, so this override is not entered again; Accepted only when a code was read.
    done(outcome == Outcome::Completed ? Accepted : Rejected);
}
