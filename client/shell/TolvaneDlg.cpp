/*
 * Builds the main window and routes what reaches it: records and messages of the session, menu and
 * tray commands, outlook bar notifications, the status timer and window events. Handlers mostly
 * pass the work to the parts of ClientSystem and then refresh the bar, the tree or the tray. The
 * maps in the shared tables are read under tables_.lock, and the list and tree widgets are filled
 * after it is released. exec runs the start-up before the modal loop, done raises the exit flag,
 * and OnDestroy shuts the system down while the window's members still exist.
 */
#include "client/shell/TolvaneDlg.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "client/friends/FriendHost.h"
#include "client/guide/GuideHost.h"
#include "client/guide/TodayProgramDlg.h"
#include "client/platform/Automation.h"
#include "common/ExitFlag.h"
#include "client/platform/QtGbk.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/media/MediaPlayer.h"
#include "client/rooms/CinemaRoomHost.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "client/session/LoginDlg.h"
#include "client/session/ModifyPassDlg.h"
#include "client/session/SessionAutomation.h"
#include "client/session/SessionServerRequests.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/session/SysInfoSocketClient.h"
#include "client/session/UserInfoDlg.h"
#include "client/shell/CinemaTreeCtrl.h"
#include "client/shell/FriendStatListener.h"
#include "client/shell/DesktopOpen.h"
#include "common/ErrorLog.h"
#include "client/platform/LocalFiles.h"
#include "client/shell/MainWindowLogic.h"
#include "client/shell/OptionDlg.h"
#include "client/shell/Options.h"
#include "client/shell/PopAdsDlg.h"
#include "client/platform/ShellIcons.h"
#include "client/shell/SplashScreenEx.h"
#include "client/shell/VersionDlgs.h"
#include "client/shell/Versions.h"
#include "client/transfer/SearchDlg.h"
#include "client/transfer/TransferLists.h"
#include "client/transfer/TransferHost.h"
#include "uikit/TextFit.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

std::string Folder() { return AppConfig::Instance().ProfileFolder(); }

}  // namespace

// tables_ comes out of system_, so system_ has to be initialised first, and tables_ must not be
// touched once OnDestroy has reset system_.
CTolvaneDlg::CTolvaneDlg(QWidget* parent)
    : QDialog(parent),
      messages_(std::make_unique<MessageWindow>(
          this, "CTolvaneDlg::WindowProc",
          [this](unsigned msg, WParam w, LParam l) { return WindowProc(msg, w, l); })),
      system_(std::make_unique<ClientSystem>(static_cast<IClientWindow&>(*this))),
      tables_(system_->Tables()) {
    setObjectName(QStringLiteral("102"));
    setWindowTitle(QStringLiteral("Tolvane"));
    setWindowIcon(ProgramIcon());
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);

    messages_->OnRecord(WM_ROOM_LIST, [this](std::span<const uint8_t> p) {
        Guarded("CTolvaneDlg::OnCinemaList", [&] { OnCinemaList(p); });
    });
    messages_->OnRecord(WM_FRIEND_LIST, [this](std::span<const uint8_t> p) {
        Guarded("CTolvaneDlg::OnFriendList", [&] { OnFriendList(p); });
    });
    messages_->OnRecord(WM_USER_PROFILE, [this](const UserInfo& u) {
        Guarded("CTolvaneDlg::ProcessGetUserInfo", [&] { ProcessGetUserInfo(u); });
    });
    messages_->OnRecord(WM_ROOM_USER_COUNTS, [this](std::span<const uint8_t> p) {
        Guarded("CTolvaneDlg::GetCinemaUserNumList", [&] { ShowCinemaUserNums(p); });
    });
    messages_->OnRecord(WM_ADVERTISEMENT, [this](const Advertisement& ad) {
        Guarded("CTolvaneDlg::OnAdvertisement", [&] { OnAdvertisement(ad); });
    });
    // The search window is made by the first OnFilmSearch; results that arrive while there is none
    // are dropped.
    messages_->OnRecord(WM_FILM_SEARCH_RESULT, [this](std::span<const uint8_t> p) {
        Guarded("CSearchDlg::AddTransFile", [&] {
            if (search_) search_->AddTransFile(p);
        });
    });
    // The provider registered here is not taken back by this class, so it holds a weak pointer
    // only. When OnDestroy resets stateHook_ the lock fails, and a later state query adds nothing
    // instead of reaching a destroyed window.
    stateHook_ = std::make_shared<const CTolvaneDlg*>(this);
    Automation::AddStateProvider(
        [weak = std::weak_ptr<const CTolvaneDlg*>(stateHook_)](nlohmann::json& out) {
            if (auto p = weak.lock(); p && *p) (*p)->DescribeState(out);
        });

    BuildMenu();

    // The outlook bar and its folders.
    bar_ = new COutlookBar(this);
    // A provisional place; resizeEvent lays the bar out from the real window size.
    bar_->setGeometry(0, 0, 190, 300);
    std::vector<QIcon> images = ShellImageList();
    bar_->SetImageList(images);
    friendsFolder_ = bar_->AddFolder(Q(kFolderFriends));
    roomsFolder_ = bar_->AddFolder(Q(kFolderRooms));
    TransferListActions actions;
    actions.openSearch = [this] { Guarded("CTolvaneDlg::OnFilmSearch", [&] { OnFilmSearch(); }); };
    actions.shareFilm = [this] { Guarded("CTolvaneDlg::OnMovieShare", [&] { OnMovieShare(); }); };
    // downloadsFolder_ is read when the action runs, not when the lambda is made, so it may be
    // captured here although AddFolderControl assigns it further down.
    actions.showDownloads = [this] { bar_->SetCurrentFolder(downloadsFolder_); };
    actions.play = [](const QString& path) { PlayWithExternalPlayer(path); };
    actions.openFolder = [](const QString& folder) { OpenLocalFolder(folder); };
    transferLists_ = std::make_unique<TransferLists>(system_->Transfers(), std::move(actions));
    downloadsFolder_ =
        bar_->AddFolderControl(Q(kFolderDownloads), transferLists_->Downloads());
    sharesFolder_ = bar_->AddFolderControl(Q(kFolderShares), transferLists_->Shares());
    {
        GuideLinks links;
        links.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> p) {
            return system_->Session().SendServerMsg(h, p);
        };
        links.selfClient = [this] { return tables_.clientNumber.load(); };
        links.privileged = TodayFilm().privileged;
        links.lists = transferLists_.get();
        links.openWebPage = [](const QString& a) { OpenWebAddress(a); };
        links.playExternal = [](const QString& path) { PlayWithExternalPlayer(path); };
        guide_ = new CTodayProgramDlg(std::move(links), system_->Guide(), this);
        // The guide stays hidden until showEvent places it at the right edge of this window.
        guide_->hide();
        transferLists_->Downloads()->SetTodayFilmCommand(TodayFilm());
        transferLists_->Shares()->SetTodayFilmCommand(TodayFilm());
    }
    // Made without a parent: AddFolderControl reparents it into the bar, which then deletes it
    // with its other children.
    tree_ = new CCinemaTreeCtrl;
    tree_->SetImageList(images);
    catalogFolder_ = bar_->AddFolderControl(Q(kFolderCatalog), tree_);
    // The tree also holds the rooms that are not listed in the rooms folder.
    connect(tree_, &CCinemaTreeCtrl::RoomActivated, this, [this](int roomId) {
        Guarded("CTolvaneDlg::OnCinemaTreeActivated", [&] { system_->Rooms().OpenRoom(roomId); });
    });
    // The returned answer decides whether the bar carries out a deletion or a label edit, so it is
    // handed out of the guarded call through a local.
    bar_->SetNotifyHandler([this](const OutbarNotification& n) {
        bool answer = true;
        Guarded("CTolvaneDlg::OnOutbarNotify", [&] { answer = OnOutbarNotify(n); });
        return answer;
    });

    filmSearch_ = new QPushButton(QStringLiteral("电影搜索"), this);
    filmSearch_->setObjectName(QString::number(kBtnFilmSearch));
    shareFilm_ = new QPushButton(QStringLiteral("电影共享"), this);
    shareFilm_->setObjectName(QString::number(kBtnShareFilm));
    connect(filmSearch_, &QPushButton::clicked, this,
            [this] { Guarded("CTolvaneDlg::OnFilmSearch", [&] { OnFilmSearch(); }); });
    connect(shareFilm_, &QPushButton::clicked, this,
            [this] { Guarded("CTolvaneDlg::OnMovieShare", [&] { OnMovieShare(); }); });

    statusTimer_ = new QTimer(this);
    statusTimer_->setInterval(kStatusTimerMs);
    connect(statusTimer_, &QTimer::timeout, this,
            [this] { Guarded("CTolvaneDlg::OnTimer", [&] { OnTimer(); }); });

    // resizeEvent uses bar_ and both buttons without a null test, so the size is set after they
    // exist.
    resize(200, 520);
}

// Runs the shutdown while the members and child widgets are still alive. After this body the
// members are destroyed and then the base class deletes the remaining children, which would be too
// late for the calls ClientSystem makes back into this window.
CTolvaneDlg::~CTolvaneDlg() {
    Guarded("CTolvaneDlg::OnDestroy", [&] { OnDestroy(); });
}

void CTolvaneDlg::BuildMenu() {
    auto* bar = new QMenuBar(this);
    // resizeEvent finds the menu bar by this object name, as no member holds it. Under another
    // name it would not be placed, and the outlook bar would start at the top of the window.
    bar->setObjectName(QStringLiteral("138"));
    // Adds one action, gives it the command id the automation interface knows it by, and runs fn
    // through Guarded when it is triggered. The connection keeps `where` as a bare pointer, so it
    // has to be a string literal or something else that outlives the action.
    auto add = [this](QMenu* menu, int id, const char* text, std::function<void()> fn,
                      const char* where) {
        QAction* a = menu->addAction(Q(text));
        Automation::SetCommandId(a, id);
        connect(a, &QAction::triggered, this, [fn = std::move(fn), where] { Guarded(where, fn); });
        return a;
    };
    QMenu* system = bar->addMenu(QStringLiteral("系统(&S)"));
    add(
        system, kCmdRelogin, "重新登录(&S)", [this] { OnRelogin(); }, "CTolvaneDlg::OnRelogin");
    system->addSeparator();
    add(
        system, kCmdClose, "关闭(&C)", [this] { close(); }, "CTolvaneDlg::OnClose");
    QMenu* friends = bar->addMenu(QStringLiteral("好友(&F)"));
    add(
        friends, kCmdAddFriend, "添加好友(&A)",
        [this] { system_->Friends().RunAddFriend(this); }, "CTolvaneDlg::OnAddFriend");
    QMenu* films = bar->addMenu(QStringLiteral("视频(&V)"));
    add(
        films, kCmdFilmSearch, "视频搜索(&S)", [this] { OnFilmSearch(); },
        "CTolvaneDlg::OnFilmSearch");
    add(
        films, kCmdShareFilm, "视频共享(&E)", [this] { OnMovieShare(); },
        "CTolvaneDlg::OnMovieShare");
    QMenu* settings = bar->addMenu(QStringLiteral("设置(&O)"));
    add(
        settings, kCmdOptions, "参数设置", [this] { OnOptions(); }, "CTolvaneDlg::OnOptions");
    add(
        settings, kCmdSoundSettings, "音频设置(&O)", [this] { OnSoundSettings(); },
        "CTolvaneDlg::OnSoundSettings");
    settings->addSeparator();
    add(
        settings, kCmdProfile, "个人资料(&P)", [this] { OnProfile(); }, "CTolvaneDlg::OnProfile");
    add(
        settings, kCmdPassword, "修改密码", [this] { OnPassword(); }, "CTolvaneDlg::OnPassword");
    QMenu* tools = bar->addMenu(QStringLiteral("工具(&T)"));
    add(
        tools, kCmdConverter, "影片格式转换", [this] { OnConverter(); },
        "CTolvaneDlg::OnConverter");
    QMenu* help = bar->addMenu(QStringLiteral("帮助(&H)"));
    add(
        help, kCmdAbout, "关于...(&A)", [this] { OnAbout(); }, "CTolvaneDlg::OnAbout");

    // Tray menu 155; its actions live here so that they answer commands even without a tray.
    trayMenu_ = new QMenu(this);
    trayMenu_->setObjectName(QStringLiteral("155"));
    add(
        trayMenu_, kCmdTrayToggle, "打开 Tolvane", [this] { OnTrayToggle(); },
        "CTolvaneDlg::OnTrayToggle");
    add(
        trayMenu_, kCmdAppExit, "退出", [this] { close(); }, "CTolvaneDlg::OnAppExit");
}

// ---------------------------------------------------------------- start-up

int CTolvaneDlg::exec() {
    bool go = false;
    initialising_ = true;
    Guarded("CTolvaneDlg::OnInitDialog", [&] { go = OnInitDialog(); });
    initialising_ = false;
    if (splash_) splash_->Hide();
    if (!go || Ending()) {
        // When the window was closed during the start-up, done has already run and set closing_;
        // it is called here only for the other cases, a failed start-up or an exit flag raised
        // elsewhere.
        if (!closing_) done(QDialog::Rejected);
        return QDialog::Rejected;
    }
    return QDialog::exec();
}

// closing_ covers this window's own done, ExitRequested an exit flag raised from any other place.
bool CTolvaneDlg::Ending() const { return closing_ || ExitRequested(); }

bool CTolvaneDlg::OnInitDialog() { return system_->Start(); }

// Waits about `ms` milliseconds in a nested event loop, so painting, timers and posted messages go
// on meanwhile. The window can therefore be closed before this returns, which a caller finds out
// from Ending.
void CTolvaneDlg::Pump(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void CTolvaneDlg::ShowSplash() {
    splash_ = new CSplashScreenEx(this);
    splash_->SetText(QStringLiteral("正在启动 Tolvane..."));
    splash_->Show();
}

void CTolvaneDlg::HideSplash() {
    if (splash_) splash_->Hide();
}

// The splash stays on top of other windows, so it is sent away before the box opens. When the
// program is already ending the box is left out, since its modal loop would hold up the exit until
// somebody answered it.
void CTolvaneDlg::FailStartup(const QString& text, const QString& caption) {
    if (splash_) splash_->Hide();
    if (!Ending()) ShowMessageBox(this, text, QMessageBox::Ok, QMessageBox::Warning, caption);
}

void CTolvaneDlg::ShowLowServerVersion(const QString& newest, const QString& address) {
    CLowServerVerDlg dlg(this);
    dlg.SetVersionText(newest);
    dlg.SetDownloadAddress(address);
    dlg.exec();
}

bool CTolvaneDlg::EndForNewerClient(const QString& newest, const QString& address) {
    CLowClientVerDlg dlg(this);
    dlg.SetVersionText(newest);
    dlg.SetDownloadAddress(address);
    return dlg.exec() == QDialog::Accepted;
}

bool CTolvaneDlg::Login() {
    CLoginDlg login(system_->Requests(), Folder(), AppConfig::Instance().PasswordKey(), this);
    return login.exec() == QDialog::Accepted;
}

void CTolvaneDlg::StartStatusTimer() {
    statusTimer_->start();
    // Fills the caption and the download rate at once instead of after the first kStatusTimerMs.
    OnTimer();
}

void CTolvaneDlg::ShowTray() {
    // The icon comes first, because ShowBalloon shows a message only through a visible tray icon.
    CreateTrayIcon();
    ShowBalloon(QStringLiteral("Tolvane"), QStringLiteral("Tolvane"));
}

void CTolvaneDlg::ShowRoomsFolder() { bar_->SetCurrentFolder(roomsFolder_); }

void CTolvaneDlg::ShowFriendName(int userId, const std::string& nickname) {
    // The items carry the user id as their data. A user who is not in the folder gives -1 and
    // changes nothing.
    int item = bar_->FindItemByData(friendsFolder_, userId);
    if (item >= 0) bar_->SetItemText(friendsFolder_, item, Gbk::ToQString(nickname));
}

// ---------------------------------------------------------------- the session's acts

void CTolvaneDlg::OnCommand(int id) {
    // ID_RELOGIN is the one command answered here; other ids are ignored.
    if (id == ID_RELOGIN) Guarded("CTolvaneDlg::OnRelogin", [&] { OnRelogin(); });
}

void CTolvaneDlg::CloseMainWindow() { close(); }

// Dispatches the messages that carry no record. Where a message has an argument it is in `w`:
// WM_OPEN_CHAT with w = 1001 calls NewFriendChat(1001). The result is 0 for handled and dropped
// messages alike.
std::intptr_t CTolvaneDlg::WindowProc(unsigned msg, WParam w, LParam l) {
    switch (msg) {
        case WM_CATALOG_LOADED:
            Guarded("CTolvaneDlg::LoadCinemaCatalog", [&] { LoadCinemaCatalog(); });
            break;
        case WM_FRIEND_OFFLINE:
            Guarded("CTolvaneDlg::LoadFriendList", [&] { LoadFriendList(); });
            break;
        case WM_ADMIN_APPROVED:
            Guarded("CTolvaneDlg::OnAgreeCinemaAdmin",
                    [&] { system_->Rooms().OnAdminApproved(static_cast<int>(w)); });
            break;
        case WM_FRIEND_REQUEST:
            Guarded("CTolvaneDlg::OnAgreeFriend", [&] {
                // The message itself carries no data: the requester and the reason lie in the
                // shared tables. They are copied under the lock, and the lock is released before
                // OnFriendRequest runs, so the handler does not keep other threads waiting.
                int requester = 0;
                std::string reason;
                {
                    std::lock_guard guard(tables_.lock);
                    requester = tables_.friendRequester;
                    reason = tables_.friendRequestReason;
                }
                system_->Friends().OnFriendRequest(requester, reason);
            });
            break;
        case WM_OPEN_CHAT:
            Guarded("CTolvaneDlg::NewFriendChat",
                    [&] { system_->Friends().NewFriendChat(static_cast<int>(w)); });
            break;
        case WM_TRANSFER_FORBIDDEN:
            system_->Transfers().ForbidTransFile(static_cast<uint32_t>(w));
            break;
        case WM_CONNECTION_LOST:
            Guarded("CTolvaneDlg::OnConnectionLost", [&] {
                system_->Session().OnConnectionLost();
                // Shows the lost connection in the caption now, without waiting for the next tick.
                OnTimer();
            });
            break;
        default:
            // A message without a handler here is dropped.
            break;
    }
    return 0;
}

// ---------------------------------------------------------------- rooms and catalogue

void CTolvaneDlg::OnCinemaList(std::span<const uint8_t> payload) {
    for (const RoomRecord& room : tables_.AddCinemaList(payload)) AddCinema(room);
}

// A listed room appears twice, in the rooms folder and in the tree; any other room is in the tree
// alone. The room id stored as item data is what a click and ShowCinemaUserNums use to find the
// room again, so it must stay the id and not an index.
void CTolvaneDlg::AddCinema(const RoomRecord& room) {
    if (room.listed)
        bar_->InsertItem(roomsFolder_, -1, RoomItemText(room), kImageRoomItem, room.roomId);
    tree_->AddCinema(room);
}

void CTolvaneDlg::LoadCinemaCatalog() {
    std::map<int, CatalogGroup> groups;
    std::map<int, RoomRecord> rooms;
    {
        // Both maps are copied under one lock, so the groups and rooms belong to the same moment.
        // The tree is then built from the copies without holding the lock.
        std::lock_guard guard(tables_.lock);
        groups = tables_.groups;
        rooms = tables_.rooms;
    }
    tree_->LoadCatalog(groups, rooms);
}

// Rewrites the texts of the rooms named in the payload with their user counts. With counts {7: 12,
// 9: 3} and only room 7 in the tables, room 7 gets the text for 12 users and 9 is skipped. A room
// missing from the rooms folder is still updated in the tree.
void CTolvaneDlg::ShowCinemaUserNums(std::span<const uint8_t> payload) {
    std::map<int, int> counts = ParseCinemaUserNums(payload);
    std::map<int, RoomRecord> rooms;
    {
        std::lock_guard guard(tables_.lock);
        rooms = tables_.rooms;
    }
    for (const auto& [roomId, count] : counts) {
        // A shutdown that begins during a long list ends the work here, leaving the remaining
        // texts as they are.
        if (ExitRequested()) return;
        auto room = rooms.find(roomId);
        if (room == rooms.end()) continue;
        QString text = RoomItemText(room->second, count);
        int item = bar_->FindItemByData(roomsFolder_, roomId);
        if (item >= 0) bar_->SetItemText(roomsFolder_, item, text);
        tree_->SetRoomText(roomId, text);
    }
}

// ---------------------------------------------------------------- friends

void CTolvaneDlg::OnFriendList(std::span<const uint8_t> payload) {
    // Merges the payload into the shared tables, then raises a balloon for each accepted friend
    // who is online; client number 0 means offline. Without a known profile the balloon uses the
    // name FriendName gives, and the profile is requested. The folder is rebuilt once, after the
    // loop, not once per friend.
    std::vector<OnlineUser> accepted = tables_.MergeFriendList(payload);
    for (const OnlineUser& user : accepted) {
        if (user.clientNumber == 0) continue;
        bool known = false;
        QString name;
        {
            std::lock_guard guard(tables_.lock);
            name = FriendName(user.userId, tables_.profiles, &known);
        }
        if (!known) system_->Session().Send(MSG_USER_PROFILE, user.userId);
        ShowBalloon(Q(kFriendOnlineTitle), FriendOnlineText(name));
    }
    LoadFriendList();
}

// Rebuilds the friends folder from the tables. The items are worked out under the lock; the
// listener's ids, the widgets and the profile requests follow after its release. Because the old
// items are removed first, item indexes from before this call no longer hold, while the user id in
// the item data still finds a friend.
void CTolvaneDlg::LoadFriendList() {
    std::vector<FriendFolderItem> items;
    {
        std::lock_guard guard(tables_.lock);
        items = FriendFolderItems(tables_.friends, tables_.profiles);
    }
    std::vector<int> ids;
    for (const auto& item : items) ids.push_back(item.userId);
    // The listener gets the same ids the folder is about to show, so the two sets agree; deleting
    // a friend takes the id out of both.
    system_->FriendListener().SetFolderIds(std::move(ids));
    bar_->RemoveAllItems(friendsFolder_);
    for (const auto& item : items) {
        bar_->InsertItem(friendsFolder_, -1, item.text, item.image, item.userId);
        if (item.needsProfile) system_->Session().Send(MSG_USER_PROFILE, item.userId);
    }
}

// Stores the profile in place of an earlier one for the same user and renames the friend's item.
// The item is found by user id, so a profile of somebody outside the folder is stored without
// touching the bar.
void CTolvaneDlg::ProcessGetUserInfo(const UserInfo& user) {
    {
        std::lock_guard guard(tables_.lock);
        UserInfo kept = user;
        kept.password.clear();  // others' passwords are never kept
        tables_.profiles[user.userId] = kept;
    }
    int item = bar_->FindItemByData(friendsFolder_, int(user.userId));
    QString nick = Gbk::ToQString(user.nickname);
    // A nickname that is empty or only blanks leaves the present text, so the item does not turn
    // into an empty line.
    if (item >= 0 && !nick.trimmed().isEmpty()) bar_->SetItemText(friendsFolder_, item, nick);
}

// ---------------------------------------------------------------- outlook bar

bool CTolvaneDlg::OnOutbarNotify(const OutbarNotification& n) {
    // The folder is tested before the item data is used, since the same integer is a user id in
    // the friends folder and a room id in the rooms folder. Items of other folders need no action
    // of this window and are agreed to.
    switch (n.code) {
        case OutbarNotification::kItemClick:
            if (n.folder == friendsFolder_)
                system_->Friends().NewFriendChat(bar_->ItemData(n.folder, n.item).toInt());
            if (n.folder == roomsFolder_)
                system_->Rooms().OpenRoom(bar_->ItemData(n.folder, n.item).toInt());
            return true;
        case OutbarNotification::kLabelEdited:
            // A friend's new name goes to its entry; the item keeps it only when taken.
            if (n.folder != friendsFolder_) return true;
            return system_->Friends().RenameFriend(bar_->ItemData(n.folder, n.item).toInt(),
                                                   n.text.toStdString());
        case OutbarNotification::kFolderChange:
            // The tool box shows the downloads list, the shares list and the tree itself.
            return true;
        case OutbarNotification::kDeleteItem: {
            if (n.folder != friendsFolder_) return true;
            int friendId = bar_->ItemData(n.folder, n.item).toInt();
            if (ShowMessageBox(this, QStringLiteral("您确定删除该好友吗?"),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::Question) != QMessageBox::Yes)
                return false;
            {
                std::lock_guard guard(tables_.lock);
                tables_.friends.erase(friendId);
            }
            // The friend leaves the table, then the listener, then the server is told; the bar
            // removes the item itself after the true returned below. With the table entry gone, a
            // later LoadFriendList does not bring the friend back.
            system_->FriendListener().RemoveFolderId(friendId);
            system_->Session().Send(MSG_REMOVE_FRIEND, tables_.OwnUserId(), friendId);
            return true;
        }
        case OutbarNotification::kDeleteFolder:
            return ShowMessageBox(
                       this,
                       QStringLiteral("Are you sure you want to remove the specified folder?"),
                       QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::Question) == QMessageBox::Yes;
    }
    return true;
}

// ---------------------------------------------------------------- timer, tray, advertisements

void CTolvaneDlg::OnTimer() {
    // transferLists_ is null after DestroyChildWindows, and OnTimer may still be called then. The
    // connection state is atomic and needs no lock.
    if (transferLists_) transferLists_->Downloads()->UpdateDownRate();
    setWindowTitle(CaptionText(tables_.connectionState.load()));
}

void CTolvaneDlg::CreateTrayIcon() {
    // A second call keeps the existing icon.
    if (tray_) return;
    tray_ = new QSystemTrayIcon(ShellIcon(kTrayIconId), this);
    tray_->setToolTip(QStringLiteral("Tolvane"));
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        Guarded("CTolvaneDlg::OnTrayNotify", [&] {
            if (r == QSystemTrayIcon::DoubleClick || r == QSystemTrayIcon::Trigger) OnTrayToggle();
        });
    });
    // The object is made even on a desktop without a tray, but not shown there. That is why the
    // other methods test isVisible and not just the pointer.
    if (QSystemTrayIcon::isSystemTrayAvailable()) tray_->show();
}

void CTolvaneDlg::ShowBalloon(const QString& title, const QString& text) {
    // Kept even when no balloon can be shown, so that DescribeState reports the last one on a
    // desktop without a tray too.
    lastBalloonTitle_ = title;
    lastBalloonText_ = text;
    if (tray_ && tray_->isVisible()) tray_->showMessage(title, text, QSystemTrayIcon::Information);
}

// Switches between the visible window and the tray. With a visible icon the first call sets
// inTray_ and hides the window, and the next clears it and brings the window to the front. The
// icon is not asked for when inTray_ is already set, so a hidden window can come back even if the
// tray has gone.
void CTolvaneDlg::OnTrayToggle() {
    // Without a tray a hidden window could not come back: it stays as it is.
    if (!inTray_ && !(tray_ && tray_->isVisible())) {
        showNormal();
        return;
    }
    inTray_ = !inTray_;
    if (inTray_) {
        hide();
    } else {
        showNormal();
        raise();
        activateWindow();
    }
}

void CTolvaneDlg::OnAdvertisement(const Advertisement& ad) {
    // Each advertisement gets a window of its own. Closing one only hides it, and the object stays
    // until DestroyChildWindows deletes the windows in adWindows_.
    auto* dlg = new CPopAdsDlg(this);
    adWindows_.push_back(dlg);
    dlg->SizeFor(ad.width, ad.height);
    dlg->Navigate(Gbk::ToQString(ad.address));
    dlg->show();
}

// ---------------------------------------------------------------- commands

void CTolvaneDlg::OnRelogin() {
    // Logging in again means a new process: the user list is rewritten for it, then it is started
    // with this one's profile folder, server and bind address, and this window closes. When the
    // list cannot be written nothing is started and the present session goes on.
    if (!RewriteUserListForRelogin(Folder())) {
        ShowMessageBox(this, QStringLiteral("无法写入文件 UserList.dat"), QMessageBox::Ok,
                       QMessageBox::Warning);
        return;
    }
    const AppConfig& cfg = AppConfig::Instance();
    QStringList args = {QStringLiteral("--profile"), QString::fromStdString(cfg.ProfileFolder()),
                        QStringLiteral("--server"),  QString::fromStdString(cfg.ServerAddress()),
                        QStringLiteral("--bind"),    QString::fromStdString(cfg.BindAddress())};
    if (cfg.Headless()) args << QStringLiteral("--headless");
    if (!cfg.ControlPath().empty()) {
        // The new instance takes over the control socket: this one lets it go first.
        args << QStringLiteral("--control") << QString::fromStdString(cfg.ControlPath());
        Automation::Stop();
    }
    QProcess::startDetached(QCoreApplication::applicationFilePath(), args);
    close();
}

void CTolvaneDlg::OnOptions() {
    // The dialog is given this local set, and the system receives it only after the dialog is
    // accepted; cancelling changes nothing.
    OptionData options = CurrentOptions();
    COptionDlg dlg(options, this);
    if (dlg.exec() == QDialog::Accepted) system_->SetOptions(options);
}

// Without a room's film the dialog works on the microphone's set; a new one replaces the last.
void CTolvaneDlg::OnSoundSettings() {
    delete soundDlg_.data();
    soundDlg_ = new CSoundSettingsDlg(system_->SoundInputSettings(), SoundSettings::kMicrophone,
                                      this);
    soundDlg_->ShowDialog();
}

void CTolvaneDlg::OnProfile() { OpenOwnProfile(system_->Requests(), this); }

void CTolvaneDlg::OnPassword() { OpenChangePassword(system_->Requests(), this); }

void CTolvaneDlg::OnConverter() {
    // The converter is installed beside the client; in the build tree it has its own folder.
    QString dir = QCoreApplication::applicationDirPath();
    // The first executable found is started. For a client in /opt/app these are /opt/app/plovern
    // and then /opt/converter/plovern.
    for (const QString& path :
         {dir + QStringLiteral("/plovern"), dir + QStringLiteral("/../converter/plovern")}) {
        if (QFileInfo(path).isExecutable()) {
            QProcess::startDetached(path, {});
            return;
        }
    }
    ShowMessageBox(this, QStringLiteral("找不到影片格式转换程序 plovern"), QMessageBox::Ok,
                   QMessageBox::Warning);
}

void CTolvaneDlg::OnFilmSearch() {
    // From a list's menu the pop-up may still be open when the main menu's twin runs.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    // Made on first use and kept: later calls show and raise the same window.
    if (!search_) {
        search_ = new CSearchDlg(
            *transferLists_,
            [this](const FilmSearchRecord& record) {
                auto bytes = record.Packed();
                system_->Session().Send(MSG_SEARCH_FILMS, 0, 0, {}, tables_.clientNumber.load(),
                                        0, bytes);
            },
            this);
        search_->setWindowFlag(Qt::Window);
        search_->SetTodayFilmCommand(TodayFilm());
    }
    search_->show();
    search_->raise();
}

// Packs the privilege test and the setter for today's film as callbacks for the lists, the search
// window and the guide. The privilege is looked up at each call, under the lock, so a profile that
// arrives after those widgets were built still counts.
TodayFilmCommand CTolvaneDlg::TodayFilm() {
    TodayFilmCommand command;
    command.privileged = [this] {
        std::lock_guard guard(tables_.lock);
        return IsPrivilegedUser(tables_.ownProfile);
    };
    command.set = [this](uint32_t fileId) {
        // The constructor hands this callback out, and guide_ is also null after the child windows
        // are destroyed, so it is tested at the time of the call.
        if (guide_) guide_->SetTodayMovie(fileId);
    };
    return command;
}

void CTolvaneDlg::OnMovieShare() {
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    transferLists_->OnMovieShare(this);
}

void CTolvaneDlg::OnAbout() {
    CAboutDlg dlg(this);
    dlg.exec();
}

// ---------------------------------------------------------------- window events

void CTolvaneDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    int top = 0;
    if (auto* menu = findChild<QMenuBar*>(QStringLiteral("138"))) {
        top = menu->sizeHint().height();
        // As wide as the window: what does not fit goes behind the bar's extension button.
        menu->setGeometry(0, 0, width(), top);
    }
    // For a 200 x 520 window and a menu 24 high, h is 496: the bar takes 194 x 463 from (3, 27)
    // down to 490, and the buttons stand at 494 to 516, leaving 4 pixels below. In a very small
    // window the differences turn negative, so the bar's size is held at 0 or more.
    int w = width(), h = height() - top;
    bar_->setGeometry(3, top + 3, std::max(0, w - 6), std::max(0, h - 33));
    filmSearch_->setGeometry(3, top + h - 26, 60, 22);
    shareFilm_->setGeometry(65, top + h - 26, 60, 22);
    TextFit::FitRow({filmSearch_, shareFilm_});
}

void CTolvaneDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    Guarded("CTolvaneDlg::OnShowWindow", [&] {
        // The pair of this window and the programme guide is centred together, the guide to
        // the right, tops aligned, each keeping its size.
        if (!placed_) {
            // The centring happens on the first show only, so a window coming back from the tray
            // stays where the user left it.
            placed_ = true;
            if (QScreen* screen = this->screen()) {
                QSize guideFrame = guide_ ? guide_->frameGeometry().size() : QSize();
                move(PlaceGuidePair(frameGeometry().size(), guideFrame,
                                    screen->availableGeometry()));
            }
        }
        if (guide_) {
            // Done at each show: with this window's frame at (100, 50) and 200 wide, the guide
            // goes to (300, 50).
            guide_->move(frameGeometry().topLeft() + QPoint(frameGeometry().width(), 0));
            guide_->show();
        }
    });
}

void CTolvaneDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
        tray_ && tray_->isVisible()) {
        // Minimising with a visible tray icon becomes hiding in the tray. It waits for the next
        // turn of the event loop, so the state change is finished before the state is altered
        // again. The minimised flag is cleared for the later return, and inTray_ is set to false
        // so that OnTrayToggle takes its hiding branch.
        QTimer::singleShot(0, this, [this] {
            Guarded("CTolvaneDlg::OnSize", [&] {
                setWindowState(windowState() & ~Qt::WindowMinimized);
                inTray_ = false;
                OnTrayToggle();
            });
        });
    }
}

void CTolvaneDlg::closeEvent(QCloseEvent* event) {
    // Closed while the start-up still runs (the window is not shown yet): the program ends too.
    if (!isVisible() && !closing_) done(QDialog::Rejected);
    QDialog::closeEvent(event);
}

void CTolvaneDlg::done(int result) {
    // Set first, so that closeEvent and exec see that done has run and do not call it again.
    closing_ = true;
    // Every worker loop polls the exit flag; it is set before anything is torn down.
    tables_.connectionWanted = false;
    // The modal children below run event loops nested inside this window's own. Rejecting them
    // lets those loops return, so that exec can return as well; findChildren also reaches dialogs
    // opened by other dialogs.
    RequestExit();
    // A start-up window still open ends with the program.
    for (QDialog* child : findChildren<QDialog*>())
        if (child->isVisible() && child->isModal()) child->done(QDialog::Rejected);
    QDialog::done(result);
}

// ---------------------------------------------------------------- shutdown

void CTolvaneDlg::OnDestroy() {
    // Makes a repeated call harmless, as system_ is null after the first.
    if (destroyed_) return;
    destroyed_ = true;
    // 1. nothing new starts; senders blocked on this window are let go.
    tables_.connectionWanted = false;
    RequestExit();
    messages_->Close();
    // DescribeState uses system_, so state queries are cut off before the shutdown starts.
    stateHook_.reset();

    // The system's order; it calls back for the child windows and the status timer.
    system_->Shutdown();
    // Reset only after Shutdown has returned, because DestroyChildWindows still reaches the
    // friends' windows through system_.
    system_.reset();
}

void CTolvaneDlg::DestroyChildWindows() {
    // The search window and the lists let go of the transfer host before the system goes.
    delete search_.data();
    // The guide's links hold a bare pointer to the transfer lists and the search window was given
    // a reference to them, so both go before transferLists_. Deleting is harmless for a window
    // that was never made, since the pointer is null.
    delete guide_.data();
    transferLists_.reset();
    for (auto& ad : adWindows_) delete ad.data();
    adWindows_.clear();
    delete soundDlg_.data();
    system_->Friends().DestroyWindows();
}

void CTolvaneDlg::StopStatusTimer() {
    statusTimer_->stop();
    // With the icon hidden, ShowBalloon stops showing messages for the rest of the shutdown.
    if (tray_) tray_->hide();
}

// ---------------------------------------------------------------- automation

void CTolvaneDlg::DescribeState(nlohmann::json& out) const {
    // Called through the provider registered in the constructor. system_ is used without a null
    // test, which holds because OnDestroy drops stateHook_ before it resets system_.
    out["caption"] = windowTitle().toStdString();
    out["server_version_state"] = system_->ServerVersionState();
    out["client_version_state"] = system_->ClientVersionState();
    out["tray"] = {{"created", tray_ != nullptr},
                   {"in_tray", inTray_},
                   {"balloon_title", lastBalloonTitle_.toStdString()},
                   {"balloon_text", lastBalloonText_.toStdString()}};
    nlohmann::json opened = nlohmann::json::array();
    for (const QString& a : OpenedAddresses()) opened.push_back(a.toStdString());
    out["opened_addresses"] = opened;
    out["player"] = MediaPlayer::DescribeAll();
    OptionData o = CurrentOptions();
    out["options"] = {{"download_speed", o.downloadSpeed},
                      {"udp_upload_speed", o.udpUploadSpeed},
                      {"tcp_upload_speed", o.tcpUploadSpeed},
                      {"download_folder", o.downloadFolder}};
    // The friends as the folder shows them (the table size stays in "friends").
    nlohmann::json friends = nlohmann::json::array();
    {
        // Covers the friends and the profiles together, as FriendName looks each nickname up in
        // the profiles.
        std::lock_guard guard(tables_.lock);
        for (const auto& [userId, user] : tables_.friends)
            friends.push_back({{"id", userId},
                               {"nickname", FriendName(userId, tables_.profiles).toStdString()},
                               {"online", user.clientNumber != 0}});
    }
    out["friend_list"] = std::move(friends);
    system_->Friends().DescribeState(out);
}
