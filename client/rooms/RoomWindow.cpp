/*
 * Drives what the two kinds of room window share, from building the lists, buttons and chat part
 * to entering a room and keeping the rows in step with the server. Records and window messages
 * arrive through messages_, which hands them to the handlers here; a handler usually updates the
 * room unit first, then the rows, then the chat. User commands go the other way: a button, menu or
 * automation command ends in a check against the room and a header sent to the server. Member data
 * sits behind the room's lock, so it is read through WithMembers and boxes are shown only
 * afterwards. BuildRoomControls has to run before anything that lays out, fills or enters, because
 * those use the lists, chat and buttons without a null check.
 */
#include "client/rooms/RoomWindow.h"

#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "client/platform/Automation.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/platform/ShellIcons.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/CinemaChat.h"
#include "client/session/SessionWindowMsgs.h"
#include "common/ErrorLog.h"
#include "uikit/TextFit.h"

namespace {

// Label of the entry that stands for everyone; it goes with client number 0, both as a row and as
// the chat target.
constexpr const char* kAllMembers = "所有人";

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

// Icons 198 (male) and 197 (female) of the member lists: a head and shoulders in the colour.
QIcon PersonIcon(QColor colour) {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(colour.darker(150));
    p.setBrush(colour);
    p.drawEllipse(QRectF(5, 1, 6, 6));
    p.drawRoundedRect(QRectF(2, 8, 12, 7), 3, 3);
    return QIcon(pm);
}

// The image list in its order: 153, 198, 197.
QIcon MemberImage(int index) {
    // Built on the first call rather than at program start, because a QPixmap needs the running
    // GUI application.
    static const QIcon images[] = {ShellIcon(kTrayIconId), PersonIcon(QColor(40, 110, 220)),
                                   PersonIcon(QColor(230, 90, 150))};
    // An index outside 0 to 2 falls back to the first image, so -1 or 3 shows the tray icon
    // instead of reading past the array.
    return images[index >= 0 && index < 3 ? index : 0];
}

// Data role in column 0 that holds a row's client number. Deleting, selecting and the context menu
// identify a row by it and not by its text, as two members may have the same name.
constexpr uint32_t kItemClientRole = Qt::UserRole;
// The picture of the bottom strip 1096, in the program folder.
constexpr const char* kRoomStripBitmap = "background/bitmap/RoomStrip.bmp";

}  // namespace

// Sets up only the window and its message routing. The lists, chat_ and the buttons stay unset
// until BuildRoomControls runs.
RoomWindow::RoomWindow(IRoomHost& host, const char* className, const char* dialogId,
                       QWidget* parent)
    : QDialog(parent),
      host_(host),
      room_(std::make_unique<CinemaRoom>(host)),
      className_(className) {
    setObjectName(dialogId);
    setWindowTitle(Q("电影院"));
    setModal(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    // Plain messages go to WindowProc; the codes registered below with OnRecord arrive as typed
    // records in their own handlers.
    messages_ = std::make_unique<MessageWindow>(
        this, Where("WindowProc"),
        [this](unsigned msg, WParam w, LParam l) { return WindowProc(msg, w, l); });
    messages_->OnRecord(WM_ROOM_NOTICE, [this](const FriendMessage& m) { OnCinemaMsg(m); });
    messages_->OnRecord(WM_CHAT_NOTICE, [this](const FriendMessage& m) {
        // The entry was refused: the reason is shown after the sender is let go.
        QString text = Gbk::ToQString(m.text);
        // The text is captured by value because m is only a reference and this runs after the
        // handler has returned. Passing the window as context drops the call if the window is
        // destroyed first.
        QTimer::singleShot(0, this, [this, text] {
            Guarded(Where("OnCinemaRefused").c_str(), [&] {
                ShowBox(text);
                close();
            });
        });
    });
    messages_->OnRecord(WM_USER_ENTERED, [this](const OnlineUser& u) { OnEnterCinema(u); });
    messages_->OnRecord(WM_ROOM_USERS, [this](std::span<const uint8_t> p) { OnCinemaUserList(p); });
    messages_->OnRecord(WM_ROOM_FILM, [this](const FriendOffer& offer) { OnRoomFilm(offer); });
}

RoomWindow::~RoomWindow() = default;

WindowHandle RoomWindow::Handle() const { return messages_->Handle(); }

// The log name is put together once, when the slot is made, and is owned by the returned function
// together with fn.
std::function<void()> RoomWindow::GuardedSlot(const char* method, std::function<void()> fn) const {
    return [where = Where(method), fn = std::move(fn)] { Guarded(where.c_str(), fn); };
}

// ---------------------------------------------------------------- creation

QPushButton* RoomWindow::AddButton(int id, const char* text) {
    // The id serves as object name, for lookup with findChild, and as key in buttons_. The window
    // owns the button as its parent; the map only points to it. Indexing the map with an id that
    // was never added yields a null pointer.
    auto* b = new QPushButton(Q(text), this);
    b->setObjectName(QString::number(id));
    buttons_[id] = b;
    return b;
}

void RoomWindow::BuildRoomControls() {
    strip_ = new CStretchPicBox(this);
    strip_->setObjectName("1096");
    // Without a profile folder there is no path to build, so the strip stays without a picture.
    if (!AppConfig::Instance().ProfileFolder().empty())
        strip_->SetBitmap(QString::fromStdString(
            AppConfig::Instance().ProfilePath(kRoomStripBitmap)));

    AddButton(kBtnClose, "关闭(&C)");
    AddButton(kBtnKick, "剔出(&K)");
    AddButton(kBtnTokenMenu, "播序(&T)");
    AddButton(kBtnPassword, "密码设置(&P)");

    // Makes one single-column member list. Each connection captures the list itself, so the shared
    // handlers know which of the three was used.
    auto list = [&](int id, const char* column) {
        auto* l = new QTreeWidget(this);
        l->setObjectName(QString::number(id));
        l->setColumnCount(1);
        l->setHeaderLabels({Q(column)});
        l->setRootIsDecorated(false);
        l->header()->setDefaultAlignment(Qt::AlignLeft);
        l->setColumnWidth(0, 155);
        l->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(l, &QTreeWidget::itemSelectionChanged, this,
                GuardedSlot("OnLvnItemchangedList", [this, l] { OnListSelection(l); }));
        // Guarded in place because GuardedSlot takes functions without arguments and this signal
        // carries the click position.
        connect(l, &QTreeWidget::customContextMenuRequested, this, [this, l](const QPoint& pos) {
            Guarded(Where("OnNMRclickList").c_str(), [&] { OnListContextMenu(l, pos); });
        });
        return l;
    };
    token_ = list(kListToken, "播序");
    admins_ = list(kListAdmins, "管理员      (点击申请)");
    audience_ = list(kListAudience, "在线观众");
    // A header emits sectionClicked only when its sections are clickable; applying for
    // administrator hangs on that click.
    admins_->header()->setSectionsClickable(true);
    connect(admins_->header(), &QHeaderView::sectionClicked, this,
            GuardedSlot("OnHdnItemclickListToken", [this] { OnHdnItemclickListToken(); }));

    // The chat part reaches the room, the session and this window only through these callbacks.
    // They capture this, which holds because the chat is a child widget of the window.
    CinemaChatHost chatHost;
    chatHost.ownClientNumber = [this] { return room_->OwnClientNumber(); };
    chatHost.loggedIn = [this] { return host_.Tables().loggedIn.load(); };
    chatHost.connected = [this] {
        return host_.Tables().connectionState.load() != kConnDisconnected;
    };
    chatHost.roomId = [this] { return room_->CurrentRoomId(); };
    chatHost.isMember = [this](uint32_t c) { return room_->IsMember(c); };
    chatHost.findUserName = [this](uint32_t c) { return Gbk::ToUtf8(room_->FindUserName(c)); };
    chatHost.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
        return host_.SendServerMsg(h, p);
    };
    chatHost.openMemberMenu = [this](uint32_t c) { ShowMemberMenu(c); };
    chatHost.applyNotice = [this](const FriendMessage& m) { ApplyNoticeEffect(m); };
    chatHost.relayout = [this] { Layout(); };
    // The chat gets the room's lock as well, so its message queue and the member tables are
    // guarded by the same one.
    chat_ = new CinemaChat(std::move(chatHost), &room_->Lock(), this);
    // The chat column starts at 500 and keeps 10 to the right: never narrower than its tool row.
    setMinimumWidth(510 + chat_->ToolRowWidth());

    connect(buttons_[kBtnClose], &QPushButton::clicked, this, [this] { close(); });
    connect(buttons_[kBtnPassword], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonPass", [this] { OnBnClickedButtonPass(); }));
    connect(buttons_[kBtnKick], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonKick", [this] {
                // KickReasonText supplies the menu label here and the reason sent in OnKick, so
                // what the administrator picks is what goes out.
                std::vector<std::pair<int, QString>> items;
                for (int id = 113; id <= 117; ++id) items.emplace_back(id, Q(KickReasonText(id)));
                PopupAndRun(items, [this](int id) { OnKick(id); });
            }));
    connect(buttons_[kBtnTokenMenu], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonToken", [this] {
                PopupAndRun({{118, Q("向前排一位")}, {119, Q("向后排一位")}, {120, Q("剔出播序")}},
                            [this](int id) { OnToken(id); });
            }));

    // The same handlers as the popup entries, reachable by command id without opening a menu.
    for (int id : {113, 114, 115, 116, 117})
        Automation::AddCommand(this, id, [this, id] { OnKick(id); });
    for (int id : {118, 119, 120}) Automation::AddCommand(this, id, [this, id] { OnToken(id); });
    // The context menu acts on the member a right click picked; automation picks by selecting.
    Automation::AddCommand(this, kCmdAddFriend, [this] {
        contextMember_ = SelectedMember();
        OnAddFriend();
    });
    Automation::AddCommand(this, kCmdShowUserInfo, [this] {
        contextMember_ = SelectedMember();
        OnShowUserInfo();
    });
    // The header of list 1091 has no id of its own: its click is command 1091.
    Automation::AddCommand(this, kListAdmins, [this] { OnHdnItemclickListToken(); });
}

void RoomWindow::PopupAndRun(const std::vector<std::pair<int, QString>>& items,
                             const std::function<void(int)>& run) {
    // exec blocks until the menu closes and returns null when it is dismissed, in which case run
    // is not called. The chosen id travels in the action's data.
    QMenu menu(this);
    for (const auto& [id, text] : items) {
        QAction* a = menu.addAction(text);
        Automation::SetCommandId(a, id);
        a->setData(id);
    }
    QAction* chosen = menu.exec(QCursor::pos());
    if (chosen) run(chosen->data().toInt());
}

// ---------------------------------------------------------------- layout

void RoomWindow::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Qt does not support exceptions leaving an event handler, so the layout runs inside the
    // guard.
    Guarded(Where("OnSize").c_str(), [&] { Layout(); });
}

void RoomWindow::LayoutRoomParts(int listTop, int listHeight) {
    // The lists are three adjoining columns of 160 from x = 10 to 490, which leaves a gap of 10
    // before the chat column at 500.
    const int W = width(), H = height();
    token_->setGeometry(10, listTop, 160, listHeight);
    admins_->setGeometry(170, listTop, 160, listHeight);
    audience_->setGeometry(330, listTop, 160, listHeight);
    chat_->LayoutChat(W, H);
    // Fixed places counted from the right edge, 10 apart: at a width of 1000 close spans 880 to
    // 930, kick 820 to 870, token 760 to 810 and password 680 to 750. Their lower edge is at H -
    // 42, 2 above the strip. FitRow then adjusts the row, which it is given from left to right.
    buttons_[kBtnClose]->setGeometry(W - 120, H - 62, 50, 20);
    buttons_[kBtnKick]->setGeometry(W - 180, H - 62, 50, 20);
    buttons_[kBtnTokenMenu]->setGeometry(W - 240, H - 62, 50, 20);
    buttons_[kBtnPassword]->setGeometry(W - 320, H - 62, 70, 20);
    TextFit::FitRow({buttons_[kBtnPassword], buttons_[kBtnTokenMenu], buttons_[kBtnKick],
                     buttons_[kBtnClose]},
                    TextFit::Anchor::Right);
    strip_->setGeometry(0, H - 40, W, 40);
    // The chat widget is created after these buttons and so stacks above them; raising keeps them
    // visible and clickable wherever the two overlap.
    for (int id : {kBtnClose, kBtnKick, kBtnTokenMenu, kBtnPassword}) buttons_[id]->raise();
}

// ---------------------------------------------------------------- helpers

void RoomWindow::ShowAdminButtons() {
    // The status is read once per call, so the buttons follow a change of role only when this is
    // called again.
    bool admin = room_->IsAdministrator();
    for (int id : {kBtnKick, kBtnTokenMenu, kBtnPassword}) buttons_[id]->setVisible(admin);
}

// Gives null for any other id. AddMemberRow and DeleteRows use the result unchecked, so they
// depend on getting one of these three.
QTreeWidget* RoomWindow::List(int id) const {
    switch (id) {
        case kListAudience:
            return audience_;
        case kListAdmins:
            return admins_;
        case kListToken:
            return token_;
    }
    return nullptr;
}

// Before the chat part exists the answer is 0, the same value as for everyone.
uint32_t RoomWindow::SelectedMember() const { return chat_ ? chat_->ChatTarget() : 0; }

QPushButton* RoomWindow::SendButton() const {
    // The button belongs to the chat part and is not in buttons_, so it is found by object name.
    // Callers check for null.
    return chat_->findChild<QPushButton*>(QString::number(kBtnSend));
}

// Puts the member into the one list MemberListFor chooses for this room. It does not look for an
// existing row; OnEnterCinema therefore deletes the old ones first.
void RoomWindow::AddMemberRow(const OnlineUser& user) {
    QTreeWidget* list = List(MemberListFor(user, room_->CurrentRoomId()));
    auto* item = new QTreeWidgetItem(list, {Gbk::ToQString(MemberName(user))});
    item->setIcon(0, MemberImage(MemberIcon(user.sex)));
    item->setData(0, kItemClientRole, static_cast<qulonglong>(user.clientNumber));
}

void RoomWindow::DeleteRows(uint32_t clientNumber, std::initializer_list<int> lists) {
    for (int id : lists) {
        QTreeWidget* list = List(id);
        // Runs backwards because deleting an item moves the later ones up: with rows 0 to 3,
        // deleting row 2 turns row 3 into row 2, which has already been checked. Every matching
        // row goes, and a client number of 0 would match the row for everyone.
        for (int i = list->topLevelItemCount() - 1; i >= 0; --i) {
            QTreeWidgetItem* item = list->topLevelItem(i);
            if (item->data(0, kItemClientRole).toULongLong() == clientNumber) delete item;
        }
    }
}

void RoomWindow::FillTokenRows(const std::vector<TokenRow>& rows) {
    // The list is rebuilt as a whole, so the row order is that of the queue passed in.
    token_->clear();
    for (const TokenRow& row : rows) {
        auto* item = new QTreeWidgetItem(token_, {Gbk::ToQString(row.text)});
        item->setIcon(0, MemberImage(row.icon));
        item->setData(0, kItemClientRole, static_cast<qulonglong>(row.clientNumber));
    }
}

void RoomWindow::ShowBox(const QString& text, const QString& caption) {
    ShowMessageBox(this, text, QMessageBox::Ok, QMessageBox::Information, caption);
}

// ---------------------------------------------------------------- showing and entering

void RoomWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The room keeps its own copy of the shown state, because the session's receiving thread asks
    // for it and must not touch the widget.
    room_->SetShown(true);
}

void RoomWindow::hideEvent(QHideEvent* event) {
    room_->SetShown(false);
    QDialog::hideEvent(event);
}

// Prepares the window, then runs the exchange with the server. RunEntry gets this window as its
// view and calls back for waits, the password and the member reset, so the old rows and chat
// target must be gone before it starts. Only a cancelled entry closes the window here; after any
// other failure it is left open for the caller to deal with.
bool RoomWindow::RunEnterCinema(const RoomRecord& room, const std::function<void()>& resetButtons) {
    // 1. the workers run again (the room), 3. buttons, 4. lists
    room_->BeginEntry(room);
    resetButtons();
    // The window is reused from room to room, and a removal in OnNoticeEffect leaves send, kick
    // and token disabled; they are switched on again here.
    if (QPushButton* send = SendButton()) send->setEnabled(true);
    for (int id : {kBtnKick, kBtnTokenMenu}) buttons_[id]->setEnabled(true);
    audience_->clear();
    admins_->clear();
    token_->clear();
    chat_->EnterCinema(Gbk::ToQString(room.name));
    // Back to everyone, so that a command cannot act on a member picked in the previous room.
    chat_->OnMemberSelected(0, Q(kAllMembers), false);

    // 7.-10. the entry sequence with the server
    const CinemaRoom::EntryResult result = room_->RunEntry(*this);
    if (result == CinemaRoom::EntryResult::kCancelled) {
        close();
        return false;
    }
    return result == CinemaRoom::EntryResult::kEntered;
}

void RoomWindow::ReEnterCinema() {
    if (!IsShown() || !room_->Cinema()) return;
    // A copy, since the entry takes its record by reference while the room's own record may be
    // replaced during it.
    const RoomRecord room = *room_->Cinema();
    // Cancelled by the user, or closed meanwhile: nothing to say.
    if (EnterCinema(room) || !isVisible()) return;
    close();
    // The box belongs to the parent window because this one has just been closed.
    ShowMessageBox(parentWidget(), Q("与服务器的连接中断过，未能重新进入电影院，请重新进入。"),
                   QMessageBox::Ok, QMessageBox::Information, Q("电影院"));
}

int RoomWindow::WaitEntryReply(int code, std::function<bool()> request) {
    return host_.WaitServerReply(code, this, std::move(request));
}

std::optional<std::string> RoomWindow::AskEntryPassword() {
    CInputCinemaPassDlg dlg(this);
    // A cancelled dialog gives nullopt, which stays distinct from an empty password that was
    // confirmed.
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return Gbk::FromQString(dlg.Password());
}

void RoomWindow::OnMembersReset() {
    // The member table starts again with the row for everyone.
    audience_->clear();
    auto* all = new QTreeWidgetItem(audience_, {Q(kAllMembers)});
    // Number 0 makes selecting this row address everyone; OnListSelection lets it through for that
    // reason.
    all->setData(0, kItemClientRole, 0ULL);
}

// Leaves on the room's side first, then empties the waiting chat lines and the registered members
// in one WithMembers call, as the same lock guards both.
void RoomWindow::LeaveRoom() {
    room_->Leave();
    room_->WithMembers([&](RoomMembers& m) {
        // Lines still waiting belong to the room that is being left.
        chat_->ClearQueue();
        m.registered.clear();
    });
}

// ---------------------------------------------------------------- window messages

std::intptr_t RoomWindow::WindowProc(unsigned msg, WParam wParam, LParam lParam) {
    // Returns 1 for a handled message and 0 otherwise. The four shared messages are taken first,
    // so a derived window's HandleWindowMsg does not see them.
    switch (msg) {
        case WM_USER_LEFT:
            OnExitCinema(static_cast<uint32_t>(wParam), static_cast<int>(lParam));
            return 1;
        case WM_TOKEN_LIST:
            LoadToken();
            return 1;
        case WM_ROOM_REENTER:
            ReEnterCinema();
            return 1;
        case WM_ROOM_NOTICE_EFFECT:
            OnNoticeEffect(static_cast<uint16_t>(wParam), static_cast<uint32_t>(lParam));
            return 1;
    }
    return HandleWindowMsg(msg, wParam, lParam) ? 1 : 0;
}

void RoomWindow::OnCinemaMsg(const FriendMessage& m) { chat_->OnCinemaMsg(m); }

void RoomWindow::OnEnterCinema(const OnlineUser& user) {
    room_->MemberEntered(user);
    // A member may already have a row, for instance when entering again, perhaps in a different
    // list. Clearing all three lists before adding leaves a single row.
    DeleteRows(user.clientNumber, {kListAudience, kListAdmins, kListToken});
    AddMemberRow(user);
    // Other members' arrivals get a chat line, made by passing a locally built record down the
    // same path as a received one. The client's own arrival is not announced.
    if (user.clientNumber != room_->OwnClientNumber()) {
        FriendMessage notice;
        notice.code = MSG_ROOM_ENTERED;
        notice.value1 = static_cast<int32_t>(user.clientNumber);
        OnCinemaMsg(notice);
    }
}

void RoomWindow::OnCinemaUserList(std::span<const uint8_t> payload) {
    // Adds to the rows already there and clears nothing; the emptying is done when an entry starts
    // and in OnMembersReset.
    for (const OnlineUser& u : room_->TakeUserList(payload)) AddMemberRow(u);
}

void RoomWindow::OnExitCinema(uint32_t clientNumber, int roomId) {
    // When the room does not accept the departure, neither the rows nor the chat change.
    if (!room_->MemberLeft(clientNumber, roomId)) return;
    DeleteRows(clientNumber, {kListAudience, kListAdmins, kListToken});
    FriendMessage notice;
    notice.code = MSG_LEAVE_ROOM;
    notice.value1 = static_cast<int32_t>(clientNumber);
    OnCinemaMsg(notice);
}

// ---------------------------------------------------------------- token and administration

void RoomWindow::OnToken(int command) {
    const char* text = TokenCommandText(command);
    // An unknown command has no text and is ignored, as is any command while no room is set.
    if (!text || !room_->Cinema()) return;
    const uint32_t selected = SelectedMember();
    // The refusal is worked out inside WithMembers but shown after it, so that the box does not
    // wait for the user inside that call.
    const std::optional<Refusal> refusal = room_->WithMembers(
        [&](RoomMembers& m) { return TokenCommandRefusal(selected, m.tokenQueue); });
    if (refusal) {
        ShowBox(Q(refusal->text));
        return;
    }
    // The member comes first and the room second; MSG_KICK_USER in OnKick has them the other way
    // round.
    room_->SendHeader(MSG_REORDER_TOKEN, static_cast<int32_t>(selected), room_->Cinema()->roomId,
                      text);
}

void RoomWindow::OnKick(int command) {
    const char* reason = KickReasonText(command);
    if (!reason || !room_->Cinema()) return;
    // The reason is kept as UTF-8 for the menu and converted to GBK for the server.
    room_->SendHeader(MSG_KICK_USER, room_->Cinema()->roomId,
                      static_cast<int32_t>(SelectedMember()), Gbk::FromUtf8(reason));
}

void RoomWindow::OnBnClickedButtonPass() {
    if (!room_->Cinema()) return;
    CCinemaSetPassDlg dlg(this);
    // Cancelling sends nothing, so the room's password stays as it is.
    if (dlg.exec() != QDialog::Accepted) return;
    room_->SendHeader(MSG_SET_ROOM_PASSWORD, room_->Cinema()->roomId, 0,
                      Gbk::FromQString(dlg.Password()));
}

// Despite its name this runs from the header of the administrators' list and not from the token
// list. A user id of 0 means not logged in and ends the application with a box.
void RoomWindow::OnHdnItemclickListToken() {
    if (!room_->Cinema()) return;
    const OwnIdentity own = room_->Own();
    if (own.userId == 0) {
        ShowBox(Q("您还没有登陆！不能申请管理员。"));
        return;
    }
    RoomRecord room = *room_->Cinema();
    {
        // The hours came with this entry's 1042.
        SessionTables& t = host_.Tables();
        // The session's room table is preferred and the room's own record is the fallback. The
        // braces release the lock before the dialog opens, so the session is not held up while the
        // user types.
        std::lock_guard guard(t.lock);
        auto it = t.rooms.find(room.roomId);
        if (it != t.rooms.end()) room = it->second;
    }
    CApplyCinemaAdminDlg dlg(Gbk::ToQString(room.name), room.hours, this);
    if (dlg.exec() != QDialog::Accepted) return;
    room_->SendHeader(MSG_APPLY_ADMIN, own.userId, room.roomId, Gbk::FromQString(dlg.Introduction()));
    ShowBox(Q("申请已经送出，等待批准。"), Q("确认"));
}

// ---------------------------------------------------------------- lists and context menu

void RoomWindow::OnListSelection(QTreeWidget* list) {
    QTreeWidgetItem* item = list->currentItem();
    // The signal also fires when a selection is removed, and the current item may then be
    // unselected. The chat target stays as it was in that case.
    if (!item || !item->isSelected()) return;
    const uint32_t client = static_cast<uint32_t>(item->data(0, kItemClientRole).toULongLong());
    // The client's own row does not become the target. The test for 0 matters while the own number
    // is still 0: without it the row for everyone would count as the own row and be ignored.
    if (client == room_->OwnClientNumber() && client != 0) return;
    chat_->OnMemberSelected(client, item->text(0), list == token_);
}

void RoomWindow::OnListContextMenu(QTreeWidget* list, const QPoint& pos) {
    QTreeWidgetItem* item = list->itemAt(pos);
    if (!item) return;
    ShowMemberMenu(static_cast<uint32_t>(item->data(0, kItemClientRole).toULongLong()));
}

void RoomWindow::ShowMemberMenu(uint32_t clientNumber) {
    // Set before the menu opens, because both commands read the member from this field and take no
    // argument.
    contextMember_ = clientNumber;
    PopupAndRun({{kCmdAddFriend, Q("加为好友")}, {kCmdShowUserInfo, Q("用户资料")}},
                [this](int id) {
                    if (id == kCmdAddFriend)
                        OnAddFriend();
                    else
                        OnShowUserInfo();
                });
}

void RoomWindow::OnAddFriend() {
    const OwnIdentity own = room_->Own();
    std::optional<Refusal> refusal;
    int friendId = 0;
    // The check and the lookup share one WithMembers call, so the entry that was checked is the
    // one read. The request names user ids, whereas rows and menu work with client numbers.
    room_->WithMembers([&](RoomMembers& m) {
        refusal = AddFriendRefusal(host_.Tables().loggedIn, contextMember_, own.clientNumber,
                                   m.registered);
        if (!refusal) friendId = m.registered[contextMember_].userId;
    });
    if (refusal) {
        ShowBox(Q(refusal->text));
        return;
    }
    room_->SendHeader(MSG_FRIEND_REQUEST, own.userId, friendId);
}

void RoomWindow::OnShowUserInfo() {
    // Yields either a refusal or a user id; the box and the profile window are opened outside the
    // call.
    const ProfileTarget target = room_->WithMembers([&](RoomMembers& m) {
        return ShowUserInfoTarget(contextMember_, room_->Own(), m.registered);
    });
    if (target.refusal) {
        ShowBox(Q(target.refusal->text));
        return;
    }
    host_.OpenUserProfile(target.userId, this);
}

// ---------------------------------------------------------------- notices

void RoomWindow::ApplyNoticeEffect(const FriendMessage& m) {
    if (m.code != MSG_TOKEN_REFUSED && m.code != MSG_KICK_USER) return;
    // Posted, not called directly, since the chat part may be on any thread and the lists belong
    // to the UI thread. WindowProc unpacks the code and the member again for OnNoticeEffect.
    PostMsg(Handle(), WM_ROOM_NOTICE_EFFECT, m.code, static_cast<LParam>(m.value1));
}

QString RoomWindow::ApplyTextAfterRemoval() const { return Q("申请"); }

void RoomWindow::OnNoticeEffect(uint16_t code, uint32_t who) {
    // The room updates its own state and classifies the notice; the cases below bring the window
    // into line with it.
    const NoticeEffect e = room_->TakeNoticeEffect(code, who);
    switch (e.kind) {
        case NoticeEffect::kTokenRefused:
            DeleteRows(who, {kListToken});
            break;
        case NoticeEffect::kSelfKicked:
            // What was playing ends first, using the token state recorded in the effect. Any rows
            // LoadToken leaves behind are removed by the clear that follows.
            OnSelfRemoved(e.whoHeldToken);
            LoadToken();
            room_->SetTokenHolder(0);
            token_->clear();
            audience_->clear();
            admins_->clear();
            if (QPushButton* send = SendButton()) send->setEnabled(false);
            for (int id : {kBtnKick, kBtnTokenMenu}) buttons_[id]->setEnabled(false);
            // BuildRoomControls does not create this button, so the derived window must have added
            // it before a removal can arrive.
            buttons_[kBtnApply]->setText(ApplyTextAfterRemoval());
            break;
        case NoticeEffect::kMemberKicked:
            // LoadToken takes care of the token list, so DeleteRows names only the other two.
            LoadToken();
            // An administrator who was removed leaves the administrators' list too.
            DeleteRows(who, {kListAudience, kListAdmins});
            break;
        case NoticeEffect::kNone:
            break;
    }
}
