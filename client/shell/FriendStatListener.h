#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "client/platform/WindowMessage.h"

struct SessionTables;

// The friend status listener: every round the pending texts of friends in the friend folder go
// to their chat windows. Everything the thread touches (the tables, the folder's ids, the
// windows, its exit event) lives in a block the thread holds itself, so a thread that misses its
// stop bound and is let go never reaches into a destroyed owner.
class FriendStatListener {
public:
    static constexpr int kRoundMs = 300;

    // `chatWindow` finds the open chat window of a friend (may be empty: none is open). It runs
    // on the thread and must not reach into an object that may go before the thread ends.
    FriendStatListener(std::shared_ptr<SessionTables> tables, WindowHandle mainWindow,
                       std::function<WindowHandle(int)> chatWindow);
    // Stops the thread with the bound of Stop.
    ~FriendStatListener();
    FriendStatListener(const FriendStatListener&) = delete;
    FriendStatListener& operator=(const FriendStatListener&) = delete;

    void Start();
    bool Running() const { return thread_.joinable(); }
    // Waits at most `waitMs` for the thread to end. True when it ended and was joined; false
    // when it was late and was let go (it finishes on its own, on its own block).
    bool Stop(int waitMs);

    // The user ids of the friend folder (the main window refills the folder).
    void SetFolderIds(std::vector<int> ids);
    void RemoveFolderId(int userId);

    // Called on the thread at the start of every round, before it reads anything; for tests
    // that make a round late. Set before Start.
    void SetRoundHook(std::function<void()> hook);

private:
    struct State;
    static void Round(State& s);

    std::shared_ptr<State> state_;
    std::thread thread_;
};
