/*
 * Lists the frame sources a scanning window can pick from: by default one per system camera,
 * default first, each opening a Qt Multimedia camera whose capture session feeds a video sink. A
 * process-wide provider, set and restored by Override scopes, replaces that list while installed.
 */
#include "shell/scanner_frame_source.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QVideoSink>

#include "core/log.h"

using TessavinBundle::logScanner;

namespace {

// A camera through Qt Multimedia: the capture session hands every frame to a video sink.
class CameraFrameSource : public FrameSource {
public:
    // Each frame the sink receives is passed on as FrameArrived; a camera error is logged with the
    // device's name and forwarded as Failed with Qt's text.
    explicit CameraFrameSource(const QCameraDevice& device) : mCamera(device) {
        mSession.setCamera(&mCamera);
        mSession.setVideoSink(&mSink);
        connect(&mSink, &QVideoSink::videoFrameChanged, this, &FrameSource::FrameArrived);
        connect(&mCamera, &QCamera::errorOccurred, this,
                [this, name = device.description()](QCamera::Error, const QString& text) {
                    qCWarning(logScanner).noquote() << "The camera" << name << "failed:" << text;
                    emit Failed(text);
                });
    }
    ~CameraFrameSource() override { mCamera.stop(); }

    void Start() override { mCamera.start(); }

private:
    QCamera mCamera;
    QMediaCaptureSession mSession;
    QVideoSink mSink;
};

std::vector<FrameSourceChoice> systemCameras() {
    QList<QCameraDevice> devices = QMediaDevices::videoInputs();
    const QCameraDevice preferred = QMediaDevices::defaultVideoInput();
    // The partition is stable, so the other cameras keep Qt's order; when no device matches the
    // default, nothing moves.
    std::stable_partition(devices.begin(), devices.end(),
                          [&preferred](const QCameraDevice& device) { return device == preferred; });
    std::vector<FrameSourceChoice> choices;
    for (const QCameraDevice& device : devices) {
        // The device is captured by value, so each call to Open creates a new camera, even after
        // the list itself is gone.
        choices.push_back({device.description(), [device]() -> std::unique_ptr<FrameSource> {
                               return std::make_unique<CameraFrameSource>(device);
                           }});
    }
    return choices;
}

FrameSources::Provider& provider() {
    static FrameSources::Provider installed;
    return installed;
}

} // namespace

std::vector<FrameSourceChoice> FrameSources::Available() {
    return provider() ? provider()() : systemCameras();
}

// std::exchange installs the new provider and keeps the old one for the destructor, so nested
// overrides unwind in reverse order.
FrameSources::Override::Override(Provider provider)
    : mPrevious(std::exchange(::provider(), std::move(provider))) {}

FrameSources::Override::~Override() {
    ::provider() = std::move(mPrevious);
}
