#pragma once

#include <QDialog>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/chat/ChatPage.h"
#include "client/friends/FriendHost.h"
#include "client/friends/FriendLogic.h"
#include "client/platform/WindowMessages.h"
#include "protocol/WireRecords.h"

class CHtmlEdCtrl;
class CSoundSettingsDlg;
class CVideoWnd;
class FriendMedia;
class FriendMovie;
class FriendMovieSession;
class QAction;
class CWebBrowse;
class FriendChatFiles;
class QLabel;
class QMenu;
class QPushButton;

// The one-to-one conversation with a friend (dialog 143 "好友聊天", menu 146). Made once per user
// id by FriendHost; closing hides it, and the next message shows it again with its page. Camera
// and voice run in its FriendMedia, files go through FriendChatFiles, the film played to the
// friend through FriendMovieSession with its film window.
class CFriendChatDlg : public QDialog {
    Q_OBJECT
public:
    // Controls and commands (objectName = id).
    static constexpr int kEditor = 1000, kSend = 1014, kClose = 1065, kPane = 1056,
                         kRemoteVideo = 1057, kLocalVideo = 1058, kAskMenu = 1005, kOwnMenu = 1038,
                         kFaces = 1084, kQuickReply = 1085, kFont = 1089, kBackground = 1090;
    static constexpr int kCmdFilmWindow = 32816, kCmdCamera = 32817, kCmdAskVideo = 32818,
                         kCmdSendFile = 32819, kCmdVoice = 32820, kCmdFriendInfo = 32821,
                         kCmdAskAudio = 32825, kCmdMicrophone = 32830, kCmdClose = 32815,
                         kCmdAbout = 32822, kQuickReplyFirst = 108;

    CFriendChatDlg(const FriendLinks& links, const OnlineUser& friendRecord, QWidget* owner);
    ~CFriendChatDlg() override;

    WindowHandle Handle() const { return messages_->Handle(); }
    int FriendId() const { return friend_.userId; }
    // The display name (UTF-8, plain): the friend's nickname, else the user id.
    std::string DisplayName() const;
    // The caption names the friend by its display name (again after a rename); the lines written
    // from now on use the new name.
    void UpdateCaption();

    // ---- handlers (UI thread)
    void OnBnClickedButtonSend();
    void OnNextLine();
    // WM_USER+3: a copy of the record joins the queue.
    void OnFriendMsg(const FriendMessage& m);
    // Shows the queued records in order (the message thread's work).
    void ProcessFriendMsgs();
    // A link of the conversation was clicked.
    void BeforeNavigate2WebFriend(const QString& url);
    void SendQuickReply(int id);
    void OnFacePick(const QString& faceFile);
    // Camera and voice (32817, 32820, 32818, 32825).
    void OnMenuVideo();
    void OnMenuAudio();
    void OnMenuRequestVideo();
    void OnMenuRequestAudio();
    // 32830: the sound settings of the microphone the voice records from, shown.
    void OnMenuMicrophone();
    std::shared_ptr<FriendMedia> Media() const { return media_; }
    std::shared_ptr<FriendMovie> Movie() const;
    FriendMovieSession* MovieSession() const { return movie_.get(); }

    // For tests and the automation.
    CHtmlEdCtrl* Editor() const { return editor_; }
    CWebBrowse* Pane() const { return pane_; }
    const ChatPage& Page() const { return page_; }
    FriendChatFiles* Files() const { return files_.get(); }
    size_t QueuedCount() const;
    void DescribeState(nlohmann::json& out) const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void BuildControls();
    void Layout();
    // Appends `html` (UTF-8, already safe) and shows the page's end.
    void AddLine(const std::string& html);
    // Sends a friend message (code, own and friend ids and client numbers) with its payload.
    void SendToFriend(uint16_t code, std::span<const uint8_t> payload = {},
                      const std::string& text = {});
    void MakeFiles();
    uint32_t FriendClientNumber() const;
    void ShowPendingTexts();
    void ShowBackgroundPicker();
    void ShowFacePicker();
    void ChooseFont();
    void OpenFriendInfo();
    void BuildMedia();
    // A camera or voice answer of this side turns the own stream on or off.
    void ApplyMediaAnswer(LinkAction action);
    void RefreshMediaCommands();
    // ClearAll's camera and voice part.
    void ClearMedia();
    void BuildMovie();
    // The video size mode of both camera pictures (the film session sets it).
    void SetVideoSizeMode(int mode);

    FriendLinks links_;
    OnlineUser friend_;
    std::unique_ptr<MessageWindow> messages_;
    mutable std::mutex queueLock_;
    std::deque<FriendMessage> queue_;
    bool draining_ = false;
    RequestTokens tokens_;
    ChatPage page_;

    CWebBrowse* pane_ = nullptr;
    CHtmlEdCtrl* editor_ = nullptr;
    QLabel* remoteVideo_ = nullptr;
    QLabel* localVideo_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* askMenuButton_ = nullptr;
    QPushButton* ownMenuButton_ = nullptr;
    QWidget* tools_ = nullptr;
    QMenu* askMenu_ = nullptr;
    QMenu* ownMenu_ = nullptr;
    QMenu* quickMenu_ = nullptr;
    QWidget* menuBar_ = nullptr;
    int background_ = 168;
    // The file offers and transfers of this chat; null without transfers.
    std::unique_ptr<FriendChatFiles> files_;
    CVideoWnd* remotePicture_ = nullptr;
    CVideoWnd* localPicture_ = nullptr;
    std::vector<QAction*> cameraCommands_, voiceCommands_;
    std::shared_ptr<FriendMedia> media_;
    int videoMode_ = 0;
    std::unique_ptr<FriendMovieSession> movie_;
    CSoundSettingsDlg* microphone_ = nullptr;  // made on first use
};
