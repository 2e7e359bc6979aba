#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/rooms/CinemaBroadcast.h"
#include "client/platform/SoundSettings.h"
#include "client/rooms/RoomLogic.h"
#include "client/session/SessionTables.h"
#include "common/Event.h"
#include "protocol/ServerMsg.h"

class QWidget;

// What the room needs of the main window: its tables (under the main lock), the server
// connection, the waiting window and the profile window. The main window's room host implements
// it; tests give a fake.
class IRoomHost {
public:
    virtual ~IRoomHost() = default;
    virtual SessionTables& Tables() = 0;
    virtual int SendServerMsg(const ServerMsgHeader& header,
                              std::span<const uint8_t> payload = {}) = 0;
    // IDOK (1) when the reply came; `request` sends the request, false cancels the wait.
    virtual int WaitServerReply(int code, QWidget* parent, std::function<bool()> request) = 0;
    virtual void OpenUserProfile(int userId, QWidget* parent) = 0;
    // Showing the room window closes the full-screen room, and the other way round.
    virtual void CloseFullScreenRoom() {}
    virtual void CloseRoomWindow() {}
    // A film in the external player program; false when it could not be started (none by
    // default).
    virtual bool PlayExternally(const std::string& path) { return false; }
    // The room broadcast's way out (the main window's UDP side; by default nothing is sent) and
    // the program's one playback object (none by default).
    virtual IMediaSender& MediaSender();
    virtual SoundOut* Sound() { return nullptr; }
    // The program's one camera (none by default: the room's camera is its own).
    virtual CameraShare* Camera() { return nullptr; }
    // The program's sound input settings (by default a set of its own, kept in memory only).
    virtual SoundSettings& SoundInputSettings();
};

// What the entry sequence asks of the window that shows the room (UI thread).
class IRoomEntryView {
public:
    virtual ~IRoomEntryView() = default;
    // The host's wait for the reply to `code`, the window being the waiting window's parent.
    virtual int WaitEntryReply(int code, std::function<bool()> request) = 0;
    // The room password (GBK), or nothing when the user cancelled.
    virtual std::optional<std::string> AskEntryPassword() = 0;
    // False once the window was closed during a wait: the entry stops there.
    virtual bool EntryVisible() = 0;
    // The server let us in: the member lists start again, before the members are asked for.
    virtual void OnMembersReset() = 0;
};

// One worker of the room: its log name, its body (returns when the stop flag is set) and the
// pause between two runs of the body.
struct RoomWorker {
    const char* name = "";
    std::function<void(const std::atomic<bool>& stop)> body;
    int idleMs = 0;
};

// The effect of a 1048 or 1051 notice once its line was shown: the room's tables have changed,
// the window applies the rest.
struct NoticeEffect {
    enum Kind { kNone, kTokenRefused, kSelfKicked, kMemberKicked };
    Kind kind = kNone;
    uint32_t who = 0;
    bool whoHeldToken = false;
};

// The token list's rows and what it changes.
struct TokenView {
    std::vector<TokenRow> rows;
    TokenOutcome outcome;
};

// The room without its window: the members, the film offer, the token holder, the workers and
// the entry sequence with the server. The window drives it from its thread and applies what
// it reports; the session's receiving thread and the workers use only the members marked
// thread-safe.
class CinemaRoom : public IBroadcastRoom {
public:
    // The room window's workers; the full-screen room runs fewer.
    static constexpr int kWorkerCount = 6;

    explicit CinemaRoom(IRoomHost& host);
    // Stops the workers and waits for every one of them.
    ~CinemaRoom() override;
    CinemaRoom(const CinemaRoom&) = delete;
    CinemaRoom& operator=(const CinemaRoom&) = delete;

    IRoomHost& Host() { return host_; }
    // Guards the member tables and the film offer; the chat part's queue shares it. Taken before
    // the main lock, never inside it.
    std::recursive_mutex& Lock() const { return lock_; }

    // ---- workers
    // The bodies every StartWorkers runs (set once, before the first start).
    void SetWorkers(std::span<const RoomWorker> workers);
    // Starts the workers that are not running (a worker still ending from the last stop is left).
    void StartWorkers();
    // Sets the stop flag; the workers end on their own.
    void Stop() { stop_ = true; }
    // Sets the stop flag and waits `waitMs` for each worker. A worker late past that is still
    // joined: its body may hold this room and the window's parts, so neither may go before it.
    // Returns how many were late.
    int StopWorkers(int waitMs);
    // Worker threads that have not ended.
    int RunningWorkers() const;
    bool Stopping() const { return stop_; }
    const std::atomic<bool>& StopFlag() const { return stop_; }

    // ---- entry (UI thread)
    // Steps 1 and 6 of an entry: the workers run again, the previous room is left, the new one
    // is taken with an empty token queue and no film offer.
    void BeginEntry(const RoomRecord& room);
    enum class EntryResult { kCancelled, kStopped, kEntered };
    // Steps 7 to 10: the entry request (with the password when asked), then the members.
    EntryResult RunEntry(IRoomEntryView& view);
    // Sends 1045 when in a room (leaving it).
    void Leave();
    const std::optional<RoomRecord>& Cinema() const { return cinema_; }
    bool InCinema() const { return inCinema_; }
    bool IsAdministrator();

    // ---- members (UI thread)
    // 1043: the member's record replaces an older one.
    void MemberEntered(const OnlineUser& user);
    // 1046: the members that were not present yet (the main window's table learns the others).
    std::vector<OnlineUser> TakeUserList(std::span<const uint8_t> payload);
    // 1045 of this room: false when it is of no interest (another room, leaving).
    bool MemberLeft(uint32_t clientNumber, int roomId);
    // A 1048 or 1051 notice's effect on the tables.
    NoticeEffect TakeNoticeEffect(uint16_t code, uint32_t who);
    // Runs `fn` on the member tables under the room lock.
    template <class Fn>
    auto WithMembers(Fn&& fn) {
        std::lock_guard guard(lock_);
        return fn(members_);
    }

    // ---- token (UI thread unless said)
    // Thread-safe (receiving thread): 1047 for this room replaces the queue and the slider value.
    void TakeTokenList(const TokenList& list, int32_t sliderValue);
    // The rows and outcome of the current queue for the window's source (the window takes the
    // new holder over in its order of steps).
    TokenView DecideTokenView(int source);
    uint32_t TokenHolder() const { return tokenHolder_; }
    void SetTokenHolder(uint32_t holder) { tokenHolder_ = holder; }
    int CameraSlider() const { return cameraSlider_; }
    int SizeMode() const { return sizeMode_; }

    // ---- film offer (thread-safe)
    void TakeFilmOffer(const FriendOffer& offer);
    FriendOffer FilmOffer();
    // 1085: a member asks the token holder for the film offer.
    void ProcessGetVideoTransFile(uint32_t askingClient);
    // Sends the film offer to every other member (1084); nothing without an offer.
    void SendVideoTransFile();

    // ---- look-ups (any thread)
    OwnIdentity Own();
    uint32_t OwnClientNumber();
    // FindUserName over the main window's user table (GBK).
    std::string FindUserName(uint32_t clientNumber);
    bool IsMember(uint32_t clientNumber);
    size_t MemberCount();
    bool IsShown() const { return shown_; }
    void SetShown(bool shown) { shown_ = shown; }
    int CurrentRoomId() const { return roomId_; }

    // A header without payload to the server.
    void SendHeader(uint16_t code, int32_t arg1, int32_t arg2, const std::string& text = {},
                    uint32_t sender = 0, uint32_t receiver = 0);

    // ---- IBroadcastRoom (worker and socket threads)
    std::vector<OnlineUser> BroadcastMembers() override;
    uint32_t BroadcastSelf() override { return OwnClientNumber(); }
    uint32_t BroadcastHolder() override { return tokenHolder_; }
    bool BroadcastVisible() override { return shown_; }

private:
    void RunWorker(int index);

    IRoomHost& host_;
    mutable std::recursive_mutex lock_;
    RoomMembers members_;
    FriendOffer filmOffer_;

    std::atomic<bool> shown_{false};
    std::atomic<int> roomId_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> tokenHolder_{0};
    std::atomic<int> cameraSlider_{200};
    std::atomic<int> sizeMode_{0};
    bool inCinema_ = false;
    std::optional<RoomRecord> cinema_;

    std::vector<RoomWorker> workers_;
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<Event>> workerEnded_;
};
