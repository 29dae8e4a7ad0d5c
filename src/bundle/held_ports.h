#pragma once
// The listening sockets a child took from the host, kept by the host for as long as the window
// points at them. While the child runs, the child answers on them. Once it has ended, the host
// turns every connection away at once: the page's next load fails as it would on a closed port,
// yet the port never falls free for another program to take.

#include <memory>
#include <vector>

#include <QObject>
#include <QTimer>

#include "platform/child_process.h"
#include "platform/listening_socket.h"

class QSocketNotifier;

namespace TessavinBundle {

class HeldPorts : public QObject {
    Q_OBJECT
public:
    // How often the host looks whether the child has ended.
    static constexpr int PollMs = 200;

    HeldPorts(std::vector<Platform::ListeningSocket> sockets, Platform::ChildStart child);
    ~HeldPorts() override;

    // Starts watching; call on the thread the object lives in.
    void Start();

private:
    void onPoll();

    std::vector<Platform::ListeningSocket> mSockets;
    Platform::ChildStart mChild;
    // Parented, so that it moves with the object to the thread that watches.
    QTimer* mPoll;
    std::vector<std::unique_ptr<QSocketNotifier>> mTurningAway;
};

} // namespace TessavinBundle
