#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/platform/LocalFiles.h"
#include "client/platform/WindowMessages.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/CinemaRoom.h"
#include "client/rooms/RoomLogic.h"
#include "client/session/SessionTables.h"
#include "protocol/ServerMsg.h"

class CinemaChat;
class CSoundSettingsDlg;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;


// The room window of the narrow-band and broadband cinemas (dialog 130 "电影院"). Created once
// by the main window, hidden on close, shown again for every entry. Server records reach it as
// window messages (SessionWindowMsgs.h) on its own thread; the session's receiving thread uses
// only the thread-safe members marked below. The room's state, workers and entry sequence are
// its CinemaRoom; the window keeps the controls and applies what the room reports.
class CCinemaDlg : public QDialog, private IRoomEntryView {
    Q_OBJECT
public:
    // Commands of dialog 130.
    static constexpr int kBtnSend = 1014, kBtnClose = 1065, kBtnKick = 1038, kBtnApply = 1015,
                         kBtnSound = 1023, kBtnCamera = 1006, kBtnFile = 1002, kBtnPlay = 1008,
                         kBtnStop = 1009, kBtnDownload = 1005, kBtnZoom = 1067,
                         kBtnTokenMenu = 1127, kBtnPassword = 1139;
    static constexpr int kCmdAddFriend = 121, kCmdShowUserInfo = 122;
    static constexpr int kWorkerCount = CinemaRoom::kWorkerCount;
    static constexpr int kWorkerWaitMs = 1000;

    explicit CCinemaDlg(IRoomHost& host, QWidget* parent = nullptr);
    ~CCinemaDlg() override;

    WindowHandle Handle() const;

    // Enters `room` (the main window has shown the window). UI thread. True when entered.
    bool EnterCinema(const RoomRecord& room);
    // After the session reconnected: enters the shown room again, with the waits of an entry;
    // when that fails the window closes and says so. UI thread.
    void ReEnterCinema();

    // ---- thread-safe: the session's receiving thread
    bool IsShown() const { return room_->IsShown(); }
    int CurrentRoomId() const { return room_->CurrentRoomId(); }
    // 1047 for this room: replaces the queue and keeps the slider value; the session then posts
    // WM_TOKEN_LIST.
    void TakeTokenList(const TokenList& list, int32_t sliderValue) {
        room_->TakeTokenList(list, sliderValue);
    }
    // 1085: a member asks the token holder for the film offer.
    void ProcessGetVideoTransFile(uint32_t askingClient) {
        room_->ProcessGetVideoTransFile(askingClient);
    }
    // Sends the film offer to every other member (1084); nothing without an offer.
    void SendVideoTransFile() { room_->SendVideoTransFile(); }

    // ---- for the chat part (any thread)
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
    uint32_t TokenHolder() const { return room_->TokenHolder(); }
    bool InCinema() const { return room_->InCinema(); }
    int CameraSlider() const { return room_->CameraSlider(); }
    size_t MemberCount() { return room_->MemberCount(); }
    // Worker threads that have not ended.
    int RunningWorkers() const { return room_->RunningWorkers(); }
    // Timer 1, the trackbar's second.
    bool PlayTimerRunning() const;
    FriendOffer FilmOffer() { return room_->FilmOffer(); }
    CinemaChat* Chat() const { return chat_; }
    CinemaRoom& Room() const { return *room_; }
    // The room's media side (socket threads hand it their packets).
    CinemaBroadcast* Broadcast() const { return broadcast_.get(); }
    // The member table for the broadcast (worker and socket threads).
    std::vector<OnlineUser> BroadcastMembers() { return room_->BroadcastMembers(); }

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
    void ShowAdminButtons();
    QTreeWidget* List(int id) const;
    void AddMemberRow(const OnlineUser& user);
    void DeleteRows(uint32_t clientNumber, std::initializer_list<int> lists);
    void OnListSelection(QTreeWidget* list);
    void OnListContextMenu(QTreeWidget* list, const QPoint& pos);
    void PopupAndRun(const std::vector<std::pair<int, QString>>& items,
                     const std::function<void(int)>& run);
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
    // 1023: the sound settings of the capture the source uses (film line or microphone).
    void OnBnClickedButtonSound();
    QPushButton* SendButton() const;

    // The bodies of the room's workers: the media pipeline's and the chat part's.
    std::array<RoomWorker, kWorkerCount> Workers();
    void OnNoticeEffect(uint16_t code, uint32_t who);

    // ---- IRoomEntryView
    int WaitEntryReply(int code, std::function<bool()> request) override;
    std::optional<std::string> AskEntryPassword() override;
    bool EntryVisible() override { return isVisible(); }
    void OnMembersReset() override;

    IRoomHost& host_;
    std::unique_ptr<MessageWindow> messages_;
    // Its lock guards the member tables, the film offer, the chat part's message queue and
    // (with the media pipeline) the frame, audio and send queues. Outlives the broadcast, which
    // asks it for the members.
    std::unique_ptr<CinemaRoom> room_;

    uint32_t contextMember_ = 0;
    int source_ = kSourceFilm;
    int videoWidth_ = 176, videoHeight_ = 144;

    // controls
    QWidget* frame_ = nullptr;     // 1131
    CStretchPicBox* strip_ = nullptr;  // 1096, the window's foot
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
    std::unique_ptr<CinemaBroadcast> broadcast_;
    // A dialog for each source's set of the host's sound settings (made on first use, children
    // of this window); the level meter shown is the one of the dialog opened last.
    std::array<CSoundSettingsDlg*, 2> soundDlgs_{};
    std::atomic<CSoundSettingsDlg*> meterDlg_{nullptr};
};
