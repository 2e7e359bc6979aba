/*
 * Runs functions on a dedicated thread for a caller that waits: a context object is moved to the
 * thread, and blocking queued calls on it carry the work over.
 */
#include "client/media/SoundThread.h"

#include "common/ErrorLog.h"

QAudioFormat SpeechAudioFormat() {
    QAudioFormat f;
    f.setSampleRate(8000);
    f.setChannelCount(1);
    f.setSampleFormat(QAudioFormat::Int16);
    return f;
}

SoundThread::SoundThread(const char* name) {
    thread_.setObjectName(name);
    context_ = new QObject;
    context_->moveToThread(&thread_);
    thread_.start();
}

SoundThread::~SoundThread() {
    // The context and everything parented to it go on the thread that owns them.
    QObject* ctx = context_;
    QMetaObject::invokeMethod(
        ctx, [ctx] { delete ctx; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    if (!thread_.wait(2000)) ErrorLog::Write("SoundThread: thread did not end in 2000 ms");
}

// Call from another thread only: a blocking queued call made on the sound thread itself would
// deadlock.
void SoundThread::Run(const std::function<void()>& body) {
    QMetaObject::invokeMethod(
        context_, [&body] { Guarded("SoundThread::Run", body); }, Qt::BlockingQueuedConnection);
}
