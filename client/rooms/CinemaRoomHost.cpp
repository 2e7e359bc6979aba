#include "client/rooms/CinemaRoomHost.h"

#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/session/SysInfoSocketClient.h"
#include "client/session/UserInfoDlg.h"

CinemaRoomHost::CinemaRoomHost(CSysInfoSocketClient& session, IServerRequests& requests,
                               QWidget* mainWindow)
    : session_(session), requests_(requests), main_(mainWindow) {}

CinemaRoomHost::~CinemaRoomHost() {
    roomPtr_ = nullptr;
    room_.reset();
    for (auto& w : approvals_) delete w.data();
}

bool CinemaRoomHost::OpenRoom(int roomId) {
    RoomRecord room;
    {
        std::lock_guard guard(session_.Tables().lock);
        auto it = session_.Tables().rooms.find(roomId);
        if (it == session_.Tables().rooms.end()) return false;
        room = it->second;
    }
    if (room.kind == kRoomFullScreen) return false;
    if (!room_) {
        // A window of its own, not a child of the main window: it is torn down before the
        // session it sends through.
        room_ = std::make_unique<CCinemaDlg>(*this);
        roomPtr_ = room_.get();
    }
    room_->showMaximized();
    room_->raise();
    room_->EnterCinema(room);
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

RoomWindowRef CinemaRoomHost::VisibleRoomWindow() {
    CCinemaDlg* room = roomPtr_;
    if (!room || !room->IsShown()) return {};
    return RoomWindowRef{room->Handle(), room->CurrentRoomId(), kRoomNarrowBand};
}

WindowHandle CinemaRoomHost::RoomWindowOfKind(int kind) {
    if (kind == kRoomFullScreen) return {};
    return VisibleRoomWindow().window;
}

void CinemaRoomHost::ProcessTokenList(const TokenList& list, int32_t sliderValue) {
    CCinemaDlg* room = roomPtr_;
    if (room && room->IsShown() && room->CurrentRoomId() == list.roomId)
        room->TakeTokenList(list, sliderValue);
}

void CinemaRoomHost::ProcessGetVideoTransFile(uint32_t askingClient) {
    if (CCinemaDlg* room = roomPtr_) room->ProcessGetVideoTransFile(askingClient);
}

void CinemaRoomHost::EnterRoomAgain() {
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

IMediaSender& CinemaRoomHost::MediaSender() { return media_ ? *media_ : IRoomHost::MediaSender(); }

CinemaBroadcast* CinemaRoomHost::VisibleBroadcast() {
    CCinemaDlg* room = roomPtr_;
    return room && room->IsShown() ? room->Broadcast() : nullptr;
}

std::vector<OnlineUser> CinemaRoomHost::VisibleRoomMembers() {
    CCinemaDlg* room = roomPtr_;
    return room && room->IsShown() ? room->BroadcastMembers() : std::vector<OnlineUser>{};
}
