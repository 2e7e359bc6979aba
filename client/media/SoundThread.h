#pragma once

#include <QAudioFormat>
#include <QObject>
#include <QThread>
#include <functional>

// PCM, 1 channel, 8000 samples per second, 16 bits: the format of every sound block.
QAudioFormat SpeechAudioFormat();

// A thread with an event loop on which a sound device lives (Qt's devices answer on the thread
// that made them). Run() executes a function there and waits for it.
class SoundThread {
public:
    explicit SoundThread(const char* name);
    ~SoundThread();
    SoundThread(const SoundThread&) = delete;
    SoundThread& operator=(const SoundThread&) = delete;

    void Run(const std::function<void()>& body);
    // The object living on the thread: the parent for the device and its timer.
    QObject* Context() { return context_; }

private:
    QThread thread_;
    QObject* context_ = nullptr;
};
