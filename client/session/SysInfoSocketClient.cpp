#include "client/session/SysInfoSocketClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/session/IServerRequests.h"
#include "common/ErrorLog.h"

namespace {

constexpr int kReceivePollMs = 15;
constexpr int kServerPriority = 2;
// The upkeep thread sleeps in slices so that the exit flag ends it within the bounded wait.
constexpr int kSleepSliceMs = 20;

WParam Addr(const void* p) { return reinterpret_cast<WParam>(p); }

bool Needs(uint16_t code, std::span<const uint8_t> payload) {
    return PayloadAcceptable(code, MsgDir::ToClient, payload.size());
}

}  // namespace

CSysInfoSocketClient::CSysInfoSocketClient(SessionTables& tables, ISessionSink* owner)
    : tables_(tables), owner_(owner) {}

CSysInfoSocketClient::~CSysInfoSocketClient() {
    // The upkeep thread uses this object: it must have ended before we go, even when a
    // connect in progress makes it miss its bound.
    if (!StopConnectServerThrd()) {
        ErrorLog::Write("CSysInfoSocketClient::~CSysInfoSocketClient:upkeep thread late");
        upkeep_.join();
    }
    // The loop uses our members: end it before they go.
    EndReceiving();
}

void CSysInfoSocketClient::SetServer(const std::string& host, uint16_t port) {
    std::lock_guard guard(serverLock_);
    host_ = host;
    port_ = port;
}

std::string CSysInfoSocketClient::ServerHost() const {
    std::lock_guard guard(serverLock_);
    return host_;
}

void CSysInfoSocketClient::SetAccountWindow(const WindowHandle& window) {
    std::lock_guard guard(accountLock_);
    accountWindow_ = window;
}

WindowHandle CSysInfoSocketClient::MainWindow() {
    return owner_ ? owner_->MainWindow() : WindowHandle{};
}

// ---------------------------------------------------------------- sending

int CSysInfoSocketClient::SendServerMsg(const ServerMsgHeader& header,
                                        std::span<const uint8_t> payload) {
    std::vector<uint8_t> msg = BuildServerMsg(header, payload);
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
        std::lock_guard guard(tables_.lock);
        profile = tables_.ownProfile;
    }
    profile.userId = 0;
    auto bytes = profile.Packed();
    return Send(MSG_REGISTER, static_cast<int32_t>(tables_.clientNumber.load()), 0, {}, 0, 0,
                bytes);
}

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
    return Send(MSG_VERSIONS, 0, 0, {}, tables_.clientNumber.load());
}

int CSysInfoSocketClient::SendUdpBlocked() {
    return Send(MSG_UDP_BLOCKED, static_cast<int32_t>(tables_.clientNumber.load()));
}

int CSysInfoSocketClient::SendLeave() {
    return Send(MSG_LEAVE, static_cast<int32_t>(tables_.clientNumber.load()));
}

int CSysInfoSocketClient::SendAskFriendList() { return Send(MSG_FRIEND_LIST, tables_.OwnUserId()); }

bool CSysInfoSocketClient::SendRequestFor(int code) {
    switch (code) {
        case MSG_REGISTER:
            SendRegister();
            return true;
        case MSG_LOGIN:
            SendLogin();
            return true;
        case MSG_UDP_CONFIRMED:
            if (owner_) owner_->LoginAddr();
            return true;
        case MSG_ROOM_LIST:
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
    if (upkeep_.joinable()) return;
    upkeepStop_ = false;
    upkeepExit_.Reset();
    upkeep_ = std::thread([this] { ConnectServerThrd(); });
}

bool CSysInfoSocketClient::StopConnectServerThrd(int waitMs) {
    if (!upkeep_.joinable()) return true;
    upkeepStop_ = true;
    if (!upkeepExit_.Wait(waitMs)) return false;
    upkeep_.join();
    return true;
}

void CSysInfoSocketClient::ConnectServerThrd() {
    for (;;) {
        if (ExitRequested() || upkeepStop_) break;
        Guarded("CSysInfoSocketClient::ConnectServerThrd", [&] { UpkeepTick(); });
        for (int slept = 0; slept < tickMs_ && !ExitRequested() && !upkeepStop_;
             slept += kSleepSliceMs)
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<int>(kSleepSliceMs, tickMs_ - slept)));
    }
    upkeepExit_.Set();
}

void CSysInfoSocketClient::KeepAlive() {
    if (!tables_.loggedIn) return;
    if (keepAliveTicks_ % kKeepAliveSeconds == 0) {
        SendLogin();
        keepAliveTicks_ = 0;
    }
    ++keepAliveTicks_;
}

void CSysInfoSocketClient::UpkeepTick() {
    if (tables_.connectionState == kConnDisconnected && tables_.connectionWanted) {
        tables_.connectionState = kConnConnected;
        if (Connect(ServerHost(), port_) && StartReceiving(kServerPriority)) {
            SendEcho(static_cast<int32_t>(tables_.clientNumber.load()), 0);
            // A new connection logs in at once.
            keepAliveTicks_ = 0;
        } else {
            tables_.connectionState = kConnDisconnected;
        }
    }
    if (tables_.connectionState == kConnConnected && tables_.connectionWanted) {
        KeepAlive();
        if (tables_.udpBlocked) {
            SendUdpBlocked();
            tables_.connectionState = kConnRegistered;
        } else if (owner_) {
            owner_->LoginAddr();
        }
    }
    if (tables_.connectionState == kConnRegistered) {
        if (tables_.connectionWanted) {
            tables_.connectionWanted = false;
            if (tables_.loggedIn) {
                {
                    std::lock_guard guard(tables_.lock);
                    tables_.friends.clear();
                }
                SendAskFriendList();
            }
            if (owner_) owner_->RestartTransfers();
        } else if (Handle() != 0) {
            // The server relies on the keep-alive for as long as the session is open.
            KeepAlive();
        }
    }
}

void CSysInfoSocketClient::OnConnectionLost() {
    tables_.connectionWanted = false;
    SendLeave();
    StopReceiving();
    if (owner_) owner_->ClearTransferProgress();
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
        int r = ReceiveData(buffer, length);
        if (r == SOCK_OK) return true;
        if (r != SOCK_TIMEOUT) {
            lost = true;
            return false;
        }
        if (!Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kReceivePollMs));
    }
}

void CSysInfoSocketClient::ReceivingLoop() {
    std::array<uint8_t, kServerMsgHeaderSize> head{};
    std::vector<uint8_t> payload;
    while (Running()) {
        bool lost = false;
        if (!ReadBlock(head.data(), head.size(), lost)) {
            if (lost) NotifyConnectionLost();
            return;
        }
        if (!MainWindow()) return;
        std::optional<ServerMsgHeader> h = ServerMsgHeader::Unpack(head);
        if (!h) return;
        // Every payload is read, also of codes we do not know, so the stream keeps its step.
        payload.resize(h->length);
        if (!payload.empty() && !ReadBlock(payload.data(), payload.size(), lost)) {
            if (lost) NotifyConnectionLost();
            return;
        }
        Guarded("CSysInfoSocketClient::ReceivingLoop", [&] { Dispatch(*h, payload); });
    }
}

void CSysInfoSocketClient::SendPayload(const WindowHandle& w, unsigned msg,
                                       std::span<const uint8_t> payload) {
    if (w) SendMsg(w, msg, Addr(payload.data()), static_cast<LParam>(payload.size()));
}

void CSysInfoSocketClient::SendNotice(const WindowHandle& w, unsigned msg) {
    if (w) SendMsg(w, msg, Addr(&notice_));
}

void CSysInfoSocketClient::Dispatch(const ServerMsgHeader& h, std::span<const uint8_t> payload) {
    const uint16_t code = h.code;
    auto guarded = [](const char* where, auto&& body) { Guarded(where, body); };
    switch (code) {
        case MSG_REGISTER:
            ProcessRegister(h);
            return;
        case MSG_REGISTER_REFUSED:
            tables_.reply.Finish(MSG_REGISTER, false);
            return;
        case MSG_LOGIN:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessLoginUser",
                        [&] { ProcessLoginUser(payload); });
            return;
        case MSG_LOGIN_REFUSED:
            guarded("CSysInfoSocketClient::ProcessLoginUserErr", [&] { ProcessLoginUserErr(h); });
            return;
        case MSG_UDP_CONFIRMED:
            tables_.connectionState = kConnRegistered;
            tables_.reply.Finish(MSG_UDP_CONFIRMED, true);
            return;
        case MSG_ADVERTISEMENT:
            ProcessAdvertisement(h, payload);
            return;
        case MSG_VERSIONS:
            if (owner_) owner_->ProcessVersions(h.text, ReadTextField(payload));
            return;
        case MSG_ROOM_LIST:
            if (!Needs(code, payload)) return;
            SendPayload(MainWindow(), WM_ROOM_LIST, payload);
            tables_.reply.Finish(MSG_ROOM_LIST, true);
            return;
        case MSG_ENTER_ROOM:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessCinemaInfo",
                        [&] { ProcessCinemaInfo(h, payload); });
            return;
        case MSG_ROOM_ENTERED:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessEnterCinema",
                        [&] { ProcessEnterCinema(payload); });
            return;
        case MSG_ROOM_USERS:
            if (Needs(code, payload)) ProcessCinemaUsers(payload);
            return;
        case MSG_LEAVE_ROOM: {
            RoomWindowRef room = owner_ ? owner_->VisibleRoomWindow() : RoomWindowRef{};
            if (room.window)
                SendMsg(room.window, WM_USER_LEFT, static_cast<WParam>(h.arg1), h.arg2);
            return;
        }
        case MSG_TOKEN_LIST:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessTokenList",
                        [&] { ProcessTokenList(h, payload); });
            return;
        case MSG_TOKEN_REFUSED:
        case MSG_KICK_USER:
            ProcessRoomNotice(h);
            return;
        case MSG_LEAVE:
            guarded("CSysInfoSocketClient::ProcessUserOffline", [&] { ProcessUserOffline(h); });
            return;
        case MSG_ROOM_CATALOG:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessCinemaCatalog",
                        [&] { ProcessCinemaCatalog(payload); });
            return;
        case MSG_USER_DETAILS:
            if (Needs(code, payload)) ProcessUserDetails(payload);
            return;
        case MSG_ROOM_CHAT:
            if (Needs(code, payload)) ProcessRoomChat(payload);
            return;
        case MSG_ROOM_FILM:
            if (Needs(code, payload)) ProcessRoomFilm(payload);
            return;
        case MSG_ASK_ROOM_FILM:
            if (owner_)
                guarded("CSysInfoSocketClient::ProcessGetVideoTransFile",
                        [&] { owner_->ProcessGetVideoTransFile(h.sender); });
            return;
        case MSG_FRIEND_CHAT:
            if (Needs(code, payload)) ProcessFriendChat(payload);
            return;
        case MSG_FILE_OFFER:
            if (Needs(code, payload)) ProcessFileOffer(h, payload);
            return;
        case MSG_SEARCH_FILMS:
            SendPayload(MainWindow(), WM_FILM_SEARCH_RESULT, payload);
            return;
        case MSG_START_TRANSFER:
            if (Needs(code, payload) && owner_)
                guarded("CSysInfoSocketClient::ProcessStartTransFile",
                        [&] { owner_->ProcessStartTransFile(payload); });
            return;
        case MSG_STOP_TRANSFER:
            if (Needs(code, payload) && owner_)
                guarded("CSysInfoSocketClient::ProcessStopTransFile",
                        [&] { owner_->ProcessStopTransFile(payload); });
            return;
        case MSG_TRANSFER_FORBIDDEN:
            if (WindowHandle w = MainWindow())
                SendMsg(w, WM_TRANSFER_FORBIDDEN,
                        static_cast<WParam>(static_cast<uint32_t>(h.arg1)));
            return;
        case MSG_TRANSFER_PROGRESS:
            if (owner_)
                guarded("CSysInfoSocketClient::ProcessTransFinishedPer", [&] {
                    owner_->ProcessTransFinishedPer(static_cast<uint32_t>(h.arg1), h.sender,
                                                    static_cast<uint32_t>(h.arg2));
                });
            return;
        case MSG_TODAY_FILMS:
        case MSG_TV_STATIONS:
            if (owner_)
                SendPayload(owner_->GuidePage(code),
                            code == MSG_TODAY_FILMS ? WM_TODAY_FILMS : WM_TV_STATIONS, payload);
            return;
        case MSG_CHANGE_PASSWORD:
        case MSG_CHANGE_PROFILE: {
            WindowHandle w;
            {
                std::lock_guard guard(accountLock_);
                w = accountWindow_;
            }
            if (w)
                PostMsg(w, code == MSG_CHANGE_PASSWORD ? WM_PASSWORD_CHANGED : WM_PROFILE_CHANGED);
            return;
        }
        case MSG_FRIEND_LIST:
            if (!Needs(code, payload)) return;
            SendPayload(MainWindow(), WM_FRIEND_LIST, payload);
            tables_.reply.Finish(MSG_FRIEND_LIST, true);
            return;
        case MSG_SEARCH_USERS:
            if (Needs(code, payload)) ProcessSearchUsers(payload);
            return;
        case MSG_FRIEND_ANSWER:
            ProcessFriendRequest(h);
            return;
        case MSG_USER_PROFILE:
            if (Needs(code, payload)) {
                UserInfo u = *UserInfo::Unpack(payload);
                if (WindowHandle w = MainWindow()) SendMsg(w, WM_USER_PROFILE, Addr(&u));
            }
            return;
        case MSG_ADMIN_APPROVED:
            if (WindowHandle w = MainWindow())
                SendMsg(w, WM_ADMIN_APPROVED, static_cast<WParam>(static_cast<uint32_t>(h.arg2)));
            return;
        case MSG_ROOM_USER_COUNTS:
            if (Needs(code, payload) && owner_)
                guarded("CSysInfoSocketClient::GetCinemaUserNumList",
                        [&] { owner_->GetCinemaUserNumList(payload); });
            return;
        case MSG_FILM_OFFER:
            guarded("CSysInfoSocketClient::ProcessFriendMsg", [&] { ProcessFriendMsg(h); });
            return;
        case MSG_FILE_ACCEPTED:
        case MSG_FILE_REFUSED:
        case MSG_FILE_FINISHED:
            if (Needs(code, payload)) ProcessFileAnswer(h, payload);
            return;
        case MSG_CONNECT_BACK:
            if (Needs(code, payload) && owner_)
                guarded("CSysInfoSocketClient::ProcessTcpConnectUser",
                        [&] { owner_->ProcessTcpConnectUser(h.sender, payload); });
            return;
        case MSG_RELAY_OFFER:
            if (h.arg1 != 0 && owner_) owner_->StartRelayRole();
            return;
        case MSG_RELAY_STATUS:
            tables_.AddRelay(h.text);
            return;
        case MSG_RELAY_GONE:
            // The confirmed list lives with the UDP side; without an owner only the candidates.
            if (!owner_ || !owner_->RemoveTransmitServer(h.text)) tables_.RemoveRelay(h.text);
            return;
        case MSG_RELAY_LIST:
            if (Needs(code, payload))
                guarded("CSysInfoSocketClient::ProcessTransmitServerList",
                        [&] { ProcessTransmitServerList(payload); });
            return;
    }
    // 1203 to 1213: answers and requests of film, video and voice (1205 and 1206 included).
    if (code >= MSG_FILM_ACCEPTED && code <= MSG_FILM_STOPPED)
        guarded("CSysInfoSocketClient::ProcessFriendMsg", [&] { ProcessFriendMsg(h); });
    // Any other code is skipped; its payload has been read already.
}

// ---------------------------------------------------------------- handlers

void CSysInfoSocketClient::ProcessRegister(const ServerMsgHeader& h) {
    {
        std::lock_guard guard(tables_.lock);
        tables_.ownProfile.userId = static_cast<int16_t>(h.arg1);
    }
    tables_.reply.Finish(MSG_REGISTER, true);
}

void CSysInfoSocketClient::ProcessLoginUser(std::span<const uint8_t> payload) {
    UserInfo got = *UserInfo::Unpack(payload);
    {
        std::lock_guard guard(tables_.lock);
        std::string typed = tables_.ownProfile.password;
        tables_.ownProfile = got;
        tables_.ownProfile.password = typed;
    }
    // Logged in before the wait ends: the login window looks at the flag right after.
    tables_.loggedIn = true;
    tables_.reply.Finish(MSG_LOGIN, true);
}

void CSysInfoSocketClient::ProcessLoginUserErr(const ServerMsgHeader& h) {
    tables_.loggedIn = false;
    {
        std::lock_guard guard(tables_.lock);
        tables_.loginError = h.text;
    }
    tables_.reply.Finish(MSG_LOGIN, true);
}

void CSysInfoSocketClient::ProcessAdvertisement(const ServerMsgHeader& h,
                                                std::span<const uint8_t> payload) {
    advertisement_.address = ReadTextField(payload);
    advertisement_.width = h.arg1;
    advertisement_.height = h.arg2;
    if (WindowHandle w = MainWindow()) SendMsg(w, WM_ADVERTISEMENT, Addr(&advertisement_));
}

void CSysInfoSocketClient::ProcessCinemaInfo(const ServerMsgHeader& h,
                                             std::span<const uint8_t> payload) {
    notice_ = FriendMessage{};
    if (payload.empty()) {
        // Refused: the reason goes to the room window, which shows it and closes.
        tables_.reply.Finish(MSG_ENTER_ROOM, false);
        notice_.text = h.text;
        if (owner_) SendNotice(owner_->VisibleRoomWindow().window, WM_CHAT_NOTICE);
        return;
    }
    RoomAcceptance acc = *RoomAcceptance::Unpack(payload);
    std::string name;
    int kind = kRoomNarrowBand;
    {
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
    if (owner_) SendNotice(owner_->RoomWindowOfKind(kind), WM_ROOM_NOTICE);
    tables_.reply.Finish(MSG_ENTER_ROOM, true);
}

void CSysInfoSocketClient::ProcessEnterCinema(std::span<const uint8_t> payload) {
    OnlineUser u = *OnlineUser::Unpack(payload);
    if (u.clientNumber != tables_.clientNumber) {
        std::lock_guard guard(tables_.lock);
        tables_.onlineUsers[u.clientNumber] = u;
    }
    if (!owner_) return;
    RoomWindowRef room = owner_->VisibleRoomWindow();
    if (room.window) SendMsg(room.window, WM_USER_ENTERED, Addr(&u));
}

void CSysInfoSocketClient::ProcessCinemaUsers(std::span<const uint8_t> payload) {
    auto list = UserTriple::Unpack(payload);
    RoomWindowRef room = owner_ ? owner_->VisibleRoomWindow() : RoomWindowRef{};
    if (room.window && room.roomId == list->roomId)
        SendPayload(room.window, WM_ROOM_USERS, payload);
    tables_.reply.Finish(MSG_ROOM_USERS, true);
}

void CSysInfoSocketClient::ProcessTokenList(const ServerMsgHeader& h,
                                            std::span<const uint8_t> payload) {
    if (ExitRequested() || !owner_) return;
    auto list = TokenList::Unpack(payload);
    RoomWindowRef room = owner_->VisibleRoomWindow();
    if (!room.window || room.roomId != list->roomId) return;
    owner_->ProcessTokenList(*list, h.arg1);
    PostMsg(room.window, WM_TOKEN_LIST);
}

void CSysInfoSocketClient::ProcessRoomNotice(const ServerMsgHeader& h) {
    if (!owner_) return;
    RoomWindowRef room = owner_->VisibleRoomWindow();
    if (!room.window || room.roomId != h.arg2) return;
    notice_ = FriendMessage{};
    notice_.code = h.code;
    notice_.value1 = h.arg1;
    notice_.text = h.text;
    SendNotice(room.window, WM_ROOM_NOTICE);
}

void CSysInfoSocketClient::ProcessUserOffline(const ServerMsgHeader& h) {
    {
        std::lock_guard guard(tables_.lock);
        auto f = tables_.friends.find(h.arg1);
        if (f != tables_.friends.end()) {
            tables_.onlineUsers.erase(f->second.clientNumber);
            f->second.clientNumber = 0;
        }
        std::erase_if(tables_.onlineUsers,
                      [&](const auto& e) { return e.second.userId == h.arg1 && h.arg1 > 0; });
    }
    PostMsg(MainWindow(), WM_FRIEND_OFFLINE);
}

void CSysInfoSocketClient::ProcessCinemaCatalog(std::span<const uint8_t> payload) {
    tables_.LoadCatalog(payload);
    if (WindowHandle w = MainWindow()) SendMsg(w, WM_CATALOG_LOADED);
    tables_.reply.Finish(MSG_ROOM_CATALOG, true);
}

void CSysInfoSocketClient::ProcessUserDetails(std::span<const uint8_t> payload) {
    OnlineUser u = *OnlineUser::Unpack(payload);
    std::lock_guard guard(tables_.lock);
    tables_.onlineUsers[u.clientNumber] = u;
}

void CSysInfoSocketClient::ProcessRoomChat(std::span<const uint8_t> payload) {
    if (!owner_) return;
    FriendMessage m = *FriendMessage::Unpack(payload);
    m.code = MSG_ROOM_CHAT;
    RoomWindowRef room = owner_->VisibleRoomWindow();
    if (room.window) SendMsg(room.window, WM_ROOM_NOTICE, Addr(&m));
}

void CSysInfoSocketClient::ProcessRoomFilm(std::span<const uint8_t> payload) {
    if (!owner_) return;
    FriendOffer film = *FriendOffer::Unpack(payload);
    RoomWindowRef room = owner_->VisibleRoomWindow();
    if (room.window) SendMsg(room.window, WM_ROOM_FILM, Addr(&film));
}

void CSysInfoSocketClient::ProcessFriendChat(std::span<const uint8_t> payload) {
    FriendMessage m = *FriendMessage::Unpack(payload);
    std::lock_guard guard(tables_.lock);
    tables_.pendingChats[m.value1].push_back(m);
}

void CSysInfoSocketClient::ProcessFileOffer(const ServerMsgHeader& h,
                                            std::span<const uint8_t> payload) {
    if (!owner_) return;
    FriendOffer offer = *FriendOffer::Unpack(payload);
    bool kept = false;
    Guarded("CSysInfoSocketClient::ProcessFileOffer",
            [&] { kept = owner_->KeepFileOffer(h.arg1, offer); });
    if (!kept) return;
    notice_ = FriendMessage{};
    notice_.code = MSG_FILE_OFFER;
    notice_.value1 = h.arg1;
    notice_.value2 = static_cast<int32_t>(offer.fileId);
    notice_.text = offer.fileName;
    SendNotice(owner_->ChatWindow(h.arg1), WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessFileAnswer(const ServerMsgHeader& h,
                                             std::span<const uint8_t> payload) {
    if (!owner_) return;
    FriendOffer offer = *FriendOffer::Unpack(payload);
    notice_ = FriendMessage{};
    bool answer = false;
    Guarded("CSysInfoSocketClient::ProcessFileAnswer",
            [&] { answer = owner_->FileAnswerNotice(h.code, h.arg1, offer, notice_); });
    if (answer) SendNotice(owner_->ChatWindow(h.arg1), WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessFriendMsg(const ServerMsgHeader& h) {
    if (!owner_) return;
    WindowHandle w = owner_->ChatWindow(h.arg1);
    if (!w) return;
    notice_ = FriendMessage{};
    notice_.code = h.code;
    notice_.value1 = h.arg1;
    if (h.code == MSG_FILM_OFFER) notice_.value2 = std::atoi(h.text.c_str());
    SendNotice(w, WM_CHAT_NOTICE);
}

void CSysInfoSocketClient::ProcessSearchUsers(std::span<const uint8_t> payload) {
    std::lock_guard guard(tables_.lock);
    std::copy_n(payload.begin(), tables_.searchResults.size(), tables_.searchResults.begin());
}

void CSysInfoSocketClient::ProcessFriendRequest(const ServerMsgHeader& h) {
    {
        std::lock_guard guard(tables_.lock);
        tables_.friendRequester = h.arg1;
        tables_.friendRequestReason = h.text;
    }
    if (WindowHandle w = MainWindow()) SendMsg(w, WM_FRIEND_REQUEST);
}

void CSysInfoSocketClient::ProcessTransmitServerList(std::span<const uint8_t> payload) {
    tables_.MergeRelayList(payload);
}
