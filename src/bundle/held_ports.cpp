#include "bundle/held_ports.h"

#include <QSocketNotifier>

namespace TessavinBundle {

HeldPorts::HeldPorts(std::vector<Platform::ListeningSocket> sockets, Platform::ChildStart child)
    : mSockets(std::move(sockets)), mChild(child), mPoll(new QTimer(this)) {
    mPoll->setInterval(PollMs);
    connect(mPoll, &QTimer::timeout, this, &HeldPorts::onPoll);
}

HeldPorts::~HeldPorts() = default;

void HeldPorts::Start() {
    mPoll->start();
}

void HeldPorts::onPoll() {
    if (!Platform::ChildHasEnded(mChild))
        return;
    mPoll->stop();
    // Only now: while the child runs, a connection waiting on the socket is the child's to take.
    for (auto& socket : mSockets) {
        socket.TurnAwayWaiting();
        auto notifier = std::make_unique<QSocketNotifier>(socket.Descriptor(), QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [&socket] { socket.TurnAwayWaiting(); });
        mTurningAway.push_back(std::move(notifier));
    }
}

} // namespace TessavinBundle
