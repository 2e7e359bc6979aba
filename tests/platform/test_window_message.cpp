#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/Event.h"
#include "common/ExitFlag.h"
#include "client/platform/WindowMessage.h"
#include "common/ErrorLog.h"

namespace {

constexpr unsigned WM_TEST = WM_USER + 9;

struct Record {
    int value;
    char text[16];
};

// Runs the UI thread's event loop until `done` is set or the bound passes.
bool PumpUntil(const Event& done, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 5) {
        QCoreApplication::processEvents();
        if (done.Wait(5)) return true;
    }
    return false;
}

class WindowMessageTest : public ::testing::Test {
protected:
    void TearDown() override { g_exitFlag.store(false); }
};

}  // namespace

TEST_F(WindowMessageTest, SendFromWorkerIsHandledOnTheWindowThread) {
    QWidget widget;
    QThread* handledOn = nullptr;
    Record copied{};
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned msg, WParam w, LParam l) {
        handledOn = QThread::currentThread();
        copied = *reinterpret_cast<const Record*>(l);  // the record lives on the sender's stack
        return static_cast<std::intptr_t>(msg + w);
    });
    WindowHandle handle = window.Handle();

    std::intptr_t result = 0;
    Event done;
    std::thread worker([&] {
        Record rec{5, "film"};
        result = SendMsg(handle, WM_TEST, 3, reinterpret_cast<LParam>(&rec));
        done.Set();
    });
    EXPECT_TRUE(PumpUntil(done));
    worker.join();
    EXPECT_EQ(result, static_cast<std::intptr_t>(WM_TEST + 3));
    EXPECT_EQ(handledOn, widget.thread());
    EXPECT_EQ(copied.value, 5);
    EXPECT_STREQ(copied.text, "film");
}

TEST_F(WindowMessageTest, SendToAWindowOnAWorkerThread) {
    QThread thread;
    thread.start();
    auto* object = new QObject;
    object->moveToThread(&thread);
    std::atomic<QThread*> handledOn{nullptr};
    auto window = std::make_unique<MessageWindow>(object, "CWorker::WindowProc",
                                                  [&](unsigned, WParam w, LParam) {
                                                      handledOn = QThread::currentThread();
                                                      return static_cast<std::intptr_t>(w * 2);
                                                  });
    // The UI thread blocks in the send; the worker thread's own loop handles it.
    EXPECT_EQ(SendMsg(window->Handle(), WM_TEST, 21), 42);
    EXPECT_EQ(handledOn.load(), &thread);
    window.reset();
    object->deleteLater();
    thread.quit();
    thread.wait();
}

TEST_F(WindowMessageTest, PostsArriveInOrderAndLater) {
    QWidget widget;
    std::vector<int> seen;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned msg, WParam w, LParam) {
        seen.push_back(static_cast<int>(w));
        return std::intptr_t{0};
    });
    WindowHandle handle = window.Handle();

    EXPECT_TRUE(PostMsg(handle, WM_TEST, 0));
    EXPECT_TRUE(seen.empty());  // a post never runs the handler inside the call
    std::thread worker([&] {
        for (int i = 1; i <= 200; ++i) PostMsg(handle, WM_TEST, static_cast<WParam>(i));
    });
    worker.join();
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.size(), 201u);
    for (int i = 0; i <= 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST_F(WindowMessageTest, SendOnTheWindowThreadIsADirectCall) {
    QWidget widget;
    int calls = 0;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned, WParam w, LParam) {
        ++calls;
        return static_cast<std::intptr_t>(w + 1);
    });
    // No event processing in between: the handler must have run inside SendMsg.
    EXPECT_EQ(SendMsg(window.Handle(), WM_TEST, 41), 42);
    EXPECT_EQ(calls, 1);
}

TEST_F(WindowMessageTest, GoneWindowsAnswerZeroAtOnce) {
    int calls = 0;
    auto proc = [&](unsigned, WParam, LParam) {
        ++calls;
        return std::intptr_t{1};
    };
    WindowHandle afterDelete;
    {
        auto* widget = new QWidget;
        MessageWindow window(widget, "CTestDlg::WindowProc", proc);
        afterDelete = window.Handle();
        delete widget;  // the window object going closes the mailbox
    }
    WindowHandle afterClose;
    {
        QWidget widget;
        MessageWindow window(&widget, "CTestDlg::WindowProc", proc);
        afterClose = window.Handle();
        window.Close();
        EXPECT_TRUE(window.IsClosed());
    }
    for (const WindowHandle& h : {afterDelete, afterClose, WindowHandle()}) {
        EXPECT_EQ(SendMsg(h, WM_TEST), 0);
        EXPECT_FALSE(PostMsg(h, WM_TEST));
        std::intptr_t fromWorker = -1;
        std::thread([&] { fromWorker = SendMsg(h, WM_TEST); }).join();
        EXPECT_EQ(fromWorker, 0);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

// The window's thread destroys the window while a worker is blocked sending to it, then waits
// for that worker without running its event loop: the send must give up, not deadlock.
TEST_F(WindowMessageTest, DestroyingTheWindowReleasesABlockedSender) {
    auto* widget = new QWidget;
    int calls = 0;
    auto window = std::make_unique<MessageWindow>(widget, "CTestDlg::WindowProc",
                                                  [&](unsigned, WParam, LParam) {
                                                      ++calls;
                                                      return std::intptr_t{1};
                                                  });
    WindowHandle handle = window->Handle();
    Event sending, done;
    std::intptr_t result = -1;
    std::thread worker([&] {
        sending.Set();
        result = SendMsg(handle, WM_TEST);
        done.Set();
    });
    ASSERT_TRUE(sending.Wait(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the send queue up
    delete widget;                                               // not pumping events from here on
    bool released = done.Wait(5000);
    EXPECT_TRUE(released);
    if (!released) RequestExit();  // a failing run must not hang in join
    worker.join();
    window.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(calls, 0);
}

TEST_F(WindowMessageTest, ExitFlagReleasesBlockedAndLaterSenders) {
    QWidget widget;
    int calls = 0;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned, WParam, LParam) {
        ++calls;
        return std::intptr_t{1};
    });
    WindowHandle handle = window.Handle();
    Event sending, done;
    std::intptr_t result = -1;
    std::thread worker([&] {
        sending.Set();
        result = SendMsg(handle, WM_TEST);
        done.Set();
    });
    ASSERT_TRUE(sending.Wait(5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    RequestExit();  // the UI thread then waits for the worker, as shutdown does
    bool released = done.Wait(5000);
    EXPECT_TRUE(released);
    if (!released) window.Close();  // a failing run must not hang in join
    worker.join();
    EXPECT_EQ(result, 0);

    EXPECT_EQ(SendMsg(handle, WM_TEST), 0);  // even on the window's own thread
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

TEST_F(WindowMessageTest, HandlerFailuresAreLoggedAndAnswerZero) {
    QTemporaryDir dir;
    ErrorLog::SetFolder(dir.path().toStdString());
    QWidget widget;
    MessageWindow window(&widget, "CTestDlg::WindowProc",
                         [&](unsigned msg, WParam, LParam) -> std::intptr_t {
                             if (msg == WM_TEST) throw std::runtime_error("bad record");
                             throw 5;
                         });
    EXPECT_EQ(SendMsg(window.Handle(), WM_TEST), 0);
    std::intptr_t fromWorker = -1;
    Event done;
    std::thread worker([&] {
        fromWorker = SendMsg(window.Handle(), WM_TEST + 1);
        done.Set();
    });
    EXPECT_TRUE(PumpUntil(done));
    worker.join();
    EXPECT_EQ(fromWorker, 0);
    std::ifstream in(ErrorLog::Path(), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(log, "\r\nCTestDlg::WindowProc:bad record\r\nCTestDlg::WindowProc");
    ErrorLog::SetFolder("");
}
