#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>
#include <array>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/platform/WindowMessages.h"
#include "common/ErrorLog.h"
#include "common/Event.h"
#include "common/ExitFlag.h"

namespace {

constexpr unsigned WM_TEST = WM_USER + 9;

struct Record {
    int value;
    char text[16];
};

constexpr WindowMsg<Record> WM_TEST_RECORD{WM_USER + 10};
// The same number declared with another record: what the one catalogue rules out, and what the
// receiving side must still refuse.
constexpr WindowMsg<int> WM_TEST_CLASH{WM_USER + 10};

// Compile-time ties of a record message to its type.
template <class Msg, class R>
concept RecordSendable = requires(const WindowHandle& h, Msg msg, const R& r) {
    SendRecord(h, msg, r);
};
template <class Msg, class F>
concept RecordTakes = requires(MessageWindow& w, Msg msg, F f) {
    w.OnRecord(msg, f);
};
template <class Msg>
concept PlainSendable = requires(const WindowHandle& h, Msg msg) {
    SendMsg(h, msg);
};
template <class Msg>
concept PlainPostable = requires(const WindowHandle& h, Msg msg) {
    PostMsg(h, msg);
};

static_assert(RecordSendable<WindowMsg<Record>, Record>);
static_assert(!RecordSendable<WindowMsg<Record>, int>);
static_assert(!RecordSendable<decltype(WM_ROOM_NOTICE), OnlineUser>);
static_assert(RecordSendable<decltype(WM_ROOM_USERS), std::vector<uint8_t>>);  // as a span
static_assert(!RecordSendable<unsigned, Record>);
static_assert(RecordTakes<WindowMsg<Record>, void (*)(const Record&)>);
static_assert(!RecordTakes<WindowMsg<Record>, void (*)(const FriendMessage&)>);
static_assert(!RecordTakes<decltype(WM_USER_ENTERED), void (*)(const UserInfo&)>);
static_assert(!PlainSendable<WindowMsg<Record>> && !PlainPostable<WindowMsg<Record>>);
static_assert(!PlainSendable<decltype(WM_ROOM_FILM)>);
static_assert(PlainSendable<unsigned> && PlainPostable<decltype(WM_TOKEN_LIST)>);
static_assert(!std::is_convertible_v<WindowMsg<Record>, unsigned>);  // nor a `case` label

// The catalogue's clash check itself (the catalogue is checked where it is defined).
static_assert(WindowMessageNumbersDistinct(std::array{32977u, 1026u, 32978u}));
static_assert(!WindowMessageNumbersDistinct(std::array{32977u, 1026u, 32978u, 1026u}));
static_assert(!WindowMessageNumbersDistinct(std::array{5u, 5u}));
static_assert(WindowMessageNumbersDistinct(kWindowMessageNumbers));

// The two ways a worker sends, for the cases both must hold in.
enum class Via { Msg, Record };

const char* ViaName(Via via) { return via == Via::Msg ? "SendMsg" : "SendRecord"; }
void PrintTo(Via via, std::ostream* os) { *os << ViaName(via); }

std::intptr_t SendVia(Via via, const WindowHandle& h) {
    static const Record rec{1, "x"};
    return via == Via::Msg ? SendMsg(h, WM_TEST) : SendRecord(h, WM_TEST_RECORD, rec);
}

std::string ReadLog() {
    std::ifstream in(ErrorLog::Path(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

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

class BlockedSendTest : public WindowMessageTest, public ::testing::WithParamInterface<Via> {};

}  // namespace

TEST_F(WindowMessageTest, SendFromWorkerIsHandledOnTheWindowThread) {
    QWidget widget;
    QThread* plainOn = nullptr;
    QThread* recordOn = nullptr;
    Record copied{};
    bool senderWaited = false;
    Event done;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned msg, WParam w, LParam) {
        plainOn = QThread::currentThread();
        return static_cast<std::intptr_t>(msg + w);
    });
    window.OnRecord(WM_TEST_RECORD, [&](const Record& r) {
        recordOn = QThread::currentThread();
        copied = r;  // the record lives on the sender's stack
        // The sender sets `done` only after its send returned: it must still be blocked.
        senderWaited = !done.Wait(100);
        return std::intptr_t{7};
    });
    WindowHandle handle = window.Handle();

    std::intptr_t plain = 0, record = 0;
    std::thread worker([&] {
        plain = SendMsg(handle, WM_TEST, 3);
        Record rec{5, "film"};
        record = SendRecord(handle, WM_TEST_RECORD, rec);
        done.Set();
    });
    EXPECT_TRUE(PumpUntil(done));
    worker.join();
    EXPECT_EQ(plain, static_cast<std::intptr_t>(WM_TEST + 3));
    EXPECT_EQ(plainOn, widget.thread());
    EXPECT_EQ(record, 7);
    EXPECT_EQ(recordOn, widget.thread());
    EXPECT_TRUE(senderWaited);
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
    int seen = 0;
    window.OnRecord(WM_TEST_RECORD, [&](const Record& r) { seen = r.value; });
    // No event processing in between: the handlers must have run inside the sends.
    EXPECT_EQ(SendMsg(window.Handle(), WM_TEST, 41), 42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(SendRecord(window.Handle(), WM_TEST_RECORD, Record{9, ""}), 1);  // void handler: 1
    EXPECT_EQ(seen, 9);
}

// A record reaches only the handler registered for its number and type; every other record
// answers 0 without running anything, and a type mismatch is logged.
TEST_F(WindowMessageTest, RecordsReachOnlyTheHandlerOfTheirType) {
    QTemporaryDir dir;
    ErrorLog::SetFolder(dir.path().toStdString());
    QWidget widget;
    std::vector<unsigned> procSaw;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned msg, WParam, LParam) {
        procSaw.push_back(msg);
        return std::intptr_t{3};
    });
    int handled = 0;
    window.OnRecord(WM_TEST_RECORD, [&](const Record& r) { return handled += r.value; });
    WindowHandle handle = window.Handle();
    const Record rec{2, "x"};

    EXPECT_EQ(SendRecord(handle, WM_TEST_CLASH, 40), 0);
    std::intptr_t fromWorker = -1;
    Event done;
    std::thread worker([&] {
        fromWorker = SendRecord(handle, WM_TEST_CLASH, 40);
        done.Set();
    });
    EXPECT_TRUE(PumpUntil(done));
    worker.join();
    EXPECT_EQ(fromWorker, 0);
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(ReadLog(),
              "\r\nCTestDlg::WindowProc:wrong record for message 1034"
              "\r\nCTestDlg::WindowProc:wrong record for message 1034");

    constexpr WindowMsg<Record> kUnhandled{WM_USER + 11};
    EXPECT_EQ(SendRecord(handle, kUnhandled, rec), 0);
    EXPECT_EQ(SendRecord(handle, WM_TEST_RECORD, rec), 2);
    // The bare number goes to the window procedure, never to the record handler.
    EXPECT_EQ(SendMsg(handle, WM_TEST_RECORD.id, 77), 3);
    EXPECT_EQ(procSaw, std::vector<unsigned>{WM_TEST_RECORD.id});
    EXPECT_EQ(handled, 2);

    window.OnRecord(WM_TEST_RECORD, [&](const Record&) { return 11; });  // replaces
    EXPECT_EQ(SendRecord(handle, WM_TEST_RECORD, rec), 11);
    EXPECT_EQ(handled, 2);
    ErrorLog::SetFolder("");
}

TEST_F(WindowMessageTest, GoneWindowsAnswerZeroAtOnce) {
    int calls = 0;
    auto proc = [&](unsigned, WParam, LParam) {
        ++calls;
        return std::intptr_t{1};
    };
    auto onRecord = [&](const Record&) { ++calls; };
    WindowHandle afterDelete;
    {
        auto* widget = new QWidget;
        MessageWindow window(widget, "CTestDlg::WindowProc", proc);
        window.OnRecord(WM_TEST_RECORD, onRecord);
        afterDelete = window.Handle();
        delete widget;  // the window object going closes the mailbox
    }
    WindowHandle afterClose;
    {
        QWidget widget;
        MessageWindow window(&widget, "CTestDlg::WindowProc", proc);
        window.OnRecord(WM_TEST_RECORD, onRecord);
        afterClose = window.Handle();
        window.Close();
        EXPECT_TRUE(window.IsClosed());
    }
    for (const WindowHandle& h : {afterDelete, afterClose, WindowHandle()}) {
        EXPECT_FALSE(PostMsg(h, WM_TEST));
        for (Via via : {Via::Msg, Via::Record}) {
            EXPECT_EQ(SendVia(via, h), 0);
            std::intptr_t fromWorker = -1;
            std::thread([&] { fromWorker = SendVia(via, h); }).join();
            EXPECT_EQ(fromWorker, 0);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

// The window's thread destroys the window while a worker is blocked sending to it, then waits
// for that worker without running its event loop: the send must give up, not deadlock.
TEST_P(BlockedSendTest, DestroyingTheWindowReleasesABlockedSender) {
    auto* widget = new QWidget;
    int calls = 0;
    auto window = std::make_unique<MessageWindow>(widget, "CTestDlg::WindowProc",
                                                  [&](unsigned, WParam, LParam) {
                                                      ++calls;
                                                      return std::intptr_t{1};
                                                  });
    window->OnRecord(WM_TEST_RECORD, [&](const Record&) { ++calls; });
    WindowHandle handle = window->Handle();
    Event sending, done;
    std::intptr_t result = -1;
    std::thread worker([&] {
        sending.Set();
        result = SendVia(GetParam(), handle);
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

TEST_P(BlockedSendTest, ExitFlagReleasesBlockedAndLaterSenders) {
    QWidget widget;
    int calls = 0;
    MessageWindow window(&widget, "CTestDlg::WindowProc", [&](unsigned, WParam, LParam) {
        ++calls;
        return std::intptr_t{1};
    });
    window.OnRecord(WM_TEST_RECORD, [&](const Record&) { ++calls; });
    WindowHandle handle = window.Handle();
    Event sending, done;
    std::intptr_t result = -1;
    std::thread worker([&] {
        sending.Set();
        result = SendVia(GetParam(), handle);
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

    EXPECT_EQ(SendVia(GetParam(), handle), 0);  // even on the window's own thread
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndRecord, BlockedSendTest, ::testing::Values(Via::Msg, Via::Record),
                         [](const ::testing::TestParamInfo<Via>& info) {
                             return std::string(ViaName(info.param));
                         });

TEST_F(WindowMessageTest, HandlerFailuresAreLoggedAndAnswerZero) {
    QTemporaryDir dir;
    ErrorLog::SetFolder(dir.path().toStdString());
    QWidget widget;
    MessageWindow window(&widget, "CTestDlg::WindowProc",
                         [&](unsigned msg, WParam, LParam) -> std::intptr_t {
                             if (msg == WM_TEST) throw std::runtime_error("bad record");
                             throw 5;
                         });
    window.OnRecord(WM_TEST_RECORD,
                    [](const Record& r) -> int { throw std::runtime_error(r.text); });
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
    EXPECT_EQ(SendRecord(window.Handle(), WM_TEST_RECORD, Record{1, "torn"}), 0);
    EXPECT_EQ(ReadLog(),
              "\r\nCTestDlg::WindowProc:bad record\r\nCTestDlg::WindowProc"
              "\r\nCTestDlg::WindowProc:torn");
    ErrorLog::SetFolder("");
}
