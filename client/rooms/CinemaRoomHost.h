#pragma once

#include <QPointer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "client/rooms/CinemaDlg.h"
#include "client/rooms/FullCinemaDlg.h"
#include "client/rooms/RoomSink.h"

class CSysInfoSocketClient;
class IServerRequests;
class CAgreeCinemaAdminDlg;
class QWidget;

// The main window's side of the room window: creates CCinemaDlg on first use, opens rooms,
// answers the session's questions about the visible room (from the receiving thread) and keeps
// the administrator approval windows. The main window owns one and destroys it before the
// server session.
class CinemaRoomHost : public IRoomHost, public IRoomSink {
public:
    CinemaRoomHost(CSysInfoSocketClient& session, IServerRequests& requests, QWidget* mainWindow);
    ~CinemaRoomHost() override;

    // A room of the rooms folder or the tree was picked (UI thread): the room window, or the
    // full-screen room for kind 2. False when the room is unknown.
    bool OpenRoom(int roomId);
    // WM_ADMIN_APPROVED (UI thread): the congratulation window for the room.
    void OnAdminApproved(int roomId);

    // ---- IRoomSink (receiving thread)
    RoomWindowRef VisibleRoomWindow() override;
    WindowHandle RoomWindowOfKind(int kind) override;
    void ProcessTokenList(const TokenList& list, int32_t sliderValue) override;
    void ProcessGetVideoTransFile(uint32_t askingClient) override;
    void EnterRoomAgain() override;

    CCinemaDlg* Room() const { return room_.get(); }
    CFullCinemaDlg* FullRoom() const { return full_.get(); }
    // The external player program (the shell's); none by default.
    void SetExternalPlayer(std::function<bool(const std::string& path)> play) {
        externalPlayer_ = std::move(play);
    }
    // The room broadcast's sender, playback, the program's camera and sound input settings,
    // kept by the main window and outliving this host; set before the first room opens.
    void SetMedia(IMediaSender* sender, SoundOut* sound, CameraShare* camera,
                  SoundSettings* soundSettings) {
        media_ = sender;
        sound_ = sound;
        camera_ = camera;
        soundSettings_ = soundSettings;
    }
    // The visible room's broadcast, for the socket threads and the automation (any thread).
    CinemaBroadcast* VisibleBroadcast();
    // The visible room's members, own record included; empty without one (any thread).
    std::vector<OnlineUser> VisibleRoomMembers();

    // ---- IRoomHost
    SessionTables& Tables() override;
    int SendServerMsg(const ServerMsgHeader& header, std::span<const uint8_t> payload) override;
    int WaitServerReply(int code, QWidget* parent, std::function<bool()> request) override;
    void OpenUserProfile(int userId, QWidget* parent) override;
    void CloseFullScreenRoom() override;
    void CloseRoomWindow() override;
    bool PlayExternally(const std::string& path) override;
    IMediaSender& MediaSender() override;
    SoundOut* Sound() override { return sound_; }
    CameraShare* Camera() override { return camera_; }
    SoundSettings& SoundInputSettings() override {
        return soundSettings_ ? *soundSettings_ : IRoomHost::SoundInputSettings();
    }

private:
    CSysInfoSocketClient& session_;
    IServerRequests& requests_;
    QWidget* main_;
    std::unique_ptr<CCinemaDlg> room_;
    std::atomic<CCinemaDlg*> roomPtr_{nullptr};  // what the receiving thread reads
    std::unique_ptr<CFullCinemaDlg> full_;
    std::atomic<CFullCinemaDlg*> fullPtr_{nullptr};
    // The visible one of the two windows (receiving thread).
    RoomWindow* VisibleRoom() const;
    std::function<bool(const std::string&)> externalPlayer_;
    std::vector<QPointer<CAgreeCinemaAdminDlg>> approvals_;
    IMediaSender* media_ = nullptr;
    SoundOut* sound_ = nullptr;
    CameraShare* camera_ = nullptr;
    SoundSettings* soundSettings_ = nullptr;
};
