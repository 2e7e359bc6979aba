#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "client/chat/ChatPage.h"
#include "client/platform/Automation.h"
#include "client/platform/WindowMessages.h"
#include "protocol/ServerMsg.h"
#include "protocol/WireRecords.h"

class CHtmlEdCtrl;
class CWebBrowse;
class QLabel;
class QMenu;
class QPushButton;

// Control ids of the chat part of dialog 130 (each widget's objectName is its id).
namespace ChatIds {
inline constexpr int kEditor = 1001;       // CHtmlEdCtrl inside static 1075
inline constexpr int kSend = 1014;         // "发送(&S)"
inline constexpr int kPrivatePane = 1020;  // browser inside static 1074
inline constexpr int kPublicPane = 1021;   // browser inside static 1076
inline constexpr int kTargetField = 1050;  // "你对 所有人 说"
inline constexpr int kWhisper = 1081;
inline constexpr int kToolBar = 1082;  // picture behind the tool bar buttons
inline constexpr int kFaces = 1084;
inline constexpr int kQuickReply = 1085;
inline constexpr int kClear = 1086;
inline constexpr int kSplit = 1087;
inline constexpr int kScroll = 1088;
inline constexpr int kFont = 1089;
inline constexpr int kBackground = 1090;
inline constexpr int kFlowers = 1140;
inline constexpr int kQuickReplyFirst = 108;  // 108..112
inline constexpr int kFlowerFirst = 2001;     // 2001..2012
}  // namespace ChatIds

// What the chat part needs of the room window around it. Functions marked (any thread) are
// called from ProcessCinemaMsgThrd as well as from the UI thread.
struct CinemaChatHost {
    std::function<uint32_t()> ownClientNumber;  // (any thread)
    std::function<bool()> loggedIn;
    std::function<bool()> connected;
    std::function<int()> roomId;  // current cinema id, 0 before the first entry
    // Whether the client is in the room's member table (takes the room lock).
    std::function<bool(uint32_t)> isMember;
    // FindUserName: "所有人", the nickname, or "用户<n>"; UTF-8 (any thread).
    std::function<std::string(uint32_t)> findUserName;
    // Sends one server message (the session's SendServerMsg); returns a SOCK_ code.
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg;
    // A name link was clicked: make `clientNumber` the context member and open the member
    // context menu at the cursor (UI thread). May be empty.
    std::function<void(uint32_t clientNumber)> openMemberMenu;
    // After a 1048 or 1051 line is shown: its effect on the token queue and the member lists
    // (message thread). May be empty.
    std::function<void(const FriendMessage&)> applyNotice;
    // Split screen changed: lay the room window out again (UI thread). May be empty.
    std::function<void()> relayout;
    // The background bitmap changed (32969); the chat part has already set the room window's
    // background brush (UI thread). May be empty.
    std::function<void(int bitmapId)> backgroundChanged;
};

// The chat part of the room window: public and private panes, editor, tool bar, quick replies,
// flowers, fonts, faces and backgrounds, the chat target and the message queue with its worker
// body. The room window creates it as a child, calls LayoutChat on every resize, hands it the
// records it receives and runs ProcessCinemaMsgThrd on one of its six threads.
class CinemaChat : public QWidget {
    Q_OBJECT
public:
    // `roomLock` guards the message queue together with the room's other tables; when null the
    // chat part uses a lock of its own.
    CinemaChat(CinemaChatHost host, std::recursive_mutex* roomLock, QWidget* parent);
    ~CinemaChat() override;

    // ---- layout: W and H as the room window's layout (outer size less the caption). The chat
    // part covers x 500 .. W-10, y 10 .. H-40 of the room; the room's own buttons 1065, 1038,
    // 1127 and 1139 at y H-62 lie over it and must be raised by the room.
    void LayoutChat(int W, int H);
    // The width the tool bar's buttons take, for the room's narrowest width.
    int ToolRowWidth() const;

    // ---- entering (EnterCinema steps 2 and 4): point the pages at the cinema's files, empty them,
    // clear the editor, navigate both panes. `cinemaName` UTF-8.
    void EnterCinema(const QString& cinemaName);

    // ---- the message queue (OnCinemaMsg pushes under the room lock, the thread pops)
    void OnCinemaMsg(const FriendMessage& message);
    // ClearMediaData's part: empties the queue.
    void ClearQueue();
    // The worker body: shows queued records until `stop` is set, sleeping 200 ms when empty.
    void ProcessCinemaMsgThrd(const std::atomic<bool>& stop);
    // Shows the oldest queued record; false when the queue was empty.
    bool ProcessNextMsg();

    // ---- lines into the panes (any thread); `html` is UTF-8 and already safe
    void AddPubMsg(const std::string& html);
    void AddPriMsg(const std::string& html);

    // ---- chat target
    // A row of list 1016, 1091 or 1010 was selected; `fromTokenList` for 1010 ("name<<label>>").
    void OnMemberSelected(uint32_t clientNumber, const QString& rowText, bool fromTokenList);
    uint32_t ChatTarget() const { return target_; }
    // BeforeNavigate2 of either pane: a "#USER?n" link selects n.
    void BeforeNavigate2(const QString& url);

    // ---- commands
    void OnBnClickedButtonSend();
    void OnNextLine();
    void OnFacePick(const QString& faceFile);
    void SendQuickReply(int id);  // 108..112
    void SendFlower(int id);      // 2001..2012
    void ToggleWhisper();
    void ToggleSplit();
    void ToggleScroll();
    void ClearPanes();
    void ChooseFont();
    void ShowFacePicker();
    void ShowBackgroundPicker();
    void SetBackground(int bitmapId);

    // ---- state
    bool Whisper() const { return whisper_; }
    bool SplitScreen() const { return split_; }
    bool Scroll() const { return scroll_; }
    int Background() const { return background_; }
    CHtmlEdCtrl* Editor() const { return editor_; }
    CWebBrowse* PublicPane() const { return pubBrowser_; }
    CWebBrowse* PrivatePane() const { return priBrowser_; }
    // Copies of the pages' bodies (tests and automation).
    std::string PublicBody() const;
    std::string PrivateBody() const;
    std::string PublicPath() const;
    std::string PrivatePath() const;

private:
    void BuildControls();
    void ShowLine(const std::string& html, bool privatePane);
    void ShowOwnOrSplit(const std::string& html);
    // Loads the page into its pane; lines waiting for the pane are in the file already.
    void Navigate(bool privatePane);
    // Shows the lines waiting for the panes (UI thread), a bounded number per call so that a
    // burst leaves the window answering; posts itself again while lines are left.
    void DrainPanes();
    void UpdateToolPictures();
    void SetTargetField(const QString& name);
    void PopupMenuAtCursor(QMenu* menu);
    std::string BuildQueueLine(const FriendMessage& m, bool& privatePane) const;

    CinemaChatHost host_;
    std::recursive_mutex ownLock_;
    std::recursive_mutex* roomLock_;
    std::deque<FriendMessage> queue_;

    // Lines written to a page and not shown in its pane yet, at most a page's worth: past that
    // the oldest go, and the pane drops what it shows before it takes the rest.
    struct PaneFeed {
        std::deque<std::string> lines;
        bool reset = false;
    };

    // Both pages are written by the message thread and the UI thread; the feeds go with them.
    mutable std::mutex pageLock_;
    ChatPage pubPage_, priPage_;
    PaneFeed pubFeed_, priFeed_;
    bool drainPosted_ = false;

    std::atomic<uint32_t> target_{0};
    std::atomic<bool> whisper_{false}, split_{true}, scroll_{true};
    int background_ = 168;

    CWebBrowse* pubBrowser_ = nullptr;
    CWebBrowse* priBrowser_ = nullptr;
    CHtmlEdCtrl* editor_ = nullptr;
    QLabel* targetField_ = nullptr;
    QWidget* toolBar_ = nullptr;
    QWidget* bottomStrip_ = nullptr;
    QPushButton* send_ = nullptr;
    QMenu* quickMenu_ = nullptr;
    QMenu* flowerMenu_ = nullptr;
};
