/*
 * Connects the main window with the two kinds of room window, which are created on first use and
 * then kept. OpenRoom runs on the UI thread and owns the windows through unique_ptr. The receiving
 * thread reaches them through the atomic pointers beside them, and its questions go to whichever
 * window is shown. Calls from the rooms to the server, the tables and the player pass through to
 * the session or to what the main window has set.
 */
#include "client/rooms/CinemaRoomHost.h"

#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/session/SysInfoSocketClient.h"
#include "client/session/UserInfoDlg.h"

CinemaRoomHost::CinemaRoomHost(CSysInfoSocketClient& session, IServerRequests& requests,
                               QWidget* mainWindow)
    : session_(session), requests_(requests), main_(mainWindow) {}

CinemaRoomHost::~CinemaRoomHost() {
    // Cleared first, so that a lookup from another thread finds no window once their destruction
    // begins. The windows go while this host is still whole, because they use it when they stop
    // and leave.
    roomPtr_ = nullptr;
    fullPtr_ = nullptr;
    room_.reset();
    full_.reset();
    // A QPointer turns null when its window is already gone, and deleting null does nothing.
    for (auto& w : approvals_) delete w.data();
}

bool CinemaRoomHost::OpenRoom(int roomId) {
    RoomRecord room;
    {
        std::lock_guard guard(session_.Tables().lock);
        auto it = session_.Tables().rooms.find(roomId);
        if (it == session_.Tables().rooms.end()) return false;
        // Copied so that the main lock is free before the entry, which waits for the server and
        // reads the tables itself.
        room = it->second;
    }
    // A window of its own, not a child of the main window: it is torn down before the session
    // it sends through.
    auto open = [&](auto& window, auto& published) {
        using Window = typename std::decay_t<decltype(window)>::element_type;
        if (!window) {
            window = std::make_unique<Window>(*this);
            // Published only after the constructor has finished, so no other thread sees a
            // half-built window.
            published = window.get();
        }
        window->showMaximized();
        window->raise();
        window->EnterCinema(room);
    };
    if (room.kind == kRoomFullScreen)
        open(full_, fullPtr_);
    else
        open(room_, roomPtr_);
    // True means that the room was known; the result of EnterCinema is not passed on.
    return true;
}

void CinemaRoomHost::OnAdminApproved(int roomId) {
    std::string name;
    {
        std::lock_guard guard(session_.Tables().lock);
        auto it = session_.Tables().rooms.find(roomId);
        if (it == session_.Tables().rooms.end()) return;
        name = it->second.name;
    }
    auto* dlg = new CAgreeCinemaAdminDlg(Gbk::ToQString(name), main_);
    approvals_.push_back(dlg);
    dlg->show();
}

// Each atomic is loaded once into a local, so the null test and the use see the same pointer.
RoomWindow* CinemaRoomHost::VisibleRoom() const {
    if (CCinemaDlg* room = roomPtr_; room && room->IsShown()) return room;
    if (CFullCinemaDlg* full = fullPtr_; full && full->IsShown()) return full;
    return nullptr;
}

RoomWindowRef CinemaRoomHost::VisibleRoomWindow() {
    RoomWindow* room = VisibleRoom();
    if (!room) return {};
    const bool full = room == fullPtr_.load();
    // An ordinary room is reported as narrow band even when it is broadband, so this kind only
    // tells full-screen from the rest.
    return RoomWindowRef{room->Handle(), room->CurrentRoomId(),
                         full ? kRoomFullScreen : kRoomNarrowBand};
}

WindowHandle CinemaRoomHost::RoomWindowOfKind(int kind) {
    const RoomWindowRef room = VisibleRoomWindow();
    // Compares only whether both are full-screen: asking for broadband while an ordinary room is
    // shown gives its window, asking for full-screen then gives an empty handle.
    return (kind == kRoomFullScreen) == (room.kind == kRoomFullScreen) ? room.window
                                                                       : WindowHandle{};
}

void CinemaRoomHost::ProcessTokenList(const TokenList& list, int32_t sliderValue) {
    RoomWindow* room = VisibleRoom();
    // A list for another room is dropped, for example one that arrives after the user has changed
    // rooms.
    if (room && room->CurrentRoomId() == list.roomId) room->TakeTokenList(list, sliderValue);
}

void CinemaRoomHost::ProcessGetVideoTransFile(uint32_t askingClient) {
    if (RoomWindow* room = VisibleRoom()) room->ProcessGetVideoTransFile(askingClient);
}

void CinemaRoomHost::CloseFullScreenRoom() {
    if (full_ && full_->isVisible()) full_->close();
}

void CinemaRoomHost::CloseRoomWindow() {
    if (room_ && room_->isVisible()) room_->close();
}

bool CinemaRoomHost::PlayExternally(const std::string& path) {
    return externalPlayer_ && externalPlayer_(path);
}

void CinemaRoomHost::EnterRoomAgain() {
    // Posted as a message because an entry belongs to the UI thread, while this is called from the
    // receiving thread.
    if (WindowHandle room = VisibleRoomWindow().window) PostMsg(room, WM_ROOM_REENTER);
}

SessionTables& CinemaRoomHost::Tables() { return session_.Tables(); }

int CinemaRoomHost::SendServerMsg(const ServerMsgHeader& header,
                                  std::span<const uint8_t> payload) {
    return session_.SendServerMsg(header, payload);
}

int CinemaRoomHost::WaitServerReply(int code, QWidget* parent, std::function<bool()> request) {
    return session_.WaitServerReply(code, parent, std::move(request));
}

void CinemaRoomHost::OpenUserProfile(int userId, QWidget* parent) {
    ::OpenUserProfile(requests_, userId, parent);
}

// Without a sender from the main window, the base class supplies the one that drops every
// datagram.
IMediaSender& CinemaRoomHost::MediaSender() { return media_ ? *media_ : IRoomHost::MediaSender(); }

CinemaBroadcast* CinemaRoomHost::VisibleBroadcast() {
    // Asks only the ordinary room window, so a visible full-screen room gives null here.
    CCinemaDlg* room = roomPtr_;
    return room && room->IsShown() ? room->Broadcast() : nullptr;
}

std::vector<OnlineUser> CinemaRoomHost::VisibleRoomMembers() {
    RoomWindow* room = VisibleRoom();
    return room ? room->BroadcastMembers() : std::vector<OnlineUser>{};
}
