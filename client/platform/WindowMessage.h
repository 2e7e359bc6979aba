#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

class QObject;

// Window messages between threads: a message number and two parameters, handled on the thread
// the receiving window lives on. The numbers are named constants, all in WindowMessages.h.

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using WindowProc = std::function<std::intptr_t(unsigned msg, WParam wParam, LParam lParam)>;

// A message number that hands a record of type T by reference. Only SendRecord and
// MessageWindow::OnRecord take it, each only with a T, so sender and receiver cannot disagree on
// what the record is. It does not turn into a bare number by itself: SendMsg, PostMsg and a
// `case` of a window procedure refuse it at compile time.
template <class T>
struct WindowMsg {
    unsigned id;
    friend constexpr bool operator==(WindowMsg a, unsigned b) { return a.id == b; }
};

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

    // `handler(const T&)` takes every SendRecord of `msg`, on the window's thread inside the
    // catch guard; the send answers what it returns (1 when it returns nothing). Records never
    // reach the window procedure, and a window without a handler for a number drops its records.
    // Register before the handle is handed out; a second registration replaces the first.
    template <class T, class F>
    requires std::invocable<const F&, const T&>
    void OnRecord(WindowMsg<T> msg, F handler) {
        AddRecordHandler(msg.id, typeid(T), [h = std::move(handler)](const void* record) {
            const T& r = *static_cast<const T*>(record);
            if constexpr (std::is_void_v<std::invoke_result_t<const F&, const T&>>) {
                h(r);
                return std::intptr_t{1};
            } else {
                return static_cast<std::intptr_t>(h(r));
            }
        });
    }

private:
    void AddRecordHandler(unsigned msg, const std::type_info& type,
                          std::function<std::intptr_t(const void*)> run);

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

namespace window_message_detail {
std::intptr_t SendRecord(const WindowHandle& target, unsigned msg, const std::type_info& type,
                         const void* record);
}  // namespace window_message_detail

// Hands `record` to the window's OnRecord handler of `msg`, blocking exactly as SendMsg does (the
// record stays the sender's; the handler reads it in place and copies what it keeps). Also 0
// when the window has no handler for `msg`, or one for another record type (that is logged).
template <class T>
std::intptr_t SendRecord(const WindowHandle& target, WindowMsg<T> msg,
                         const std::type_identity_t<T>& record) {
    return window_message_detail::SendRecord(target, msg.id, typeid(T), &record);
}
