#pragma once

// A stand-in main window and sink for the server session: records every window message it is
// handed (copying what the parameters point to, as a real window must) and does the main
// window's part of the connection-lost handling.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/platform/WindowMessages.h"
#include "client/session/SysInfoSocketClient.h"

struct Delivered {
    unsigned msg = 0;
    WParam wParam = 0;
    LParam lParam = 0;
    std::vector<uint8_t> bytes;  // payload records
    FriendMessage notice;        // notice records
};

// Spins the UI thread's event loop until `pred` holds or `timeoutMs` pass.
inline bool SpinUntil(const std::function<bool()>& pred, int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// A window that records what it receives.
class RecordingWindow {
public:
    explicit RecordingWindow(std::function<void(unsigned)> onMsg = {})
        : onMsg_(std::move(onMsg)),
          window_(&object_, "CTestWnd::WindowProc",
                  [this](unsigned msg, WParam w, LParam l) { return Handle(msg, w, l); }) {
        for (auto msg : {WM_ROOM_NOTICE, WM_CHAT_NOTICE})
            window_.OnRecord(msg, [this, msg](const FriendMessage& m) {
                Keep({msg.id, 0, 0, {}, m});
            });
        for (auto msg : {WM_ROOM_LIST, WM_FRIEND_LIST, WM_ROOM_USERS, WM_FILM_SEARCH_RESULT,
                         WM_TODAY_FILMS, WM_TV_STATIONS})
            window_.OnRecord(msg, [this, msg](std::span<const uint8_t> p) {
                Keep({msg.id, 0, 0, {p.begin(), p.end()}, {}});
            });
        KeepOnly(WM_ADVERTISEMENT);
        KeepOnly(WM_ROOM_FILM);
        KeepOnly(WM_USER_ENTERED);
        KeepOnly(WM_USER_PROFILE);
    }

    WindowHandle Handle() const { return window_.Handle(); }
    // As a window being destroyed does: senders still waiting are let go.
    void Close() { window_.Close(); }
    std::vector<Delivered> Messages() {
        std::lock_guard g(lock_);
        return seen_;
    }
    int Count(unsigned msg) {
        std::lock_guard g(lock_);
        int n = 0;
        for (auto& d : seen_) n += d.msg == msg;
        return n;
    }
    std::optional<Delivered> Last(unsigned msg) {
        std::lock_guard g(lock_);
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->msg == msg) return *it;
        return std::nullopt;
    }
    template <class T>
    int Count(WindowMsg<T> msg) {
        return Count(msg.id);
    }
    template <class T>
    std::optional<Delivered> Last(WindowMsg<T> msg) {
        return Last(msg.id);
    }

private:
    std::intptr_t Handle(unsigned msg, WParam w, LParam l) {
        Keep({msg, w, l, {}, {}});
        return 0;
    }
    // The other records the session sends: only their arrival is noted.
    template <class T>
    void KeepOnly(WindowMsg<T> msg) {
        window_.OnRecord(msg, [this, msg](const T&) { Keep({msg.id, 0, 0, {}, {}}); });
    }
    void Keep(Delivered d) {
        const unsigned msg = d.msg;
        {
            std::lock_guard g(lock_);
            seen_.push_back(std::move(d));
        }
        if (onMsg_) onMsg_(msg);
    }

    std::function<void(unsigned)> onMsg_;
    QObject object_;
    MessageWindow window_;
    std::mutex lock_;
    std::vector<Delivered> seen_;
};

// Stands in for the main window and the room, friend and UDP hosts at once.
class TestSink : public IMainWindowSink, public IRoomSink, public IFriendSink, public IUdpSink {
public:
    CSysInfoSocketClient* session = nullptr;
    RecordingWindow main{[this](unsigned msg) {
        if (msg == WM_CONNECTION_LOST && session) session->OnConnectionLost();
    }};
    RecordingWindow room;
    RecordingWindow chat;
    std::atomic<bool> roomVisible{false};
    std::atomic<int> roomId{0};
    std::atomic<int> chatUser{0};
    std::atomic<int> loginAddrCalls{0};
    std::atomic<int> reconnections{0}, roomEntriesAgain{0};
    std::atomic<int> closeMainCalls{0};
    std::vector<int> commands;
    std::atomic<int> tokenLists{0};

    SessionHosts Hosts() {
        return {.main = this, .rooms = this, .friends = this, .udp = this};
    }

    void CloseAll() {
        main.Close();
        room.Close();
        chat.Close();
    }

    WindowHandle MainWindow() override { return main.Handle(); }
    RoomWindowRef VisibleRoomWindow() override {
        if (!roomVisible) return {};
        return {room.Handle(), roomId.load(), 0};
    }
    WindowHandle RoomWindowOfKind(int kind) override {
        return roomVisible ? room.Handle() : WindowHandle{};
    }
    WindowHandle ChatWindow(int userId) override {
        return userId == chatUser ? chat.Handle() : WindowHandle{};
    }
    void LoginAddr() override { ++loginAddrCalls; }
    void OnReconnected() override { ++reconnections; }
    void EnterRoomAgain() override { ++roomEntriesAgain; }
    void ProcessTokenList(const TokenList&, int32_t) override { ++tokenLists; }
    void OnCommand(int id) override { commands.push_back(id); }
    void CloseMainWindow() override { ++closeMainCalls; }
};

// Answers the next message box that opens with `button`; returns its text through `text`.
inline void AnswerNextMessageBox(QMessageBox::StandardButton button, QString* text,
                                 QString* title = nullptr) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, button, text, title] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            if (text) *text = box->text();
            if (title) *title = box->windowTitle();
            poll->stop();
            poll->deleteLater();
            box->button(button)->click();
            return;
        }
    });
    poll->start(5);
}
