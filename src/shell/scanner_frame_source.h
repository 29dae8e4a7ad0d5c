#pragma once
// Where the scanning window's pictures come from: a camera of this machine, or, in tests,
// anything that delivers frames like one.

#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QVideoFrame>

class FrameSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts delivering frames. A source that cannot (the camera is gone, busy or refused)
    // emits Failed, possibly before Start returns.
    virtual void Start() = 0;

signals:
    void FrameArrived(const QVideoFrame& frame);
    // reason is for the user: what the system said.
    void Failed(const QString& reason);
};

// A source the user can pick, by its name.
struct FrameSourceChoice {
    QString Name;
    std::function<std::unique_ptr<FrameSource>()> Open;
};

class FrameSources {
public:
    // The cameras of this machine, the system's default first; empty without a camera.
    // Tests put their own sources in place with an Override.
    static std::vector<FrameSourceChoice> Available();

    using Provider = std::function<std::vector<FrameSourceChoice>()>;
    // Installs provider for its own lifetime and puts the previous one back afterwards.
    class Override {
    public:
        explicit Override(Provider provider);
        ~Override();
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        Provider mPrevious;
    };
};
