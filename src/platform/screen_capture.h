#pragma once
// Pictures of what the screens show, for reading a code displayed there. One .cpp per OS: on
// Linux the X server's copy of each screen, or in a Wayland session (XWayland included), where an
// application cannot read the screen itself, the desktop's screenshot portal
// (org.freedesktop.portal.Screenshot on the session bus); on macOS each screen through Qt.

#include <memory>

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

namespace TessavinBundle::Platform {

class ScreenCapture : public QObject {
    Q_OBJECT
public:
    // A desktop may ask the user before it hands out the screen: the answer is awaited this long.
    static constexpr int DefaultAnswerLimitMs = 120000;

    explicit ScreenCapture(QObject* parent = nullptr);
    ~ScreenCapture() override;

    // Takes the pictures. Exactly one of Captured (at least one picture) or Failed follows, never
    // before Start has returned, and never later than answerLimitMs.
    void Start(int answerLimitMs = DefaultAnswerLimitMs);

    // How the pictures are taken on this desktop, for the log: "screens" or "portal".
    static const char* Method();

signals:
    void Captured(const QList<QImage>& pictures);
    // reason is for the user: why the screen could not be read, in a sentence.
    void Failed(const QString& reason);

private:
    struct Request;
    std::unique_ptr<Request> mRequest;
};

} // namespace TessavinBundle::Platform
