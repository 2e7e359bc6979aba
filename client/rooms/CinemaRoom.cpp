/*
 * Keeps the state of one cinema room apart from its window and tells the server about it. An entry
 * takes two calls: BeginEntry restarts the workers, leaves the old room and takes the new one,
 * then RunEntry sends the requests and waits for the replies through the view. Server messages
 * change the member table, the token queue and the film offer under lock_, while the token holder,
 * the shown flag and the stop flag are atomics that other threads read directly. Sending goes
 * through the host, which also lends the session tables with their own lock.
 */
#include "client/rooms/CinemaRoom.h"

#include <chrono>

#include "common/ErrorLog.h"
#include "common/ExitFlag.h"

namespace {

// A room without a way out for its media (tests, no UDP side): every datagram is dropped.
class NoMediaSender : public IMediaSender {
public:
    int RouteKind(uint32_t) override { return 0; }
    bool SendTo(const OnlineUser&, int, std::span<const uint8_t>) override { return false; }
};

}  // namespace

IMediaSender& IRoomHost::MediaSender() {
    static NoMediaSender none;
    return none;
}

SoundSettings& IRoomHost::SoundInputSettings() {
    static SoundSettings memoryOnly;
    return memoryOnly;
}

CinemaRoom::CinemaRoom(IRoomHost& host) : host_(host) {}

void CinemaRoom::SetWorkers(std::span<const RoomWorker> workers) {
    workers_.assign(workers.begin(), workers.end());
    // The three vectors share one index: worker i has its body in workers_, its thread in threads_
    // and its end signal in workerEnded_.
    threads_.resize(workers_.size());
    workerEnded_.clear();
    for (size_t i = 0; i < workers_.size(); ++i) workerEnded_.push_back(std::make_unique<Event>(true));
}

CinemaRoom::~CinemaRoom() {
    // The wait of 0 ms only affects the late count, the joins still happen. A std::thread
    // destroyed while joinable would terminate the program.
    Guarded("CinemaRoom::~CinemaRoom", [&] { StopWorkers(0); });
}

// ---------------------------------------------------------------- workers

int CinemaRoom::RunningWorkers() const {
    int n = 0;
    for (const auto& e : workerEnded_) n += e->IsSet() ? 0 : 1;
    return n;
}

// Calls the body again and again until the stop flag or the program's exit flag is set. The idle
// pause is a plain sleep that the stop flag does not cut short, so a long idleMs delays the join.
// The end event is set last, when nothing but the thread's return is left.
void CinemaRoom::RunWorker(int index) {
    const RoomWorker& w = workers_[size_t(index)];
    while (!stop_ && !ExitRequested()) {
        Guarded(w.name, [&] {
            if (w.body) w.body(stop_);
        });
        if (w.idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(w.idleMs));
    }
    workerEnded_[size_t(index)]->Set();
}

// Does not clear stop_ itself: a worker started while the flag is set would skip its loop and end
// at once.
void CinemaRoom::StartWorkers() {
    for (int i = 0; i < int(workers_.size()); ++i) {
        std::thread& t = threads_[size_t(i)];
        Event& ended = *workerEnded_[size_t(i)];
        if (t.joinable()) {
            if (!ended.IsSet()) continue;  // still running
            // The ended thread must be joined before its slot is used again, since assigning to a
            // joinable std::thread terminates the program.
            t.join();
        }
        // Reset before the thread exists. Afterwards it could wipe out the signal of a worker that
        // ended quickly.
        ended.Reset();
        t = std::thread([this, i] { RunWorker(i); });
    }
}

// The waits run one after another, so with three workers and waitMs 500 the event waits alone can
// take 1500 ms, and the joins come on top. Afterwards no thread is joinable, and a second call
// returns 0.
int CinemaRoom::StopWorkers(int waitMs) {
    stop_ = true;
    WakeStoppedSleepers();
    int late = 0;
    for (int i = 0; i < int(threads_.size()); ++i) {
        std::thread& t = threads_[size_t(i)];
        if (!t.joinable()) continue;
        // Detaching a late worker would leave it running on freed state; every body returns on
        // the stop flag, so the join ends.
        if (!workerEnded_[size_t(i)]->Wait(waitMs)) ++late;
        t.join();
    }
    return late;
}

// ---------------------------------------------------------------- entry

void CinemaRoom::BeginEntry(const RoomRecord& room) {
    // 1. the workers run again
    stop_ = false;
    StartWorkers();
    // The holder belongs to the old room; 0 stands for nobody.
    tokenHolder_ = 0;
    // 6. leave the previous cinema first
    if (cinema_ && inCinema_) {
        // Must run before cinema_ is replaced, because the message carries the id of the room
        // being left.
        SendHeader(MSG_LEAVE_ROOM, static_cast<int32_t>(OwnClientNumber()), cinema_->roomId);
        inCinema_ = false;
    }
    cinema_ = room;
    // An atomic copy of the id, for readers that must not touch cinema_.
    roomId_ = room.roomId;
    std::lock_guard guard(lock_);
    // The member table is not emptied here but in RunEntry, once the server has let us in.
    members_.tokenQueue.clear();
    filmOffer_ = FriendOffer{};
}

CinemaRoom::EntryResult CinemaRoom::RunEntry(IRoomEntryView& view) {
    if (!cinema_) return EntryResult::kStopped;
    // The copy keeps every message of this entry on the same room, whatever happens to cinema_
    // during the waits.
    const RoomRecord room = *cinema_;
    // 7. the entry request, with the password when the room asks for one
    const OwnIdentity own = Own();
    // Tells a user who dismissed the password question from a wait that failed, which gives
    // kStopped.
    bool cancelled = false;
    int result = view.WaitEntryReply(MSG_ENTER_ROOM, [&] {
        std::string password;
        if (NeedsEntryPassword(own.adminRoom, room.roomId, room.hasPassword)) {
            std::optional<std::string> asked = view.AskEntryPassword();
            if (!asked) {
                cancelled = true;
                return false;
            }
            password = *asked;
        }
        SendHeader(MSG_ENTER_ROOM, static_cast<int32_t>(own.clientNumber), room.roomId, password);
        return true;
    });
    if (cancelled) return EntryResult::kCancelled;
    if (result != 1 || !view.EntryVisible()) return EntryResult::kStopped;

    // 8. entered: the member table starts again. The server lists us from this message on, so
    // a window closed while the members still come has to say it leaves.
    SendHeader(MSG_ROOM_ENTERED, static_cast<int32_t>(own.clientNumber), room.roomId);
    inCinema_ = true;
    {
        std::lock_guard guard(lock_);
        members_.members.clear();
    }
    view.OnMembersReset();

    // 9. the members
    result = view.WaitEntryReply(MSG_ROOM_USERS, [&] {
        SendHeader(MSG_ROOM_USERS, static_cast<int32_t>(own.clientNumber), room.roomId);
        return true;
    });
    // inCinema_ stays true on this exit, so a later Leave still tells the server that we go.
    if (result != 1 || !view.EntryVisible()) return EntryResult::kStopped;

    // 10. the picture size of the room's kind
    sizeMode_ = room.kind == kRoomBroadband ? 1 : 0;
    return EntryResult::kEntered;
}

// Clearing inCinema_ makes a second call send nothing. cinema_ stays set, so the room can still be
// looked up.
void CinemaRoom::Leave() {
    if (inCinema_ && cinema_) {
        SendHeader(MSG_LEAVE_ROOM, static_cast<int32_t>(OwnClientNumber()), cinema_->roomId);
        inCinema_ = false;
    }
}

bool CinemaRoom::IsAdministrator() {
    return cinema_ && AdministersRoom(Own().adminRoom, cinema_->roomId);
}

// ---------------------------------------------------------------- members

void CinemaRoom::MemberEntered(const OnlineUser& user) {
    std::lock_guard guard(lock_);
    // The older record goes first, so nothing of it is mixed into the new one.
    members_.Remove(user.clientNumber);
    members_.Upsert(user);
}

// A payload that does not unpack gives an empty list and changes nothing. Our own record goes into
// the room's members but not into the main window's user table.
std::vector<OnlineUser> CinemaRoom::TakeUserList(std::span<const uint8_t> payload) {
    std::vector<OnlineUser> added;
    auto triple = UserTriple::Unpack(payload);
    if (!triple) return added;
    const uint32_t own = OwnClientNumber();
    for (const OnlineUser& u : PresentMembers(*triple)) {
        if (u.clientNumber != own) {
            SessionTables& t = host_.Tables();
            std::lock_guard guard(t.lock);
            t.onlineUsers[u.clientNumber] = u;
        }
        // The main lock was released at the end of the block above. Holding it here would reverse
        // the order of room lock first, main lock second.
        std::lock_guard guard(lock_);
        if (members_.Upsert(u)) added.push_back(u);
    }
    return added;
}

// The token is dropped with a holder who leaves, but the token queue is not touched. True is
// returned even when the client was not in the table.
bool CinemaRoom::MemberLeft(uint32_t clientNumber, int roomId) {
    if (stop_ || !cinema_ || roomId != cinema_->roomId) return false;
    if (tokenHolder_ == clientNumber) tokenHolder_ = 0;
    std::lock_guard guard(lock_);
    members_.Remove(clientNumber);
    return true;
}

NoticeEffect CinemaRoom::TakeNoticeEffect(uint16_t code, uint32_t who) {
    NoticeEffect e;
    e.who = who;
    if (code == MSG_TOKEN_REFUSED) {
        e.kind = NoticeEffect::kTokenRefused;
    } else if (code == MSG_KICK_USER) {
        // Only reported: tokenHolder_ keeps its value here, and the window decides what follows
        // from the loss.
        e.whoHeldToken = tokenHolder_ == who;
        std::lock_guard guard(lock_);
        if (who == OwnClientNumber()) {
            e.kind = NoticeEffect::kSelfKicked;
            members_.tokenQueue.clear();
            members_.members.clear();
        } else {
            e.kind = NoticeEffect::kMemberKicked;
            members_.RemoveFromQueue(who);
            members_.Remove(who);
        }
    }
    return e;
}

// ---------------------------------------------------------------- token

void CinemaRoom::TakeTokenList(const TokenList& list, int32_t sliderValue) {
    std::lock_guard guard(lock_);
    members_.tokenQueue = TokenQueueFrom(list);
    cameraSlider_ = sliderValue;
}

// Copies the queue and then the user table, each under its own lock, and builds the rows with
// neither held. The holder passed in is still the previous one and is not changed here, so the
// caller can compare before it calls SetTokenHolder.
TokenView CinemaRoom::DecideTokenView(int source) {
    std::vector<TokenEntry> queue;
    {
        std::lock_guard guard(lock_);
        queue = members_.tokenQueue;
    }
    const OwnIdentity own = Own();
    std::map<uint32_t, OnlineUser> users;
    {
        SessionTables& t = host_.Tables();
        std::lock_guard guard(t.lock);
        users = t.onlineUsers;
    }
    TokenView view;
    for (const TokenEntry& e : queue) view.rows.push_back(MakeTokenRow(e, own, users));
    view.outcome = DecideToken(queue, own.clientNumber, tokenHolder_, source, cameraSlider_);
    return view;
}

// ---------------------------------------------------------------- film offer

void CinemaRoom::TakeFilmOffer(const FriendOffer& offer) {
    std::lock_guard guard(lock_);
    filmOffer_ = offer;
}

FriendOffer CinemaRoom::FilmOffer() {
    std::lock_guard guard(lock_);
    return filmOffer_;
}

// Sends one message per member, each with its own receiver: with members 5, 7 and 9 and own number
// 7, two go out. A fileId of 0 means there is no offer.
void CinemaRoom::SendVideoTransFile() {
    std::lock_guard guard(lock_);
    if (filmOffer_.fileId == 0) return;
    const uint32_t own = OwnClientNumber();
    for (const auto& [client, user] : members_.members) {
        if (client == own) continue;
        auto payload = filmOffer_.Packed();
        host_.SendServerMsg(FilmOfferHeader(sizeMode_, own, client), payload);
    }
}

void CinemaRoom::ProcessGetVideoTransFile(uint32_t askingClient) {
    const uint32_t own = OwnClientNumber();
    // The test for 0 is needed because 0 also means that nobody holds the token: without it,
    // holder 0 and own number 0 would match.
    if (!shown_ || tokenHolder_ != own || own == 0) return;
    // FilmOffer returns a copy, so the room lock is free again during the send. An empty offer is
    // sent too.
    auto payload = FilmOffer().Packed();
    host_.SendServerMsg(FilmOfferHeader(0, own, askingClient), payload);
}

// ---------------------------------------------------------------- look-ups

OwnIdentity CinemaRoom::Own() {
    SessionTables& t = host_.Tables();
    std::lock_guard guard(t.lock);
    OwnIdentity own;
    own.clientNumber = t.clientNumber;
    own.userId = t.ownProfile.userId;
    own.nickname = t.ownProfile.nickname;
    own.sex = t.ownProfile.sex;
    own.adminRoom = t.ownProfile.adminRoom;
    return own;
}

uint32_t CinemaRoom::OwnClientNumber() { return host_.Tables().clientNumber; }

std::string CinemaRoom::FindUserName(uint32_t clientNumber) {
    SessionTables& t = host_.Tables();
    std::lock_guard guard(t.lock);
    // The leading :: picks the free function; without it the name would find this member, which
    // takes one argument, and would not compile.
    return ::FindUserName(clientNumber, t.onlineUsers);
}

bool CinemaRoom::IsMember(uint32_t clientNumber) {
    std::lock_guard guard(lock_);
    return members_.members.count(clientNumber) > 0;
}

size_t CinemaRoom::MemberCount() {
    std::lock_guard guard(lock_);
    return members_.members.size();
}

// Returns copies, so the caller can go through the members and send to them without holding the
// room lock.
std::vector<OnlineUser> CinemaRoom::BroadcastMembers() {
    std::lock_guard guard(lock_);
    std::vector<OnlineUser> out;
    out.reserve(members_.members.size());
    for (const auto& [client, user] : members_.members) out.push_back(user);
    return out;
}

void CinemaRoom::SendHeader(uint16_t code, int32_t arg1, int32_t arg2, const std::string& text,
                            uint32_t sender, uint32_t receiver) {
    host_.SendServerMsg(
        MakeServerMsgHeader(code, arg1, arg2, HeaderFieldText(text), sender, receiver));
}
