#pragma once

#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <vector>

#include "client/friends/FriendSink.h"
#include "protocol/ServerMsg.h"

class CAgreeFriendDlg;
class CFriendChatDlg;
class FriendFiles;
class TransferHost;
class CameraShare;
class FriendMedia;
class FriendMovie;
class IMediaSender;
class SoundOut;
class SoundSettings;
class UdpTransport;
class QWidget;
struct SessionTables;

// What the friend windows need of the main window and the session.
struct FriendLinks {
    SessionTables* tables = nullptr;
    // Sends one server message; returns a SOCK_ code.
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg;
    // The user information dialog for a user id, modal over the window given.
    std::function<void(int userId, QWidget* parent)> openProfile;
    QWidget* mainWindow = nullptr;
    // The transfers that friend files use; null: files cannot be sent.
    TransferHost* transfers = nullptr;
    // Opens a local folder through the desktop.
    std::function<void(const std::string& folder)> openFolder;
    // Set by FriendHost from `transfers`.
    FriendFiles* files = nullptr;
    // The chats' camera and voice: the UDP sender, the one sound output, the program's camera.
    IMediaSender* mediaSender = nullptr;
    SoundOut* soundOut = nullptr;
    CameraShare* camera = nullptr;
    // The program's sound input settings (the microphone set of the chats' voice, the film's
    // set for the film window's 声音).
    SoundSettings* soundSettings = nullptr;
};

// The friends subsystem's side of the main window: the chat windows (one per user id, created on
// first need and hidden rather than closed), the add-friend wizard and the request windows.
// Windows are made and used on the UI thread; ChatWindow answers any thread.
class FriendHost : public IFriendSink {
public:
    FriendHost();
    ~FriendHost() override;

    // Before the first window; the links outlive every window (DestroyWindows first).
    void SetLinks(FriendLinks links);
    // The chats' media parts, before the first window as well.
    void SetMedia(IMediaSender* sender, SoundOut* soundOut, CameraShare* camera,
                  SoundSettings* soundSettings);

    // NewFriendChat: the chat window of `userId`, made when missing and shown.
    CFriendChatDlg* NewFriendChat(int userId);
    CFriendChatDlg* FindChat(int userId) const;
    // The friend folder's label edit (UTF-8): the friend entry takes the new name and an open
    // chat window follows. False, and nothing changes, for a blank name or a user who is not a
    // friend.
    bool RenameFriend(int userId, const std::string& name);
    // Menu 32793: the wizard, modal over `parent`.
    void RunAddFriend(QWidget* parent);
    // 1167 from a user who asks to be a friend (reason GBK): a request window of its own.
    void OnFriendRequest(int requester, const std::string& reason);
    // Shutdown: every chat and request window goes.
    void DestroyWindows();

    // The automation state's `friend_windows` (UI thread).
    void DescribeState(nlohmann::json& out) const;

    // ---- IFriendSink (any thread)
    WindowHandle ChatWindow(int userId) override;
    bool KeepFileOffer(int userId, const FriendOffer& offer) override;
    bool FileAnswerNotice(uint16_t code, int userId, const FriendOffer& offer,
                          FriendMessage& notice) override;
    // The media of the chat window of `userId`; null without one.
    std::shared_ptr<FriendMedia> MediaFor(int userId) const;
    // The film of the chat window of `userId`; null without one.
    std::shared_ptr<FriendMovie> MovieFor(int userId) const;
    // The user ids with a chat window (the route prober's friend pass).
    std::vector<int> OpenChatUserIds() const;

private:
    FriendLinks links_;
    std::unique_ptr<FriendFiles> files_;
    std::map<int, std::unique_ptr<CFriendChatDlg>> chats_;  // UI thread
    mutable std::mutex registryLock_;
    std::map<int, WindowHandle> registry_;  // what other threads read
    std::map<int, std::shared_ptr<FriendMedia>> media_;  // under registryLock_
    std::map<int, std::shared_ptr<FriendMovie>> movies_;  // under registryLock_
    std::vector<QPointer<CAgreeFriendDlg>> agreeWindows_;
};

// The packets of the friend camera, film video, voice and film sound sockets go to the chat
// window of the sender's user id (offset 9); without one they are dropped. The film's sound
// comes as voice.
void ConnectFriendMediaPackets(UdpTransport& transport, std::weak_ptr<FriendHost> host);
