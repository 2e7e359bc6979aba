/*
 * Moves waiting friend texts from the shared tables to chat windows on one background thread.
 * Start launches a loop that runs Round, pauses and looks for a stop request; Stop raises the flag
 * and waits for the event that the loop sets as its last act. The folder ids and the pending texts
 * share the tables' lock, which Round takes only to copy ids or swap out texts and has released by
 * the time it looks for a window or sends a message.
 */
#include "client/shell/FriendStatListener.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "client/session/SessionTables.h"
#include "client/session/SessionWindowMsgs.h"
#include "common/ErrorLog.h"
#include "common/Event.h"
#include "common/ExitFlag.h"

struct FriendStatListener::State {
    std::shared_ptr<SessionTables> tables;
    WindowHandle mainWindow;
    std::function<WindowHandle(int)> chatWindow;
    std::function<void()> roundHook;
    std::vector<int> folderIds;  // under tables->lock
    std::atomic<bool> stop{false};
    Event exit;

    bool Stopping() const { return stop.load() || ExitRequested(); }
};

FriendStatListener::FriendStatListener(std::shared_ptr<SessionTables> tables,
                                       WindowHandle mainWindow,
                                       std::function<WindowHandle(int)> chatWindow)
    : state_(std::make_shared<State>()) {
    state_->tables = std::move(tables);
    state_->mainWindow = std::move(mainWindow);
    state_->chatWindow = std::move(chatWindow);
}

FriendStatListener::~FriendStatListener() { Stop(1000); }

void FriendStatListener::SetRoundHook(std::function<void()> hook) {
    state_->roundHook = std::move(hook);
}

void FriendStatListener::SetFolderIds(std::vector<int> ids) {
    std::lock_guard guard(state_->tables->lock);
    state_->folderIds = std::move(ids);
}

void FriendStatListener::RemoveFolderId(int userId) {
    std::lock_guard guard(state_->tables->lock);
    std::erase(state_->folderIds, userId);
}

void FriendStatListener::Start() {
    // A second Start while a thread is still held changes nothing, so one object never holds two
    // threads.
    if (thread_.joinable()) return;
    state_->stop = false;
    state_->exit.Reset();
    // The thread owns a share of the state: nothing of this object is reached from it.
    thread_ = std::thread([s = state_] {
        while (!s->Stopping()) {
            // The design's name for this worker, wherever it lives.
            Guarded("CTolvaneDlg::ListenFriendStatThrd", [&] { Round(*s); });
            // The pause is cut into six steps of 50 ms, so a stop request is noticed after about
            // one step instead of after the full 300 ms.
            for (int slept = 0; slept < kRoundMs && !s->Stopping(); slept += 50)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        s->exit.Set();
    });
}

bool FriendStatListener::Stop(int waitMs) {
    if (!thread_.joinable()) return true;
    state_->stop = true;
    // join has no time limit, so the event carries the bound. Once it is set the thread has only
    // to return, and the join is brief.
    if (state_->exit.Wait(waitMs)) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

// One round: the pending texts of friends in the folder go to their chat windows. Texts stay
// pending while no chat window can be opened for them, so none is lost.
void FriendStatListener::Round(State& s) {
    if (s.roundHook) s.roundHook();
    std::vector<int> ids;
    {
        // Ids are copied so that the lock is free during the sends below; a window handler that
        // calls SetFolderIds or RemoveFolderId needs the same lock.
        std::lock_guard guard(s.tables->lock);
        for (int id : s.folderIds) {
            auto p = s.tables->pendingChats.find(id);
            if (p != s.tables->pendingChats.end() && !p->second.empty()) ids.push_back(id);
        }
    }
    auto chatWindow = [&](int id) { return s.chatWindow ? s.chatWindow(id) : WindowHandle{}; };
    for (int id : ids) {
        if (ExitRequested()) return;
        WindowHandle chat = chatWindow(id);
        if (!chat) {
            SendMsg(s.mainWindow, WM_OPEN_CHAT, WParam(id));
            // Looked up again because the window can only be there after the main window has
            // handled the request.
            chat = chatWindow(id);
        }
        if (!chat) continue;
        std::vector<FriendMessage> texts;
        {
            std::lock_guard guard(s.tables->lock);
            // The swap takes the whole queue in one step, with texts that came in after the ids
            // were collected, and leaves an empty queue behind. The order of the texts is kept.
            texts.swap(s.tables->pendingChats[id]);
        }
        for (FriendMessage m : texts) {
            m.code = MSG_FRIEND_CHAT;
            SendRecord(chat, WM_CHAT_NOTICE, m);
        }
    }
}
