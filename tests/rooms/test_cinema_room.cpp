// The room without its window: the entry sequence, the notice effects and the workers' end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaRoom.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

// This client's number: a kick that names 500 hits the room itself, a kick that names another
// number hits another member.
constexpr uint32_t kOwn = 500;

// The window side of an entry: answers, a password or a cancel, and a close during a wait.
class FakeView : public IRoomEntryView {
public:
    // Keeps a reference, so the host has to outlive the view.
    explicit FakeView(FakeHost& host) : host_(host) {}
    std::optional<std::string> password;  // nothing: the dialog is cancelled
    int passwordAsked = 0;
    int closeDuringWaitFor = 0;  // the code whose wait closes the window
    std::function<void()> onClose;  // what the window's closing does to the room
    int membersReset = 0;
    bool visible = true;

    // Passes the wait on to the fake host, which gives the answer. The close comes after the
    // answer has been obtained, so the room receives a good answer together with a window that is
    // gone and has to check both. A closeDuringWaitFor of 0 matches no code and leaves the window
    // open.
    int WaitEntryReply(int code, std::function<bool()> request) override {
        const int answer = host_.WaitServerReply(code, nullptr, std::move(request));
        if (code == closeDuringWaitFor) {
            visible = false;
            if (onClose) onClose();
        }
        return answer;
    }
    std::optional<std::string> AskEntryPassword() override {
        ++passwordAsked;
        return password;
    }
    bool EntryVisible() override { return visible; }
    void OnMembersReset() override { ++membersReset; }

private:
    FakeHost& host_;
};

RoomRecord Room(int id, bool password = false, int kind = 0) {
    RoomRecord r;
    r.roomId = id;
    r.name = Gbk::FromUtf8("一号厅");
    r.hasPassword = password;
    r.kind = kind;
    return r;
}

OnlineUser Member(uint32_t client) {
    OnlineUser u;
    u.clientNumber = client;
    return u;
}

// Workers whose bodies return as soon as the stop flag is set, but `late` of them only after
// `lateMs` more.
struct WorkerCounts {
    // Atomic because the worker threads count while the test thread reads.
    std::atomic<int> started{0}, returned{0};
    // Every body has begun (a worker stopped before its first run never runs it).
    bool AllStarted() {
        // Waits at most ten seconds, 1000 times 10 ms, and gives up with false instead of hanging.
        for (int i = 0; i < 1000 && started < CinemaRoom::kWorkerCount; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return started == CinemaRoom::kWorkerCount;
    }
};

// Makes a full set of workers of which those with an index below `late` are slow to end: with late
// = 1 that is worker 0. The bodies hold `counts` by reference, so each test must have its workers
// finished before its local counts go out of scope.
std::array<RoomWorker, CinemaRoom::kWorkerCount> Workers(WorkerCounts& counts, int late,
                                                         int lateMs) {
    std::array<RoomWorker, CinemaRoom::kWorkerCount> w;
    for (int i = 0; i < CinemaRoom::kWorkerCount; ++i)
        w[size_t(i)] = RoomWorker{"CinemaRoomTest::Worker",
                                  [&counts, i, late, lateMs](const std::atomic<bool>& stop) {
                                      ++counts.started;
                                      while (!stop)
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                      if (i < late)
                                          std::this_thread::sleep_for(
                                              std::chrono::milliseconds(lateMs));
                                      // Counted as the last step, so a full count means that no
                                      // body is still running its code.
                                      ++counts.returned;
                                  },
                                  0};
    return w;
}

class CinemaRoomTest : public ::testing::Test {
protected:
    // The room is declared last and so destroyed first, before the view and the host it works
    // with.
    FakeHost host{kOwn};
    FakeView view{host};
    std::unique_ptr<CinemaRoom> room = std::make_unique<CinemaRoom>(host);
};

TEST_F(CinemaRoomTest, EntrySequenceAndWhereItStops) {
    struct Case {
        const char* what;
        bool password;
        std::optional<std::string> typed;
        // An answer of 1 lets the entry go on. The 2 of the "no answer" case ends it after the
        // first request.
        int answer;
        int closeDuringWaitFor;
        CinemaRoom::EntryResult result;
        std::vector<uint16_t> codes;
        int membersReset;
    };
    const Case cases[] = {
        {"entered", false, std::nullopt, 1, 0, CinemaRoom::EntryResult::kEntered,
         {MSG_ENTER_ROOM, MSG_ROOM_ENTERED, MSG_ROOM_USERS}, 1},
        {"password typed", true, std::string("pw"), 1, 0, CinemaRoom::EntryResult::kEntered,
         {MSG_ENTER_ROOM, MSG_ROOM_ENTERED, MSG_ROOM_USERS}, 1},
        {"password cancelled", true, std::nullopt, 1, 0, CinemaRoom::EntryResult::kCancelled, {},
         0},
        {"no answer", false, std::nullopt, 2, 0, CinemaRoom::EntryResult::kStopped,
         {MSG_ENTER_ROOM}, 0},
        {"closed while entering", false, std::nullopt, 1, MSG_ENTER_ROOM,
         CinemaRoom::EntryResult::kStopped, {MSG_ENTER_ROOM}, 0},
        // The server lists it once it said it entered: the close tells it that it leaves.
        {"closed while the members come", false, std::nullopt, 1, MSG_ROOM_USERS,
         CinemaRoom::EntryResult::kStopped,
         {MSG_ENTER_ROOM, MSG_ROOM_ENTERED, MSG_ROOM_USERS, MSG_LEAVE_ROOM}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHost h{kOwn};
        FakeView v{h};
        CinemaRoom r{h};
        h.answer = c.answer;
        v.password = c.typed;
        v.closeDuringWaitFor = c.closeDuringWaitFor;
        // Leave runs inside the wait, so the room changes state underneath RunEntry, which has to
        // notice it when the wait returns.
        v.onClose = [&r] { r.Leave(); };  // as the room window's close does
        r.BeginEntry(Room(10, c.password));
        EXPECT_EQ(r.RunEntry(v), c.result);
        EXPECT_EQ(h.Codes(), c.codes);
        EXPECT_EQ(v.passwordAsked, c.password ? 1 : 0);
        // The members are reset after the enter request is accepted and before they are asked for.
        // That is why a close during the first wait gives 0 and a close during the last one gives
        // 1.
        EXPECT_EQ(v.membersReset, c.membersReset);
        EXPECT_EQ(r.InCinema(), c.result == CinemaRoom::EntryResult::kEntered);
        if (c.typed && c.result == CinemaRoom::EntryResult::kEntered) {
            const Sent* enter = h.Last(MSG_ENTER_ROOM);
            ASSERT_NE(enter, nullptr);
            EXPECT_EQ(enter->h.text, "pw");
        }
    }
}

TEST_F(CinemaRoomTest, AnotherEntryLeavesTheRoomFirstAndForgetsItsOffer) {
    room->BeginEntry(Room(10, false, kRoomBroadband));
    ASSERT_EQ(room->RunEntry(view), CinemaRoom::EntryResult::kEntered);
    EXPECT_EQ(room->SizeMode(), 1);
    FriendOffer offer;
    offer.fileId = 77;
    room->TakeFilmOffer(offer);
    host.sent.clear();
    room->BeginEntry(Room(11));
    // BeginEntry sends just the leave message for the old room. The request to enter the new one
    // waits for RunEntry, so the room id is already 11 while InCinema is still false.
    ASSERT_EQ(host.Codes(), std::vector<uint16_t>{MSG_LEAVE_ROOM});
    EXPECT_EQ(host.sent[0].h.arg2, 10);
    EXPECT_EQ(room->FilmOffer().fileId, 0u);
    EXPECT_EQ(room->CurrentRoomId(), 11);
    EXPECT_FALSE(room->InCinema());
}

TEST_F(CinemaRoomTest, NoticeEffectsChangeTheTables) {
    room->BeginEntry(Room(10));
    ASSERT_EQ(room->RunEntry(view), CinemaRoom::EntryResult::kEntered);
    // No onWait is set in this fixture, so the entry brings no members and they are added by hand.
    for (uint32_t c : {kOwn, 600u, 700u}) room->MemberEntered(Member(c));
    room->WithMembers([](RoomMembers& m) {
        TokenEntry first, second;
        first.clientNumber = 600;
        second.clientNumber = kOwn;
        m.tokenQueue = {first, second};
    });
    // The holder is stored apart from the queue, so it is set to match the queue's first entry.
    room->SetTokenHolder(600);

    NoticeEffect refused = room->TakeNoticeEffect(MSG_TOKEN_REFUSED, 700);
    EXPECT_EQ(refused.kind, NoticeEffect::kTokenRefused);
    // A refusal is reported for the window to show and removes nobody.
    EXPECT_EQ(room->MemberCount(), 3u);

    NoticeEffect other = room->TakeNoticeEffect(MSG_KICK_USER, 600);
    EXPECT_EQ(other.kind, NoticeEffect::kMemberKicked);
    // Tells the caller that the token has lost its holder. The kicked member leaves the member
    // table and the queue in the same step, so the queue shrinks from two entries to one.
    EXPECT_TRUE(other.whoHeldToken);
    EXPECT_FALSE(room->IsMember(600));
    EXPECT_EQ(room->WithMembers([](RoomMembers& m) { return m.tokenQueue.size(); }), 1u);

    NoticeEffect self = room->TakeNoticeEffect(MSG_KICK_USER, kOwn);
    // A kick of this client clears everything, not just its own entry: the two members left and
    // the last queue entry all go.
    EXPECT_EQ(self.kind, NoticeEffect::kSelfKicked);
    EXPECT_FALSE(self.whoHeldToken);
    EXPECT_EQ(room->MemberCount(), 0u);
    EXPECT_EQ(room->WithMembers([](RoomMembers& m) { return m.tokenQueue.size(); }), 0u);

    EXPECT_EQ(room->TakeNoticeEffect(MSG_ROOM_CHAT, kOwn).kind, NoticeEffect::kNone);
}

TEST_F(CinemaRoomTest, LeavingAnotherRoomOrWhileStoppingIsIgnored) {
    room->BeginEntry(Room(10));
    ASSERT_EQ(room->RunEntry(view), CinemaRoom::EntryResult::kEntered);
    room->MemberEntered(Member(600));
    room->SetTokenHolder(600);
    // The room number is compared first: 11 is not the current room 10, so the member stays and
    // false says that nothing changed.
    EXPECT_FALSE(room->MemberLeft(600, 11));
    EXPECT_TRUE(room->IsMember(600));
    EXPECT_TRUE(room->MemberLeft(600, 10));
    EXPECT_FALSE(room->IsMember(600));
    // The member that left held the token, so the holder goes back to 0 along with it.
    EXPECT_EQ(room->TokenHolder(), 0u);
    room->MemberEntered(Member(700));
    room->Stop();
    // The room number is right this time; it is the stop that makes the message ignored.
    EXPECT_FALSE(room->MemberLeft(700, 10));
}

// A worker late past its bound is waited for: nothing of the room or of what its body runs on
// may go before it has returned (under AddressSanitizer a late worker on freed state fails).
TEST_F(CinemaRoomTest, ALateWorkerIsWaitedForBeforeTheRoomGoes) {
    // The late worker needs twelve times the bound, so it is certain to miss it.
    constexpr int kBoundMs = 50, kLateMs = 600;
    WorkerCounts counts;
    room->SetWorkers(Workers(counts, 1, kLateMs));
    room->StartWorkers();
    EXPECT_EQ(room->RunningWorkers(), CinemaRoom::kWorkerCount);
    // A worker stopped before its body began would never count as returned, and the checks below
    // would fail for the wrong reason.
    ASSERT_TRUE(counts.AllStarted());
    // The result is the number of workers that missed the bound. The bound decides what is
    // reported, not how long the call waits: all bodies have returned by the next line.
    EXPECT_EQ(room->StopWorkers(kBoundMs), 1);
    EXPECT_EQ(counts.returned, CinemaRoom::kWorkerCount);
    EXPECT_EQ(room->RunningWorkers(), 0);

    // Started again, then the room is destroyed while one worker is still late.
    counts.started = counts.returned = 0;
    room->BeginEntry(Room(10));
    EXPECT_EQ(room->RunningWorkers(), CinemaRoom::kWorkerCount);
    ASSERT_TRUE(counts.AllStarted());
    // Taken before the stop, because the late worker begins its 600 ms once it sees the flag. If
    // destroying the room did not wait for it, less time would have passed at the end.
    const auto before = std::chrono::steady_clock::now();
    room->Stop();
    room.reset();
    EXPECT_EQ(counts.returned, CinemaRoom::kWorkerCount);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(kLateMs));
}

TEST_F(CinemaRoomTest, AWorkerStillEndingIsNotStartedTwice) {
    WorkerCounts counts;
    room->SetWorkers(Workers(counts, 1, 400));
    room->StartWorkers();
    ASSERT_TRUE(counts.AllStarted());
    room->Stop();
    // The others end at once; the late one is still running when the room starts again.
    for (int i = 0; i < 400 && room->RunningWorkers() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(room->RunningWorkers(), 1);
    room->BeginEntry(Room(10));
    // A second copy of the late worker would make this one more than the full count.
    EXPECT_EQ(room->RunningWorkers(), CinemaRoom::kWorkerCount);
    // The bound of 5000 ms is far above the 400 ms delay, so no worker is reported late.
    EXPECT_EQ(room->StopWorkers(5000), 0);
    EXPECT_EQ(room->RunningWorkers(), 0);
}

}  // namespace
