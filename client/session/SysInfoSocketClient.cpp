/*
 * Holds the client's session with the server and turns incoming messages into table updates,
 * window messages and sink calls. The upkeep thread moves connectionState from disconnected to
 * connected to registered, connecting, logging in and keeping alive as it ticks. The receiving
 * thread reads a header and its payload, finds the code in a sorted table and runs the handler
 * found there. Both threads and the UI thread meet in SessionTables, whose maps and profile are
 * touched under its lock, while the connection flags are read and written without it. A handler
 * stores its result before it ends a reply wait, since the waiting side reads the tables next.
 */
#include "client/session/SysInfoSocketClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/session/IServerRequests.h"
#include "common/ErrorLog.h"

namespace {

constexpr int kServerPriority = 2;
// The upkeep thread sleeps in slices so that the exit flag ends it within the bounded wait.


}  // namespace

// Starts no thread and opens no connection; that waits for StartConnectServerThrd. The tables are
// held by reference, so they must outlive this object and its threads.
CSysInfoSocketClient::CSysInfoSocketClient(SessionTables& tables, const SessionHosts& hosts)
    : tables_(tables) {
    SetHosts(hosts);
}

// Upkeep has to end before the receiving loop does: a tick that is still running can call
// StartReceiving, which would bring the loop back after EndReceiving.
CSysInfoSocketClient::~CSysInfoSocketClient() {
    // The upkeep thread uses this object: it must have ended before we go. Its connects and
    // sends are bounded, so a late thread is waited for at most the rest of one tick.
    if (!StopConnectServerThrd()) {
        ErrorLog::Write("CSysInfoSocketClient::~CSysInfoSocketClient:upkeep thread late");
        upkeep_.join();
    }
    // The loop uses our members: end it before they go.
    EndReceiving();
}

// Leaves a running connection as it is; the address is used the next time UpkeepTick connects.
void CSysInfoSocketClient::SetServer(const std::string& host, uint16_t port) {
    std::lock_guard guard(serverLock_);
    host_ = host;
    port_ = port;
}

// Returns a copy made under the lock, so the upkeep thread can spend its time in Connect without
// blocking SetServer.
std::string CSysInfoSocketClient::ServerHost() const {
    std::lock_guard guard(serverLock_);
    return host_;
}

void CSysInfoSocketClient::SetAccountWindow(const WindowHandle& window) {
    std::lock_guard guard(accountLock_);
    accountWindow_ = window;
}

void CSysInfoSocketClient::SetHosts(const SessionHosts& hosts) {
    // Each pointer is swapped on its own, not the set as a whole, so another thread may for a
    // moment see some old and some new hosts. A null host is allowed and makes its accessor fall
    // back to the do-nothing sink.
    main_ = hosts.main;
    rooms_ = hosts.rooms;
    transfers_ = hosts.transfers;
    friends_ = hosts.friends;
    guide_ = hosts.guide;
    udp_ = hosts.udp;
}

SessionHosts CSysInfoSocketClient::Hosts() const {
    return {main_, rooms_, transfers_, friends_, guide_, udp_};
}

namespace {

// Stand-ins for missing hosts: the interfaces' defaults drop every message.
template <class Sink>
Sink& Or(Sink* sink) {
    // One shared instance per sink type, built on first use. This needs each sink interface to be
    // default-constructible, so a pure virtual method added to one of them would stop this from
    // compiling.
    static Sink none;
    return sink ? *sink : none;
}

}  // namespace

// The atomic pointer is loaded once and passed by value, so the null test and the dereference in
// Or see the same pointer even if SetHosts runs in between. The other accessors work the same way.
IMainWindowSink& CSysInfoSocketClient::Main() { return Or(main_.load()); }
IRoomSink& CSysInfoSocketClient::Rooms() { return Or(rooms_.load()); }
ITransferSink& CSysInfoSocketClient::Transfers() { return Or(transfers_.load()); }
IFriendSink& CSysInfoSocketClient::Friends() { return Or(friends_.load()); }
IGuideSink& CSysInfoSocketClient::Guide() { return Or(guide_.load()); }
IUdpSink& CSysInfoSocketClient::Udp() { return Or(udp_.load()); }

WindowHandle CSysInfoSocketClient::MainWindow() { return Main().MainWindow(); }

// ---------------------------------------------------------------- sending

int CSysInfoSocketClient::SendServerMsg(const ServerMsgHeader& header,
                                        std::span<const uint8_t> payload) {
    // Header and payload are joined in one buffer, so that a message goes out in a single SendData
    // call rather than in two that could be separated.
    std::vector<uint8_t> msg = BuildServerMsg(header, payload);
    // An empty buffer means that no message could be built; nothing is sent and the caller gets
    // the same code as for a socket error.
    if (msg.empty()) return SOCK_ERROR;
    return SendData(msg.data(), msg.size());
}

int CSysInfoSocketClient::Send(uint16_t code, int32_t arg1, int32_t arg2, std::string_view text,
                               uint32_t sender, uint32_t receiver,
                               std::span<const uint8_t> payload) {
    return SendServerMsg(MakeServerMsgHeader(code, arg1, arg2, text, sender, receiver), payload);
}

void CSysInfoSocketClient::SendEcho(int32_t id, int32_t value) { Send(MSG_GREETING, id, value); }

int CSysInfoSocketClient::SendRegister() {
    UserInfo profile;
    {
        // The profile is copied under the lock and sent after its release, so a slow send does not
        // hold up the threads that need the tables.
        std::lock_guard guard(tables_.lock);
        profile = tables_.ownProfile;
    }
    // Clears the id in the copy alone; the profile in the tables keeps its id until
    // ProcessRegister stores the new one.
    profile.userId = 0;
    auto bytes = profile.Packed();
    return Send(MSG_REGISTER, static_cast<int32_t>(tables_.clientNumber.load()), 0, {}, 0, 0,
                bytes);
}

// Serves both as the first login and as the keep-alive that KeepAlive repeats. It takes user id
// and password from the tables each time, which is why ProcessLoginUser must leave the typed
// password there.
int CSysInfoSocketClient::SendLogin() {
    int userId;
    std::string password;
    {
        std::lock_guard guard(tables_.lock);
        userId = tables_.ownProfile.userId;
        password = tables_.ownProfile.password;
    }
    return Send(MSG_LOGIN, static_cast<int32_t>(tables_.clientNumber.load()), userId, password);
}

int CSysInfoSocketClient::SendAskVersions() {
    // Here the client number travels in the sender field and both arguments stay 0, unlike the
    // login, register and leave requests, which carry it in the first argument.
    return Send(MSG_VERSIONS, 0, 0, {}, tables_.clientNumber.load());
}

int CSysInfoSocketClient::SendUdpBlocked() {
    return Send(MSG_UDP_BLOCKED, static_cast<int32_t>(tables_.clientNumber.load()));
}

int CSysInfoSocketClient::SendLeave() {
    return Send(MSG_LEAVE, static_cast<int32_t>(tables_.clientNumber.load()));
}

int CSysInfoSocketClient::SendAskFriendList() { return Send(MSG_FRIEND_LIST, tables_.OwnUserId()); }

// True means that the code has a request, not that sending it worked: the send results are
// dropped, and a failed send shows up as a reply that does not come.
bool CSysInfoSocketClient::SendRequestFor(int code) {
    switch (code) {
        case MSG_REGISTER:
            SendRegister();
            return true;
        case MSG_LOGIN:
            SendLogin();
            return true;
        // This confirmation is not asked for over the TCP connection: the UDP side sends its
        // address, and ProcessUdpConfirmed later ends the wait.
        case MSG_UDP_CONFIRMED:
            Udp().LoginAddr();
            return true;
        case MSG_ROOM_LIST:
        // Both lists are asked for by the bare code, with zero arguments, no text and no payload.
        case MSG_ROOM_CATALOG:
            Send(static_cast<uint16_t>(code));
            return true;
        case MSG_FRIEND_LIST:
            SendAskFriendList();
            return true;
    }
    return false;
}

// ---------------------------------------------------------------- upkeep thread

void CSysInfoSocketClient::StartConnectServerThrd() {
    // A thread that has run to its end stays joinable until it is joined, so after an exit a new
    // start takes effect only once StopConnectServerThrd has returned true.
    if (upkeep_.joinable()) return;
    // Both signals are cleared before the thread exists. A stop flag left from an earlier run
    // would end the new thread at once, and an exit event still set would make the next stop go
    // straight to join without its bounded wait.
    upkeepStop_ = false;
    upkeepExit_.Reset();
    upkeep_ = std::thread([this] { ConnectServerThrd(); });
}

// Never started counts as ended, so a second call after a successful stop is harmless. After a
// timeout the thread is still joinable and the stop flag stays set: the caller can call again or
// join, as the destructor does.
bool CSysInfoSocketClient::StopConnectServerThrd(int waitMs) {
    if (!upkeep_.joinable()) return true;
    // The flag is set before the wake-up, so a sleeper that wakes finds it set and does not go
    // back to sleep.
    upkeepStop_ = true;
    WakeStoppedSleepers();
    if (!upkeepExit_.Wait(waitMs)) return false;
    upkeep_.join();
    return true;
}

void CSysInfoSocketClient::ConnectServerThrd() {
    for (;;) {
        if (ExitRequested() || upkeepStop_) break;
        // The guard is inside the loop and around a single tick, so an exception ends that tick
        // and not the thread, and the next tick tries again.
        Guarded("CSysInfoSocketClient::ConnectServerThrd", [&] { UpkeepTick(); });
        // The sleep follows the work: the first tick runs at once, and the period is the tick
        // length plus the time the tick took.
        SleepUnlessStopped(upkeepStop_, tickMs_);
    }
    // The last act of the thread, reached on both ways out of the loop; a Wait that succeeds is
    // therefore followed by a short join.
    upkeepExit_.Set();
}

// Sends a login on the first call after a reset and then once every kKeepAliveSeconds calls. If
// that constant were 3, the counter would run 0 (send), 1, 2, 3 (send, back to 0), so calls 1, 4
// and 7 send. It counts ticks, not time, so a shorter tick length also shortens the interval.
// Calls made before login neither send nor count.
void CSysInfoSocketClient::KeepAlive() {
    if (!tables_.loggedIn) return;
    if (keepAliveTicks_ % kKeepAliveSeconds == 0) {
        SendLogin();
        keepAliveTicks_ = 0;
    }
    ++keepAliveTicks_;
}

// The three steps are separate tests and not an else chain, so one tick can pass through several
// states. With UDP blocked, a single tick can connect, report the block, become registered and
// finish the registration work.
void CSysInfoSocketClient::UpkeepTick() {
    if (tables_.connectionState == kConnDisconnected && tables_.connectionWanted) {
        // Set before connecting, because once StartReceiving has run other threads may already
        // move the state on, and an assignment made afterwards would overwrite theirs.
        tables_.connectionState = kConnConnected;
        if (Connect(ServerHost(), port_) && StartReceiving(kServerPriority)) {
            SendEcho(static_cast<int32_t>(tables_.clientNumber.load()), 0);
            // A new connection logs in at once.
            keepAliveTicks_ = 0;
        } else {
            // Back to disconnected with connectionWanted still true, so the step below is skipped
            // and the next tick tries to connect again.
            tables_.connectionState = kConnDisconnected;
        }
    }
    // In this state the server has not yet confirmed the UDP address. LoginAddr is repeated each
    // tick until ProcessUdpConfirmed sets the registered state; when UDP is blocked no
    // confirmation is awaited and the state moves on here.
    if (tables_.connectionState == kConnConnected && tables_.connectionWanted) {
        KeepAlive();
        if (tables_.udpBlocked) {
            SendUdpBlocked();
            tables_.connectionState = kConnRegistered;
        } else {
            Udp().LoginAddr();
        }
    }
    if (tables_.connectionState == kConnRegistered) {
        // connectionWanted marks a registration whose follow-up work is still to do. Clearing it
        // makes that work run once per connection; later ticks take the other branch and just keep
        // the session alive.
        if (tables_.connectionWanted) {
            tables_.connectionWanted = false;
            // Reads and clears the flag in one atomic step. After a first connection it is false,
            // so the UDP side is told of a reconnection and the room is entered again only after a
            // real loss.
            if (lostConnection_.exchange(false)) {
                Udp().OnReconnected();
                Rooms().EnterRoomAgain();
            }
            if (tables_.loggedIn) {
                {
                    // Friends of the old session are dropped before the new list is asked for, and
                    // the lock is given back before the send.
                    std::lock_guard guard(tables_.lock);
                    tables_.friends.clear();
                }
                SendAskFriendList();
            }
            Transfers().RestartTransfers();
        } else if (Handle() != 0) {
            // The server relies on the keep-alive for as long as the session is open.
            KeepAlive();
        }
    }
}

// Takes the broken connection down and hands the rebuilding to the upkeep thread. It does not
// connect itself, so the UI thread does not wait for a connect.
void CSysInfoSocketClient::OnConnectionLost() {
    lostConnection_ = true;
    // Both the connecting and the connected step of UpkeepTick need this flag, so while it is
    // false no new connection is begun during the teardown.
    tables_.connectionWanted = false;
    SendLeave();
    StopReceiving();
    Transfers().ClearTransferProgress();
    tables_.connectionWanted = true;
    tables_.connectionState = kConnDisconnected;
}

// ---------------------------------------------------------------- receiving

void CSysInfoSocketClient::NotifyConnectionLost() { SendMsg(MainWindow(), WM_CONNECTION_LOST); }

// Reads a whole block, polling while nothing is waiting. False when the loop must return;
// `lost` then says whether the connection is gone (rather than the loop being stopped).
bool CSysInfoSocketClient::ReadBlock(void* buffer, size_t length, bool& lost) {
    lost = false;
    for (;;) {
        // The wait is bounded, so a quiet connection brings control back here regularly and a stop
        // is noticed without any data arriving.
        int r = ReceiveData(buffer, length, kIdleWaitMs);
        if (r == SOCK_OK) return true;
        if (r != SOCK_TIMEOUT) {
            lost = true;
            return false;
        }
        // Stopped on purpose: lost is still false, so ReceivingLoop returns without reporting a
        // lost connection.
        if (!Running()) return false;
    }
}

// Reads strictly in pairs, a fixed-size header and then as many bytes as it announces. The payload
// buffer is reused from message to message.
void CSysInfoSocketClient::ReceivingLoop() {
    std::array<uint8_t, kServerMsgHeaderSize> head{};
    std::vector<uint8_t> payload;
    while (Running()) {
        bool lost = false;
        if (!ReadBlock(head.data(), head.size(), lost)) {
            if (lost) NotifyConnectionLost();
            return;
        }
        // Without a main window there is nobody to serve, and the loop ends before the payload is
        // read.
        if (!MainWindow()) return;
        std::optional<ServerMsgHeader> h = ServerMsgHeader::Unpack(head);
        // A header that does not unpack gives no length, so the start of the next message could
        // not be found.
        if (!h) return;
        // Every payload is read, also of codes we do not know, so the stream keeps its step.
        payload.resize(h->length);
        // A message with length 0 skips the read and goes to its handler with an empty payload.
        if (!payload.empty() && !ReadBlock(payload.data(), payload.size(), lost)) {
            if (lost) NotifyConnectionLost();
            return;
        }
        // The handler gets a view into the reused buffer, which the next message overwrites;
        // whatever must last longer has to be copied before it returns.
        Dispatch(*h, payload);
    }
}

void CSysInfoSocketClient::SendPayload(const WindowHandle& w,
                                       WindowMsg<std::span<const uint8_t>> msg,
                                       std::span<const uint8_t> payload) {
    if (w) SendRecord(w, msg, payload);
}

// Sends whatever notice_ holds at the moment, so a handler must fill it first. The field belongs
// to the receiving thread and needs no lock as long as no other thread calls this.
void CSysInfoSocketClient::SendNotice(const WindowHandle& w, WindowMsg<FriendMessage> msg) {
    if (w) SendRecord(w, msg, notice_);
}

// ---------------------------------------------------------------- dispatch table

std::span<const CSysInfoSocketClient::DispatchRow> CSysInfoSocketClient::DispatchTable() {
    using C = CSysInfoSocketClient;
// Builds pointer and log name from the same token so that they cannot drift apart: ROW(MSG_LOGIN,
// ProcessLoginUser) gives the name "CSysInfoSocketClient::ProcessLoginUser".
#define ROW(code, method) DispatchRow{code, &C::method, "CSysInfoSocketClient::" #method}
    static constexpr DispatchRow kRows[] = {
        ROW(MSG_REGISTER, ProcessRegister),
        ROW(MSG_REGISTER_REFUSED, ProcessRegisterRefused),
        ROW(MSG_LOGIN, ProcessLoginUser),
        ROW(MSG_LOGIN_REFUSED, ProcessLoginUserErr),
        ROW(MSG_UDP_CONFIRMED, ProcessUdpConfirmed),
        ROW(MSG_ADVERTISEMENT, ProcessAdvertisement),
        ROW(MSG_VERSIONS, ProcessVersions),
        ROW(MSG_ROOM_LIST, ProcessCinemaList),
        ROW(MSG_ENTER_ROOM, ProcessCinemaInfo),
        ROW(MSG_ROOM_ENTERED, ProcessEnterCinema),
        ROW(MSG_ROOM_USERS, ProcessCinemaUsers),
        ROW(MSG_LEAVE_ROOM, ProcessLeaveCinema),
        ROW(MSG_TOKEN_LIST, ProcessTokenList),
        ROW(MSG_TOKEN_REFUSED, ProcessRoomNotice),
        ROW(MSG_LEAVE, ProcessUserOffline),
        ROW(MSG_KICK_USER, ProcessRoomNotice),
        ROW(MSG_ROOM_CATALOG, ProcessCinemaCatalog),
        ROW(MSG_USER_DETAILS, ProcessUserDetails),
        ROW(MSG_ROOM_CHAT, ProcessRoomChat),
        ROW(MSG_ROOM_FILM, ProcessRoomFilm),
        ROW(MSG_ASK_ROOM_FILM, ProcessGetVideoTransFile),
        ROW(MSG_FRIEND_CHAT, ProcessFriendChat),
        ROW(MSG_FILE_OFFER, ProcessFileOffer),
        ROW(MSG_SEARCH_FILMS, ProcessFilmSearch),
        ROW(MSG_START_TRANSFER, ProcessStartTransFile),
        ROW(MSG_STOP_TRANSFER, ProcessStopTransFile),
        ROW(MSG_TRANSFER_FORBIDDEN, ProcessTransForbidden),
        ROW(MSG_TRANSFER_PROGRESS, ProcessTransFinishedPer),
        ROW(MSG_TODAY_FILMS, ProcessGuidePage),
        ROW(MSG_TV_STATIONS, ProcessGuidePage),
        ROW(MSG_CHANGE_PASSWORD, ProcessAccountChanged),
        ROW(MSG_CHANGE_PROFILE, ProcessAccountChanged),
        ROW(MSG_FRIEND_LIST, ProcessFriendList),
        ROW(MSG_SEARCH_USERS, ProcessSearchUsers),
        ROW(MSG_FRIEND_ANSWER, ProcessFriendRequest),
        ROW(MSG_USER_PROFILE, ProcessGetUserInfo),
        ROW(MSG_ADMIN_APPROVED, ProcessAdminApproved),
        ROW(MSG_ROOM_USER_COUNTS, GetCinemaUserNumList),
        // Film, camera and voice between friends: all go to the chat window as notices.
        ROW(MSG_FILM_OFFER, ProcessFriendMsg),
        ROW(MSG_FILM_ACCEPTED, ProcessFriendMsg),
        ROW(MSG_FILM_REJECTED, ProcessFriendMsg),
        ROW(MSG_VIDEO_REQUEST, ProcessFriendMsg),
        ROW(MSG_VIDEO_ACCEPTED, ProcessFriendMsg),
        ROW(MSG_VIDEO_REJECTED, ProcessFriendMsg),
        ROW(MSG_AUDIO_REQUEST, ProcessFriendMsg),
        ROW(MSG_AUDIO_ACCEPTED, ProcessFriendMsg),
        ROW(MSG_AUDIO_REJECTED, ProcessFriendMsg),
        ROW(MSG_FILM_STOPPED, ProcessFriendMsg),
        ROW(MSG_FILE_ACCEPTED, ProcessFileAnswer),
        ROW(MSG_FILE_REFUSED, ProcessFileAnswer),
        ROW(MSG_FILE_FINISHED, ProcessFileAnswer),
        ROW(MSG_CONNECT_BACK, ProcessTcpConnectUser),
        ROW(MSG_RELAY_OFFER, ProcessRelayOffer),
        ROW(MSG_RELAY_STATUS, ProcessRelayStatus),
        ROW(MSG_RELAY_GONE, ProcessRelayGone),
        ROW(MSG_RELAY_LIST, ProcessTransmitServerList),
    };
#undef ROW
    // Dispatch searches by halves: a row out of order (or a code twice) must not build.
    static_assert(std::adjacent_find(std::begin(kRows), std::end(kRows),
                                     [](const DispatchRow& a, const DispatchRow& b) {
                                         // The comparison includes equality, so neighbours such as
                                         // 7, 5 and also 5, 5 stop the build; with > alone a
                                         // duplicate would pass and its second row would never be
                                         // reached.
                                         return a.code >= b.code;
                                     }) == std::end(kRows),
                  "the dispatch table is kept in ascending code order, each code once");
    // The rows have static storage, so the returned view stays valid for the whole run.
    return kRows;
}

void CSysInfoSocketClient::Dispatch(const ServerMsgHeader& h, std::span<const uint8_t> payload) {
    auto rows = DispatchTable();
    // Finds the first row whose code is not smaller, which for an unknown code is a neighbour or
    // the end. With rows 10 and 20, code 15 lands on row 20 and code 25 on the end, hence the end
    // and equality tests that follow.
    auto row = std::lower_bound(rows.begin(), rows.end(), h.code,
                                [](const DispatchRow& r, uint16_t code) { return r.code < code; });
    // Unknown codes and ignored rows are skipped; their payload has been read already.
    if (row == rows.end() || row->code != h.code || !row->handler) return;
    // Must stay before the call: many handlers dereference the result of Unpack without testing it
    // and rely on the payload having the length their record needs.
    if (!PayloadAcceptable(h.code, MsgDir::ToClient, payload.size())) return;
    Guarded(row->where, [&] { (this->*(row->handler))(h, payload); });
}

// ---------------------------------------------------------------- handlers

void CSysInfoSocketClient::ProcessRegister(const ServerMsgHeader& h, std::span<const uint8_t>) {
    {
        std::lock_guard guard(tables_.lock);
        // The new id is stored before the wait ends, so whoever waited for the registration can
        // read it from the profile straight away.
        tables_.ownProfile.userId = static_cast<int16_t>(h.arg1);
    }
    tables_.reply.Finish(MSG_REGISTER, true);
}

void CSysInfoSocketClient::ProcessRegisterRefused(const ServerMsgHeader&,
                                                  std::span<const uint8_t>) {
    tables_.reply.Finish(MSG_REGISTER, false);
}

void CSysInfoSocketClient::ProcessLoginUser(const ServerMsgHeader&,
                                            std::span<const uint8_t> payload) {
    UserInfo got = *UserInfo::Unpack(payload);
    {
        std::lock_guard guard(tables_.lock);
        // The server's profile replaces the whole record, so the typed password is saved and put
        // back. SendLogin reads it from there for each keep-alive, whatever the received record
        // holds in that field.
        std::string typed = tables_.ownProfile.password;
        tables_.ownProfile = got;
        tables_.ownProfile.password = typed;
    }
    // Logged in before the wait ends: the login window looks at the flag right after.
    tables_.loggedIn = true;
    tables_.reply.Finish(MSG_LOGIN, true);
}

// A refusal also ends the wait with true, because an answer did arrive. The waiting side tells the
// two apart by loggedIn, and the reason is in loginError before the wait ends.
void CSysInfoSocketClient::ProcessLoginUserErr(const ServerMsgHeader& h,
                                               std::span<const uint8_t>) {
    tables_.loggedIn = false;
    {
        std::lock_guard guard(tables_.lock);
        tables_.loginError = h.text;
    }
    tables_.reply.Finish(MSG_LOGIN, true);
}

void CSysInfoSocketClient::ProcessUdpConfirmed(const ServerMsgHeader&, std::span<const uint8_t>) {
    // Lets the upkeep thread leave its connected step: at its next tick it stops repeating
    // LoginAddr and does the registration work.
    tables_.connectionState = kConnRegistered;
    tables_.reply.Finish(MSG_UDP_CONFIRMED, true);
}

void CSysInfoSocketClient::ProcessAdvertisement(const ServerMsgHeader& h,
                                                std::span<const uint8_t> payload) {
    advertisement_.address = ReadTextField(payload);
    advertisement_.width = h.arg1;
    advertisement_.height = h.arg2;
    if (WindowHandle w = MainWindow()) SendRecord(w, WM_ADVERTISEMENT, advertisement_);
}

void CSysInfoSocketClient::ProcessVersions(const ServerMsgHeader& h,
                                           std::span<const uint8_t> payload) {
    Main().ProcessVersions(h.text, ReadTextField(payload));
}

void CSysInfoSocketClient::ProcessCinemaList(const ServerMsgHeader&,
                                             std::span<const uint8_t> payload) {
    SendPayload(MainWindow(), WM_ROOM_LIST, payload);
    tables_.reply.Finish(MSG_ROOM_LIST, true);
}

void CSysInfoSocketClient::ProcessCinemaInfo(const ServerMsgHeader& h,
                                             std::span<const uint8_t> payload) {
    // notice_ is reused, so it is emptied first; otherwise fields set for an earlier notice would
    // go out with this one.
    notice_ = FriendMessage{};
    if (payload.empty()) {
        // Refused: the reason goes to the room window, which shows it and closes.
        tables_.reply.Finish(MSG_ENTER_ROOM, false);
        notice_.text = h.text;
        SendNotice(Rooms().VisibleRoomWindow().window, WM_CHAT_NOTICE);
        return;
    }
    RoomAcceptance acc = *RoomAcceptance::Unpack(payload);
    std::string name;
    // Used when the accepted room is not in the table; the name then stays empty, and the notice
    // goes to the window of this kind.
    int kind = kRoomNarrowBand;
    {
        // The lock covers just the table entry. Name and kind are copied out, so the window is
        // called without it and cannot block on a lock held here.
        std::lock_guard guard(tables_.lock);
        auto it = tables_.rooms.find(acc.roomId);
        if (it != tables_.rooms.end()) {
            it->second.topic = acc.topic;
            it->second.hours = acc.hours;
            name = it->second.name;
            kind = it->second.kind;
        }
    }
    // The notice carries the whole topic: the record handed over is not cut to the wire field.
    notice_.text =
        Gbk::FromUtf8("欢迎进入") + name + "<br>" + Gbk::FromUtf8("主题：") + acc.topic + "\n";
    SendNotice(Rooms().RoomWindowOfKind(kind), WM_ROOM_NOTICE);
    tables_.reply.Finish(MSG_ENTER_ROOM, true);
}

void CSysInfoSocketClient::ProcessEnterCinema(const ServerMsgHeader&,
                                              std::span<const uint8_t> payload) {
    OnlineUser u = *OnlineUser::Unpack(payload);
    // The client's own entry is kept out of the online users, but the room window is still told
    // about it below.
    if (u.clientNumber != tables_.clientNumber) {
        std::lock_guard guard(tables_.lock);
        tables_.onlineUsers[u.clientNumber] = u;
    }
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    if (room.window) SendRecord(room.window, WM_USER_ENTERED, u);
}

void CSysInfoSocketClient::ProcessCinemaUsers(const ServerMsgHeader&,
                                              std::span<const uint8_t> payload) {
    auto list = UserTriple::Unpack(payload);
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    // The list is shown only if the visible room is still the one it belongs to; the user may have
    // changed rooms since asking. The wait ends in either case, or it would run into its timeout.
    if (room.window && room.roomId == list->roomId)
        SendPayload(room.window, WM_ROOM_USERS, payload);
    tables_.reply.Finish(MSG_ROOM_USERS, true);
}

void CSysInfoSocketClient::ProcessLeaveCinema(const ServerMsgHeader& h, std::span<const uint8_t>) {
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    if (room.window) SendMsg(room.window, WM_USER_LEFT, static_cast<WParam>(h.arg1), h.arg2);
}

void CSysInfoSocketClient::ProcessTokenList(const ServerMsgHeader& h,
                                            std::span<const uint8_t> payload) {
    // During shutdown the list is dropped before the room host is asked for anything.
    if (ExitRequested()) return;
    auto list = TokenList::Unpack(payload);
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    if (!room.window || room.roomId != list->roomId) return;
    // The room host takes the list first, because the message posted next carries no data and just
    // tells the window that the list has changed.
    Rooms().ProcessTokenList(*list, h.arg1);
    PostMsg(room.window, WM_TOKEN_LIST);
}

void CSysInfoSocketClient::ProcessRoomNotice(const ServerMsgHeader& h, std::span<const uint8_t>) {
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    // The second argument holds the room id. A notice for a room other than the visible one is
    // dropped.
    if (!room.window || room.roomId != h.arg2) return;
    notice_ = FriendMessage{};
    notice_.code = h.code;
    notice_.value1 = h.arg1;
    notice_.text = h.text;
    SendNotice(room.window, WM_ROOM_NOTICE);
}

void CSysInfoSocketClient::ProcessUserOffline(const ServerMsgHeader& h, std::span<const uint8_t>) {
    {
        std::lock_guard guard(tables_.lock);
        // The friend entry gives the client number, which is the key of the online users, so it is
        // used before it is set to 0. For friend 7 with client number 42, entry 42 is erased and
        // the friend then shows number 0.
        auto f = tables_.friends.find(h.arg1);
        if (f != tables_.friends.end()) {
            tables_.onlineUsers.erase(f->second.clientNumber);
            f->second.clientNumber = 0;
        }
        // Also removes entries with this user id under other client numbers, and covers users who
        // are not friends. The test for an id above 0 keeps a message with id 0 from erasing all
        // the entries whose user id is 0.
        std::erase_if(tables_.onlineUsers,
                      [&](const auto& e) { return e.second.userId == h.arg1 && h.arg1 > 0; });
    }
    PostMsg(MainWindow(), WM_FRIEND_OFFLINE);
}

void CSysInfoSocketClient::ProcessCinemaCatalog(const ServerMsgHeader&,
                                                std::span<const uint8_t> payload) {
    tables_.LoadCatalog(payload);
    if (WindowHandle w = MainWindow()) SendMsg(w, WM_CATALOG_LOADED);
    tables_.reply.Finish(MSG_ROOM_CATALOG, true);
}

void CSysInfoSocketClient::ProcessUserDetails(const ServerMsgHeader&,
                                              std::span<const uint8_t> payload) {
    OnlineUser u = *OnlineUser::Unpack(payload);
    std::lock_guard guard(tables_.lock);
    tables_.onlineUsers[u.clientNumber] = u;
}

void CSysInfoSocketClient::ProcessRoomChat(const ServerMsgHeader&,
                                           std::span<const uint8_t> payload) {
    FriendMessage m = *FriendMessage::Unpack(payload);
    // Overwrites whatever code the payload carried, since the room window receives chat and other
    // notices through the same message and finds the kind in this field.
    m.code = MSG_ROOM_CHAT;
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    if (room.window) SendRecord(room.window, WM_ROOM_NOTICE, m);
}

void CSysInfoSocketClient::ProcessRoomFilm(const ServerMsgHeader&,
                                           std::span<const uint8_t> payload) {
    FriendOffer film = *FriendOffer::Unpack(payload);
    RoomWindowRef room = Rooms().VisibleRoomWindow();
    if (room.window) SendRecord(room.window, WM_ROOM_FILM, film);
}

void CSysInfoSocketClient::ProcessGetVideoTransFile(const ServerMsgHeader& h,
                                                    std::span<const uint8_t>) {
    Rooms().ProcessGetVideoTransFile(h.sender);
}

void CSysInfoSocketClient::ProcessFriendChat(const ServerMsgHeader&,
                                             std::span<const uint8_t> payload) {
    FriendMessage m = *FriendMessage::Unpack(payload);
    std::lock_guard guard(tables_.lock);
    // Chats are queued by the number in value1, in order of arrival; the first one creates the
    // queue. No window is told here, so the queue has to be looked at from elsewhere.
    tables_.pendingChats[m.value1].push_back(m);
}

void CSysInfoSocketClient::ProcessFileOffer(const ServerMsgHeader& h,
                                            std::span<const uint8_t> payload) {
    FriendOffer offer = *FriendOffer::Unpack(payload);
    // The friend host decides first: if it does not keep the offer, no notice is sent, so the chat
    // window does not show an offer that is not held.
    if (!Friends().KeepFileOffer(h.arg1, offer)) return;
    notice_ = FriendMessage{};
    notice_.code = MSG_FILE_OFFER;
    notice_.value1 = h.arg1;
    notice_.value2 = static_cast<int32_t>(offer.fileId);
    notice_.text = offer.fileName;
    SendNotice(Friends().ChatWindow(h.arg1), WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessFilmSearch(const ServerMsgHeader&,
                                             std::span<const uint8_t> payload) {
    SendPayload(MainWindow(), WM_FILM_SEARCH_RESULT, payload);
}

void CSysInfoSocketClient::ProcessStartTransFile(const ServerMsgHeader&,
                                                 std::span<const uint8_t> payload) {
    Transfers().ProcessStartTransFile(payload);
}

void CSysInfoSocketClient::ProcessStopTransFile(const ServerMsgHeader&,
                                                std::span<const uint8_t> payload) {
    Transfers().ProcessStopTransFile(payload);
}

void CSysInfoSocketClient::ProcessTransForbidden(const ServerMsgHeader& h,
                                                 std::span<const uint8_t>) {
    // The cast through uint32_t keeps a negative argument from being sign-extended where WParam is
    // wider: -1 arrives as 4294967295. ProcessAdminApproved does the same with its second
    // argument.
    if (WindowHandle w = MainWindow())
        SendMsg(w, WM_TRANSFER_FORBIDDEN, static_cast<WParam>(static_cast<uint32_t>(h.arg1)));
}

void CSysInfoSocketClient::ProcessTransFinishedPer(const ServerMsgHeader& h,
                                                   std::span<const uint8_t>) {
    Transfers().ProcessTransFinishedPer(static_cast<uint32_t>(h.arg1), h.sender,
                                        static_cast<uint32_t>(h.arg2));
}

// Shared by two table rows: the code selects both the guide page and the window message. Any
// further code routed here would be sent as WM_TV_STATIONS unless the choice is extended.
void CSysInfoSocketClient::ProcessGuidePage(const ServerMsgHeader& h,
                                            std::span<const uint8_t> payload) {
    SendPayload(Guide().GuidePage(h.code),
                h.code == MSG_TODAY_FILMS ? WM_TODAY_FILMS : WM_TV_STATIONS, payload);
}

void CSysInfoSocketClient::ProcessAccountChanged(const ServerMsgHeader& h,
                                                 std::span<const uint8_t>) {
    WindowHandle w;
    {
        // The handle is copied under the lock and used after its release, so SetAccountWindow does
        // not have to wait for the post.
        std::lock_guard guard(accountLock_);
        w = accountWindow_;
    }
    if (w) PostMsg(w, h.code == MSG_CHANGE_PASSWORD ? WM_PASSWORD_CHANGED : WM_PROFILE_CHANGED);
}

void CSysInfoSocketClient::ProcessFriendList(const ServerMsgHeader&,
                                             std::span<const uint8_t> payload) {
    SendPayload(MainWindow(), WM_FRIEND_LIST, payload);
    tables_.reply.Finish(MSG_FRIEND_LIST, true);
}

void CSysInfoSocketClient::ProcessSearchUsers(const ServerMsgHeader&,
                                              std::span<const uint8_t> payload) {
    std::lock_guard guard(tables_.lock);
    // Copies exactly the size of the result table, so the payload must be at least that long, and
    // bytes beyond it are ignored. The lock keeps a reader from seeing half of the old results and
    // half of the new.
    std::copy_n(payload.begin(), tables_.searchResults.size(), tables_.searchResults.begin());
}

void CSysInfoSocketClient::ProcessFriendRequest(const ServerMsgHeader& h,
                                                std::span<const uint8_t>) {
    {
        // Requester and reason are written together under the lock before the window is told,
        // because the message carries neither. There is one slot, so a later request replaces the
        // earlier one.
        std::lock_guard guard(tables_.lock);
        tables_.friendRequester = h.arg1;
        tables_.friendRequestReason = h.text;
    }
    if (WindowHandle w = MainWindow()) SendMsg(w, WM_FRIEND_REQUEST);
}

void CSysInfoSocketClient::ProcessGetUserInfo(const ServerMsgHeader&,
                                              std::span<const uint8_t> payload) {
    UserInfo u = *UserInfo::Unpack(payload);
    if (WindowHandle w = MainWindow()) SendRecord(w, WM_USER_PROFILE, u);
}

void CSysInfoSocketClient::ProcessAdminApproved(const ServerMsgHeader& h,
                                                std::span<const uint8_t>) {
    if (WindowHandle w = MainWindow())
        SendMsg(w, WM_ADMIN_APPROVED, static_cast<WParam>(static_cast<uint32_t>(h.arg2)));
}

void CSysInfoSocketClient::GetCinemaUserNumList(const ServerMsgHeader&,
                                                std::span<const uint8_t> payload) {
    Main().GetCinemaUserNumList(payload);
}

void CSysInfoSocketClient::ProcessFriendMsg(const ServerMsgHeader& h, std::span<const uint8_t>) {
    WindowHandle w = Friends().ChatWindow(h.arg1);
    // With no chat window for this friend the message is dropped and not queued, unlike a friend
    // chat.
    if (!w) return;
    notice_ = FriendMessage{};
    notice_.code = h.code;
    notice_.value1 = h.arg1;
    // An offer brings its number as decimal text in the header: "123" becomes 123, and text that
    // does not begin with a number gives 0. For the other codes value2 keeps its default.
    if (h.code == MSG_FILM_OFFER) notice_.value2 = std::atoi(h.text.c_str());
    SendNotice(w, WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessFileAnswer(const ServerMsgHeader& h,
                                             std::span<const uint8_t> payload) {
    FriendOffer offer = *FriendOffer::Unpack(payload);
    notice_ = FriendMessage{};
    // The friend host is handed the emptied notice to fill and decides whether the answer is
    // shown; when it returns false nothing is sent.
    if (Friends().FileAnswerNotice(h.code, h.arg1, offer, notice_))
        SendNotice(Friends().ChatWindow(h.arg1), WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessTcpConnectUser(const ServerMsgHeader& h,
                                                 std::span<const uint8_t> payload) {
    Transfers().ProcessTcpConnectUser(h.sender, payload);
}

void CSysInfoSocketClient::ProcessRelayOffer(const ServerMsgHeader& h, std::span<const uint8_t>) {
    // A first argument of 0 leaves the UDP side unchanged; any other value starts the relay role.
    if (h.arg1 != 0) Udp().StartRelayRole();
}

void CSysInfoSocketClient::ProcessRelayStatus(const ServerMsgHeader& h, std::span<const uint8_t>) {
    Udp().AddTransmitServer(h.text);
}

void CSysInfoSocketClient::ProcessRelayGone(const ServerMsgHeader& h, std::span<const uint8_t>) {
    // Passes the same header field that ProcessRelayStatus used for adding, so the text is what
    // ties a removal to its entry.
    Udp().RemoveTransmitServer(h.text);
}

void CSysInfoSocketClient::ProcessTransmitServerList(const ServerMsgHeader&,
                                                     std::span<const uint8_t> payload) {
    Udp().ProcessTransmitServerList(payload);
}
