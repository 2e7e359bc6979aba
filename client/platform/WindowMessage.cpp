/*
 * Carries messages to a window's thread and brings the handler's result back to the sender. Sent
 * from the window's own thread, a message is handled at once; from another thread it goes through
 * Qt's event queue while the sender waits for Dispatch to finish it. Post queues and returns
 * without waiting. One mutex guards the closed flag, the window pointer, the record handlers and
 * the state of queued calls; it is released while a handler runs, so a handler can send messages
 * itself. The mailbox closes when the MessageWindow or the window is destroyed, whichever comes
 * first.
 */
#include "client/platform/WindowMessage.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

namespace {

// A queued call goes from Queued to Running to Done, or from Queued to Cancelled. Once Running it
// is no longer cancelled.
enum class CallState { Queued, Running, Done, Cancelled };

// Shared by the sender and the queued lambda, so it outlives a sender that gave up waiting.
struct Call {
    unsigned msg;
    WParam wParam;
    LParam lParam;
    // A record message: the sender's record and its type; the parameters are then unused.
    const void* record = nullptr;
    const std::type_info* type = nullptr;
    CallState state = CallState::Queued;
    std::intptr_t result = 0;
};

// How often a blocked sender looks at the exit flag, which has no way to wake it.
constexpr std::chrono::milliseconds kExitPoll{10};

struct RecordHandler {
    const std::type_info* type;
    std::function<std::intptr_t(const void*)> run;
};

}  // namespace

// Must be owned by a shared_ptr: queued lambdas take a reference through shared_from_this, which
// keeps the mailbox alive after its MessageWindow has gone.
class WindowMailbox : public std::enable_shared_from_this<WindowMailbox> {
public:
    WindowMailbox(QObject* window, std::string where, WindowProc proc)
        : window_(window), where_(std::move(where)), proc_(std::move(proc)) {}

    // Can run twice, from the window's destruction and from ~MessageWindow; the second run changes
    // nothing. Senders of calls still queued wake and give up.
    void Close() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            closed_ = true;
            window_ = nullptr;
        }
        cv_.notify_all();
    }

    bool IsClosed() {
        std::lock_guard<std::mutex> guard(lock_);
        return closed_;
    }

    void AddRecordHandler(unsigned msg, std::shared_ptr<const RecordHandler> handler) {
        std::lock_guard<std::mutex> guard(lock_);
        // A second handler for the same message replaces the first.
        recordHandlers_[msg] = std::move(handler);
    }

    std::intptr_t Send(unsigned msg, WParam wParam, LParam lParam) {
        return Send(std::make_shared<Call>(Call{msg, wParam, lParam}));
    }

    std::intptr_t SendRecord(unsigned msg, const std::type_info& type, const void* record) {
        return Send(std::make_shared<Call>(Call{msg, 0, 0, record, &type}));
    }

    // True means queued, not handled: if the mailbox closes first, Dispatch cancels the call.
    bool Post(unsigned msg, WParam wParam, LParam lParam) {
        auto call = std::make_shared<Call>(Call{msg, wParam, lParam});
        std::lock_guard<std::mutex> guard(lock_);
        if (closed_) return false;
        Queue(call);
        return true;
    }

private:
    std::intptr_t Send(const std::shared_ptr<Call>& call) {
        if (ExitRequested()) return 0;
        bool direct = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (closed_) return 0;
            // window_ is null once closed, so the closed_ test must come first, under the same
            // lock.
            direct = window_->thread() == QThread::currentThread();
            if (direct) {
                call->state = CallState::Running;
            } else {
                Queue(call);
            }
        }
        // Outside the lock, because Handle locks it again for records. Queueing here instead would
        // block the thread that has to run the call.
        if (direct) return Handle(*call);

        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (call->state == CallState::Done) return call->result;
            if (call->state == CallState::Cancelled) return 0;
            // Cancelling under the lock keeps Dispatch from starting the call after the sender has
            // returned and its record may be gone. A Running call is waited for, even after
            // closing, for the same reason.
            if (call->state == CallState::Queued && (closed_ || ExitRequested())) {
                call->state = CallState::Cancelled;
                return 0;
            }
            cv_.wait_for(guard, kExitPoll);
        }
    }

    // Under lock_: while the mailbox is open the window is alive, because its destruction
    // closes the mailbox first and that waits for the lock.
    void Queue(const std::shared_ptr<Call>& call) {
        // The lambda runs only when the window's thread returns to its event loop.
        QMetaObject::invokeMethod(
            window_, [self = shared_from_this(), call] { self->Dispatch(*call); },
            Qt::QueuedConnection);
    }

    // On the window's thread.
    void Dispatch(Call& call) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (call.state != CallState::Queued) return;
            if (closed_) {
                call.state = CallState::Cancelled;
                return;
            }
            call.state = CallState::Running;
        }
        std::intptr_t result = Handle(call);
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Stored under the same lock as Done, so a sender that sees Done reads the finished
            // result.
            call.result = result;
            call.state = CallState::Done;
        }
        cv_.notify_all();
    }

    std::intptr_t Handle(const Call& call) {
        std::intptr_t result = 0;
        if (!call.type) {
            Guarded(where_.c_str(), [&] { result = proc_(call.msg, call.wParam, call.lParam); });
            return result;
        }
        std::shared_ptr<const RecordHandler> handler;
        {
            std::lock_guard<std::mutex> guard(lock_);
            auto it = recordHandlers_.find(call.msg);
            // The copied pointer keeps the handler alive after unlocking, even if it is replaced
            // while it runs.
            if (it != recordHandlers_.end()) handler = it->second;
        }
        if (!handler) return 0;
        // Read as the registered type, another record would be misread memory.
        if (*handler->type != *call.type) {
            ErrorLog::Write(where_ + ":wrong record for message " + std::to_string(call.msg));
            return 0;
        }
        Guarded(where_.c_str(), [&] { result = handler->run(call.record); });
        return result;
    }

    std::mutex lock_;
    std::condition_variable cv_;
    bool closed_ = false;
    QObject* window_;
    const std::string where_;
    const WindowProc proc_;
    std::unordered_map<unsigned, std::shared_ptr<const RecordHandler>> recordHandlers_;
};

MessageWindow::MessageWindow(QObject* window, std::string where, WindowProc proc)
    : mailbox_(std::make_shared<WindowMailbox>(window, std::move(where), std::move(proc))) {
    // Direct connection: runs inside the window's destructor, before its memory goes.
    QObject::connect(window, &QObject::destroyed, [weak = std::weak_ptr<WindowMailbox>(mailbox_)] {
        // The window may outlive the MessageWindow; the weak pointer then yields nothing and there
        // is nothing left to close.
        if (auto mailbox = weak.lock()) mailbox->Close();
    });
}

MessageWindow::~MessageWindow() { Close(); }

void MessageWindow::Close() { mailbox_->Close(); }

bool MessageWindow::IsClosed() const { return mailbox_->IsClosed(); }

void MessageWindow::AddRecordHandler(unsigned msg, const std::type_info& type,
                                     std::function<std::intptr_t(const void*)> run) {
    mailbox_->AddRecordHandler(
        msg, std::make_shared<const RecordHandler>(RecordHandler{&type, std::move(run)}));
}

std::intptr_t SendMsg(const WindowHandle& target, unsigned msg, WParam wParam, LParam lParam) {
    // 0 may also be the handler's own result, so it does not tell the sender whether the message
    // was handled.
    return target ? target->Send(msg, wParam, lParam) : 0;
}

bool PostMsg(const WindowHandle& target, unsigned msg, WParam wParam, LParam lParam) {
    return target ? target->Post(msg, wParam, lParam) : false;
}

std::intptr_t window_message_detail::SendRecord(const WindowHandle& target, unsigned msg,
                                                const std::type_info& type, const void* record) {
    return target ? target->SendRecord(msg, type, record) : 0;
}
