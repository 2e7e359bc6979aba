#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QObject;

// Window messages between threads: a message number and two parameters, handled on the thread
// the receiving window lives on. Message numbers are named constants built on WM_USER.
constexpr unsigned WM_USER = 0x0400;

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using WindowProc = std::function<std::intptr_t(unsigned msg, WParam wParam, LParam lParam)>;

// The receiving end of one window. Workers hold it through a WindowHandle; it stays valid (and
// answers 0) after the window is gone.
class WindowMailbox;
using WindowHandle = std::shared_ptr<WindowMailbox>;

// Owned by the window. `where` ("CClass::Method") names the handler in the error log: every
// message is handled inside the catch guard.
class MessageWindow {
public:
    MessageWindow(QObject* window, std::string where, WindowProc proc);
    ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    WindowHandle Handle() const { return mailbox_; }
    // Stops delivery and releases every sender still waiting. A window calls this first when it
    // is being destroyed, before it stops its own threads (they may be blocked sending to it).
    // Destroying the window object closes it too.
    void Close();
    bool IsClosed() const;

private:
    WindowHandle mailbox_;
};

// Handles the message on the window's thread and returns the handler's result; a direct call
// when already on that thread. Returns 0 at once when the handle is empty, the window is closed
// or destroyed (also while the send waits), or the process exit flag is set before the handler
// has started. A handler that has started is always waited for, so parameters that point into
// the sender's stack stay valid for the whole handler.
std::intptr_t SendMsg(const WindowHandle& target, unsigned msg, WParam wParam = 0,
                      LParam lParam = 0);

// Queues the message for the window's thread and returns at once; messages posted from one
// thread arrive in order. False when the window is closed or gone (the message is dropped).
bool PostMsg(const WindowHandle& target, unsigned msg, WParam wParam = 0, LParam lParam = 0);
