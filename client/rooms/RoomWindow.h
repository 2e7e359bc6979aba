#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/platform/WindowMessages.h"
#include "client/rooms/CinemaRoom.h"
#include "client/rooms/RoomLogic.h"
#include "protocol/ServerMsg.h"

class CinemaChat;
class CStretchPicBox;
class QPushButton;
class QTreeWidget;

// What the room window and the full-screen room have in common: the room unit, the member and
// token lists, the chat part, the administrator's buttons, the member context menu and the
// window messages of members, chat and token. Each window adds its own controls and what its
// kind does with the token and the film. Created once by the main window, hidden on close.
class RoomWindow : public QDialog, private IRoomEntryView {
    Q_OBJECT
public:
    static constexpr int kBtnSend = 1014, kBtnClose = 1065, kBtnKick = 1038, kBtnApply = 1015,
                         kBtnTokenMenu = 1127, kBtnPassword = 1139;
    static constexpr int kCmdAddFriend = 121, kCmdShowUserInfo = 122;
    static constexpr int kWorkerWaitMs = 1000;

    // `className`: the log name's class ("CCinemaDlg"); `dialogId`: the dialog's id.
    RoomWindow(IRoomHost& host, const char* className, const char* dialogId,
               QWidget* parent = nullptr);
    ~RoomWindow() override;

    WindowHandle Handle() const;

    // Enters `room` (the main window has shown the window). UI thread. True when entered.
    virtual bool EnterCinema(const RoomRecord& room) = 0;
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
    virtual void LoadToken() = 0;
    void OnToken(int command);
    void OnKick(int command);
    void OnBnClickedButtonPass();
    void OnHdnItemclickListToken();
    void OnAddFriend();
    void OnShowUserInfo();

    // ---- state, for tests and the automation state
    uint32_t TokenHolder() const { return room_->TokenHolder(); }
    bool InCinema() const { return room_->InCinema(); }
    size_t MemberCount() { return room_->MemberCount(); }
    // Worker threads that have not ended.
    int RunningWorkers() const { return room_->RunningWorkers(); }
    FriendOffer FilmOffer() { return room_->FilmOffer(); }
    CinemaChat* Chat() const { return chat_; }
    CinemaRoom& Room() const { return *room_; }
    // The member table for the broadcast (worker and socket threads).
    std::vector<OnlineUser> BroadcastMembers() { return room_->BroadcastMembers(); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

    // "Class::method" of this window, for the log.
    std::string Where(const char* method) const { return className_ + "::" + method; }
    // `fn` inside the catch guard under this window's log name.
    std::function<void()> GuardedSlot(const char* method, std::function<void()> fn) const;

    // The lists, the chat part, the strip 1096 and buttons 1065, 1038, 1127, 1139 with their
    // commands (creation, before the window's own controls are laid out).
    void BuildRoomControls();
    QPushButton* AddButton(int id, const char* text);
    // The lists from `listTop` with `listHeight`, then the right-hand column and the foot.
    void LayoutRoomParts(int listTop, int listHeight);
    virtual void Layout() = 0;
    void ShowAdminButtons();
    QTreeWidget* List(int id) const;
    void AddMemberRow(const OnlineUser& user);
    void DeleteRows(uint32_t clientNumber, std::initializer_list<int> lists);
    // The rows of list 1010 from the room's queue.
    void FillTokenRows(const std::vector<TokenRow>& rows);
    void ShowBox(const QString& text, const QString& caption = {});
    QPushButton* SendButton() const;

    // Entering, steps 1 to 10 common to both kinds around the window's own buttons:
    // `resetButtons` runs after the room took the entry. False when the entry did not complete.
    bool RunEnterCinema(const RoomRecord& room, const std::function<void()>& resetButtons);
    // Leaving the room: 1045 when in it, the message queue and the registered members emptied.
    void LeaveRoom();

    // Window messages beyond the shared ones; false when not handled.
    virtual bool HandleWindowMsg(unsigned msg, WParam wParam, LParam lParam) { return false; }
    // 32975 the film offer of the holder.
    virtual void OnRoomFilm(const FriendOffer& offer) = 0;
    // This client was removed from the room: what it played ends (`heldToken`: it held it).
    virtual void OnSelfRemoved(bool heldToken) = 0;
    // The apply button's text once this client was removed.
    virtual QString ApplyTextAfterRemoval() const;

    IRoomHost& host_;
    std::unique_ptr<MessageWindow> messages_;
    // Its lock guards the member tables, the film offer and the chat part's message queue.
    std::unique_ptr<CinemaRoom> room_;
    uint32_t contextMember_ = 0;

    std::map<int, QPushButton*> buttons_;
    CStretchPicBox* strip_ = nullptr;  // 1096, the window's foot
    QTreeWidget* audience_ = nullptr;  // 1016
    QTreeWidget* admins_ = nullptr;    // 1091
    QTreeWidget* token_ = nullptr;     // 1010
    CinemaChat* chat_ = nullptr;       // panes, editor, tool bar, 1014 and 1050: a child widget

private:
    std::intptr_t WindowProc(unsigned msg, WParam wParam, LParam lParam);
    void OnListSelection(QTreeWidget* list);
    void OnListContextMenu(QTreeWidget* list, const QPoint& pos);
    void PopupAndRun(const std::vector<std::pair<int, QString>>& items,
                     const std::function<void(int)>& run);
    void OnNoticeEffect(uint16_t code, uint32_t who);

    // ---- IRoomEntryView
    int WaitEntryReply(int code, std::function<bool()> request) override;
    std::optional<std::string> AskEntryPassword() override;
    bool EntryVisible() override { return isVisible(); }
    void OnMembersReset() override;

    std::string className_;
};
