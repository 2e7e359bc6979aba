#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/Event.h"
#include "client/platform/WindowMessages.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/RoomLogic.h"
#include "protocol/ServerMsg.h"
#include "client/session/SessionTables.h"
#include "client/platform/LocalFiles.h"

class CinemaChat;
class CSoundSettingsDlg;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

// What the room window needs of the main window: its tables (under the main lock), the server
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
    // Showing this window closes the full-screen room.
    virtual void CloseFullScreenRoom() {}
    // The room broadcast's way out (the main window's UDP side; by default nothing is sent) and
    // the program's one playback object (none by default).
    virtual IMediaSender& MediaSender();
    virtual SoundOut* Sound() { return nullptr; }
    // The program's one camera (none by default: the room's camera is its own).
    virtual CameraShare* Camera() { return nullptr; }
};

// The room window of the narrow-band and broadband cinemas (dialog 130 "电影院"). Created once
// by the main window, hidden on close, shown again for every entry. Server records reach it as
// window messages (SessionWindowMsgs.h) on its own thread; the session's receiving thread uses
// only the thread-safe members marked below.
class CCinemaDlg : public QDialog, public IBroadcastRoom {
    Q_OBJECT
public:
    // Commands of dialog 130.
    static constexpr int kBtnSend = 1014, kBtnClose = 1065, kBtnKick = 1038, kBtnApply = 1015,
                         kBtnSound = 1023, kBtnCamera = 1006, kBtnFile = 1002, kBtnPlay = 1008,
                         kBtnStop = 1009, kBtnDownload = 1005, kBtnZoom = 1067,
                         kBtnTokenMenu = 1127, kBtnPassword = 1139;
    static constexpr int kCmdAddFriend = 121, kCmdShowUserInfo = 122;
    static constexpr int kWorkerCount = 6;
    static constexpr int kWorkerWaitMs = 1000;

    explicit CCinemaDlg(IRoomHost& host, QWidget* parent = nullptr);
    ~CCinemaDlg() override;

    WindowHandle Handle() const;

    // Enters `room` (the main window has shown the window). UI thread.
    void EnterCinema(const RoomRecord& room);

    // ---- thread-safe: the session's receiving thread
    bool IsShown() const { return shown_; }
    int CurrentRoomId() const { return roomId_; }
    // 1047 for this room: replaces the queue and keeps the slider value; the session then posts
    // WM_TOKEN_LIST.
    void TakeTokenList(const TokenList& list, int32_t sliderValue);
    // 1085: a member asks the token holder for the film offer.
    void ProcessGetVideoTransFile(uint32_t askingClient);
    // Sends the film offer to every other member (1084); nothing without an offer.
    void SendVideoTransFile();

    // ---- for the chat part (any thread)
    // FindUserName over the main window's user table (GBK).
    std::string FindUserName(uint32_t clientNumber);
    uint32_t OwnClientNumber();
    bool IsMember(uint32_t clientNumber);
    // The chat target: the member that token, kick and context commands act on (0: everyone).
    uint32_t SelectedMember() const;
    // After the line of a 1048 or 1051 record is shown: its effect on the queue and the lists.
    void ApplyNoticeEffect(const FriendMessage& m);

    // ---- UI thread
    // The member context menu at the cursor for `clientNumber`.
    void ShowMemberMenu(uint32_t clientNumber);
    void OnEnterCinema(const OnlineUser& user);
    void OnCinemaUserList(std::span<const uint8_t> payload);
    void OnExitCinema(uint32_t clientNumber, int roomId);
    void OnCinemaMsg(const FriendMessage& m);
    void OnRoomFilm(const FriendOffer& offer);
    void LoadToken();
    void OnBnClickedButtonApply();
    void OnToken(int command);
    void OnKick(int command);
    void OnBnClickedButtonPass();
    void OnHdnItemclickListToken();
    void OnAddFriend();
    void OnShowUserInfo();
    void OnBnClickedButtonDown();
    void ClearAll();
    void ClearMediaData();

    // ---- state, for tests and the automation state
    uint32_t TokenHolder() const { return tokenHolder_; }
    bool InCinema() const { return inCinema_; }
    int CameraSlider() const { return cameraSlider_; }
    size_t MemberCount();
    // Worker threads that have not ended.
    int RunningWorkers() const;
    FriendOffer FilmOffer();
    CinemaChat* Chat() const { return chat_; }
    // The room's media side (socket threads hand it their packets).
    CCinemaBroadcast* Broadcast() const { return broadcast_.get(); }

    // ---- IBroadcastRoom (worker and socket threads)
    std::vector<OnlineUser> BroadcastMembers() override;
    uint32_t BroadcastSelf() override { return OwnClientNumber(); }
    uint32_t BroadcastHolder() override { return tokenHolder_; }
    bool BroadcastVisible() override { return shown_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::intptr_t WindowProc(unsigned msg, WParam wParam, LParam lParam);
    void OnInitDialog();
    void BuildControls();
    void Layout();
    OwnIdentity Own();
    bool IsAdministrator();
    void ShowAdminButtons();
    QTreeWidget* List(int id) const;
    void AddMemberRow(const OnlineUser& user);
    void DeleteRows(uint32_t clientNumber, std::initializer_list<int> lists);
    void OnListSelection(QTreeWidget* list);
    void OnListContextMenu(QTreeWidget* list, const QPoint& pos);
    void PopupAndRun(const std::vector<std::pair<int, QString>>& items,
                     const std::function<void(int)>& run);
    void SendHeader(uint16_t code, int32_t arg1, int32_t arg2, const std::string& text = {},
                    uint32_t sender = 0, uint32_t receiver = 0);
    void ShowBox(const QString& text, const QString& caption = {});
    void StopSoundRecording();
    void StopBroadcast();
    // The film and camera buttons of the holder, the trackbar and the film's end.
    void OnBnClickedButtonFile();
    void OnBnClickedButtonCamera();
    void OnBnClickedButtonPlay();
    void OnBnClickedButtonStop();
    void OnBnClickedButtonScale();
    void OnTrackbarMoved(int seconds);
    void OnGraphNotify();
    // 1009 and the film's end for the holder: ClearMediaData without its resets of the frame
    // and sound numbering; nothing for a member, whose own film is not what the room watches.
    void ClearOwnMediaData();
    // 1023: the sound settings of the capture the source uses (film line or microphone).
    void OnBnClickedButtonSound();
    QPushButton* SendButton() const;

    // ---- workers
    void StartWorkers();
    void StopWorkers(int waitMs);
    void RunWorker(int index, const char* where, const std::function<void()>& tick, int idleMs);
    void ProcessCinemaMsgThrd();

    IRoomHost& host_;
    std::unique_ptr<MessageWindow> messages_;

    // Guards members_, filmOffer_, the chat part's message queue and (with the media pipeline)
    // the frame, audio and send queues. Taken before the main lock, never inside it.
    mutable std::recursive_mutex roomLock_;
    RoomMembers members_;
    FriendOffer filmOffer_;

    std::atomic<bool> shown_{false};
    std::atomic<int> roomId_{0};
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> tokenHolder_{0};
    std::atomic<int> cameraSlider_{200};
    std::atomic<int> sizeMode_{0};
    uint32_t contextMember_ = 0;
    bool inCinema_ = false;
    bool entering_ = false;
    int source_ = kSourceFilm;
    int videoWidth_ = 176, videoHeight_ = 144;
    std::optional<RoomRecord> cinema_;

    std::array<std::thread, kWorkerCount> workers_;
    std::array<std::unique_ptr<Event>, kWorkerCount> workerEnded_;

    // controls
    QWidget* frame_ = nullptr;     // 1131
    CVideoWnd* video_ = nullptr;   // 1003
    QSlider* trackbar_ = nullptr;  // 1004
    QTimer* playTimer_ = nullptr;  // timer 1: the trackbar follows a playing film
    std::map<int, QPushButton*> buttons_;
    QTreeWidget* audience_ = nullptr;  // 1016
    QTreeWidget* admins_ = nullptr;    // 1091
    QTreeWidget* token_ = nullptr;     // 1010
    CinemaChat* chat_ = nullptr;       // panes, editor, tool bar, 1014 and 1050: a child widget
    // Destroyed before the controls it draws into; the workers that run its bodies are stopped
    // first (destructor).
    std::unique_ptr<CCinemaBroadcast> broadcast_;
    // audioinput.dat and a dialog for each source's set (made on first use, children of this
    // window); the level meter shown is the one of the dialog opened last.
    AudioInputData audioInput_;
    std::array<CSoundSettingsDlg*, 2> soundDlgs_{};
    std::atomic<CSoundSettingsDlg*> meterDlg_{nullptr};
};
