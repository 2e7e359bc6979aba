// The friend status listener on its own: real tables, a real chat mailbox, no server.

#include <gtest/gtest.h>

#include <QObject>
#include <QTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "client/session/SessionTables.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/shell/FriendStatListener.h"
#include "common/Event.h"

namespace {

FriendMessage Text(int from, const char* text) {
    FriendMessage m;
    m.value1 = from;
    m.text = text;
    return m;
}

void Pend(SessionTables& tables, int from, const char* text) {
    std::lock_guard guard(tables.lock);
    tables.pendingChats[from].push_back(Text(from, text));
}

size_t Pending(SessionTables& tables, int from) {
    std::lock_guard guard(tables.lock);
    auto p = tables.pendingChats.find(from);
    return p == tables.pendingChats.end() ? 0 : p->second.size();
}

TEST(FriendStatListener, HandsPendingTextsOfFolderFriendsToTheirOpenChatWindows) {
    auto tables = std::make_shared<SessionTables>();
    // One chat window is open (friend 7); friend 8 is in the folder with none open; friend 9 is
    // not in the folder at all.
    QObject chatObject;
    std::vector<FriendMessage> shown;
    MessageWindow chat(&chatObject, "test::chat",
                       [](unsigned, WParam, LParam) { return std::intptr_t(0); });
    chat.OnRecord(WM_CHAT_NOTICE, [&](const FriendMessage& m) { shown.push_back(m); });
    WindowHandle chatHandle = chat.Handle();
    Pend(*tables, 7, "hello");
    Pend(*tables, 7, "again");
    Pend(*tables, 8, "waits");
    Pend(*tables, 9, "not a folder friend");

    FriendStatListener listener(tables, WindowHandle{},
                                [chatHandle](int id) { return id == 7 ? chatHandle : WindowHandle{}; });
    listener.SetFolderIds({7, 8});
    listener.Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }, 10000));
    ASSERT_TRUE(listener.Stop(5000));

    EXPECT_EQ(shown[0].text, "hello");
    EXPECT_EQ(shown[1].text, "again");
    for (const FriendMessage& m : shown) EXPECT_EQ(m.code, MSG_FRIEND_CHAT);
    EXPECT_EQ(Pending(*tables, 7), 0u);
    EXPECT_EQ(Pending(*tables, 8), 1u);  // no window could be opened: kept, not lost
    EXPECT_EQ(Pending(*tables, 9), 1u);
}

// A round that is late past the stop bound is let go; its owner and the owner's tables are gone
// before it goes on. It must still find what it reads (an ASan build shows any touch of freed
// memory here).
TEST(FriendStatListener, ARoundLatePastTheStopBoundOutlivesItsOwnerSafely) {
    auto tables = std::make_shared<SessionTables>();
    std::weak_ptr<SessionTables> weakTables = tables;
    Pend(*tables, 7, "late");

    // What the late round does after its owner went: counted on a block the test shares.
    struct Seen {
        Event entered, release;
        std::atomic<int> lookups{0};
    };
    auto seen = std::make_shared<Seen>();
    auto listener = std::make_unique<FriendStatListener>(
        tables, WindowHandle{}, [seen](int) {
            ++seen->lookups;
            return WindowHandle{};
        });
    listener->SetFolderIds({7});
    listener->SetRoundHook([seen] {
        seen->entered.Set();
        seen->release.Wait(30000);
    });
    listener->Start();
    ASSERT_TRUE(seen->entered.Wait(10000));

    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener->Stop(100));  // late: let go
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    listener.reset();
    tables.reset();
    EXPECT_FALSE(weakTables.expired());  // the thread still holds them

    seen->release.Set();
    // The late round reads the tables and asks for the chat window (twice: before and after
    // asking the main window to open one), then the thread ends and lets its block go.
    ASSERT_TRUE(QTest::qWaitFor([&] { return weakTables.expired(); }, 10000));
    EXPECT_EQ(seen->lookups.load(), 2);
}

}  // namespace
