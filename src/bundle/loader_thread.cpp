#include "bundle/loader_thread.h"

namespace TessavinBundle {

LoaderThread::LoaderThread(Body body, QObject* parent) : QThread(parent), mBody(std::move(body)) {
    qRegisterMetaType<TessavinBundle::LoaderRecord>();
    setObjectName(QStringLiteral("loader"));
}

LoaderThread::~LoaderThread() {
    requestInterruption();
    wait();
}

void LoaderThread::Post(const LoaderRecord& record) {
    emit Posted(record);
}

void LoaderThread::Yield() {
    QThread::yieldCurrentThread();
}

void LoaderThread::run() {
    // Errors end the sequence here, at the thread boundary, and are raised again on the
    // receiving thread, where the application's handler shows them.
    try {
        mBody(*this);
    } catch (const std::exception& error) {
        emit Failed(QString::fromUtf8(error.what()), {0, {}, mKept});
    } catch (...) {
        emit Failed(QString(), {0, {}, mKept});
    }
}

} // namespace TessavinBundle
