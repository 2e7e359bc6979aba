#include "client/rooms/CinemaDlg.h"

#include <QCloseEvent>
#include <QCursor>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QTreeWidget>
#include <chrono>

#include "client/media/FilmGraph.h"
#include "client/platform/Automation.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/platform/ShellIcons.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/CinemaChat.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/transfer/TransferLists.h"
#include "common/ErrorLog.h"

namespace {

constexpr const char* kAllMembers = "所有人";
constexpr int kMediaIdleMs = 50;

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
    static const QIcon images[] = {ShellIcon(kTrayIconId), PersonIcon(QColor(40, 110, 220)),
                                   PersonIcon(QColor(230, 90, 150))};
    return images[index >= 0 && index < 3 ? index : 0];
}

constexpr uint32_t kItemClientRole = Qt::UserRole;
// The picture of the bottom strip 1096, in the program folder.
constexpr const char* kRoomStripBitmap = "background/bitmap/RoomStrip.bmp";
constexpr int kPlayTimerMs = 1000;

}  // namespace

CCinemaDlg::CCinemaDlg(IRoomHost& host, QWidget* parent)
    : QDialog(parent), host_(host), room_(std::make_unique<CinemaRoom>(host)) {
    setObjectName("130");
    setWindowTitle(Q("电影院"));
    setModal(false);
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    messages_ = std::make_unique<MessageWindow>(
        this, "CCinemaDlg::WindowProc",
        [this](unsigned msg, WParam w, LParam l) { return WindowProc(msg, w, l); });
    messages_->OnRecord(WM_ROOM_NOTICE, [this](const FriendMessage& m) { OnCinemaMsg(m); });
    messages_->OnRecord(WM_CHAT_NOTICE, [this](const FriendMessage& m) {
        // The entry was refused: the reason is shown after the sender is let go.
        QString text = Gbk::ToQString(m.text);
        QTimer::singleShot(0, this, [this, text] {
            Guarded("CCinemaDlg::OnCinemaRefused", [&] {
                ShowBox(text);
                close();
            });
        });
    });
    messages_->OnRecord(WM_USER_ENTERED, [this](const OnlineUser& u) { OnEnterCinema(u); });
    messages_->OnRecord(WM_ROOM_USERS, [this](std::span<const uint8_t> p) { OnCinemaUserList(p); });
    messages_->OnRecord(WM_ROOM_FILM, [this](const FriendOffer& offer) { OnRoomFilm(offer); });
    Guarded("CCinemaDlg::OnInitDialog", [&] { OnInitDialog(); });
}

CCinemaDlg::~CCinemaDlg() {
    Guarded("CCinemaDlg::OnDestroy", [&] {
        messages_->Close();
        // Every worker has ended before the broadcast and the chat part they run go.
        room_->StopWorkers(kWorkerWaitMs);
        ClearAll();
    });
}

WindowHandle CCinemaDlg::Handle() const { return messages_->Handle(); }

bool CCinemaDlg::PlayTimerRunning() const { return playTimer_ && playTimer_->isActive(); }

// ---------------------------------------------------------------- creation

void CCinemaDlg::OnInitDialog() {
    BuildControls();
    buttons_[kBtnApply]->setText(Q("申请"));
    for (int id : {kBtnCamera, kBtnFile, kBtnPlay, kBtnStop}) buttons_[id]->setEnabled(false);
    // No cinema yet: the administrator's buttons wait for the first entry.
    ShowAdminButtons();
    broadcast_ = std::make_unique<CinemaBroadcast>(*room_, host_.MediaSender(), video_,
                                                    host_.Sound(), host_.Camera());
    broadcast_->SetSoundSettings(&host_.SoundInputSettings());
    broadcast_->SetFilmCompleteHandler([this] { PostMsg(Handle(), WM_GRAPHNOTIFY, 0, 0); });
    // The capture's level feeds the meter of the sound settings dialog (any thread).
    broadcast_->SetLevelHandler([this](int peak) {
        if (CSoundSettingsDlg* dlg = meterDlg_.load()) dlg->OnLevel(peak);
    });
    // The room opens with its own short film (the profile's start.mpg).
    if (!AppConfig::Instance().ProfileFolder().empty()) {
        std::string error;
        if (!broadcast_->OpenFilm(AppConfig::Instance().ProfilePath("start.mpg"), error))
            ErrorLog::Write("CCinemaDlg::OpenFilm:" + error);
        else
            trackbar_->setRange(0, int(broadcast_->Film()->DurationSeconds()));
    }
    room_->SetWorkers(Workers());
    room_->StartWorkers();
    setMinimumHeight(640);
    resize(1000, 700);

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

void CCinemaDlg::BuildControls() {
    auto button = [&](int id, const char* text) {
        auto* b = new QPushButton(Q(text), this);
        b->setObjectName(QString::number(id));
        buttons_[id] = b;
        return b;
    };
    auto guarded = [this](const char* where, std::function<void()> fn) {
        return [where, fn = std::move(fn)] { Guarded(where, fn); };
    };

    frame_ = new QWidget(this);
    frame_->setObjectName("1131");
    frame_->setAutoFillBackground(true);
    QPalette pal = frame_->palette();
    pal.setColor(QPalette::Window, Qt::black);
    frame_->setPalette(pal);
    video_ = new CVideoWnd(frame_);
    video_->setObjectName("1003");
    strip_ = new CStretchPicBox(this);
    strip_->setObjectName("1096");
    if (!AppConfig::Instance().ProfileFolder().empty())
        strip_->SetBitmap(QString::fromStdString(
            AppConfig::Instance().ProfilePath(kRoomStripBitmap)));
    trackbar_ = new QSlider(Qt::Horizontal, this);
    trackbar_->setObjectName("1004");
    trackbar_->setRange(0, 200);
    trackbar_->setEnabled(false);
    playTimer_ = new QTimer(this);
    connect(playTimer_, &QTimer::timeout, this, guarded("CCinemaDlg::OnTimer", [this] {
                if (broadcast_ && broadcast_->Film() &&
                    broadcast_->Film()->PlayState() == FilmGraph::kRunning)
                    trackbar_->setValue(trackbar_->value() + 1);
            }));

    button(kBtnCamera, "摄像");
    button(kBtnFile, "文件");
    button(kBtnPlay, "播放");
    button(kBtnStop, "停止");
    button(kBtnDownload, "下载")->setEnabled(false);
    button(kBtnZoom, "放大");
    button(kBtnApply, "申请");
    button(kBtnSound, "声音设置");
    button(kBtnClose, "关闭(&C)");
    button(kBtnKick, "剔出(&K)");
    button(kBtnTokenMenu, "播序(&T)");
    button(kBtnPassword, "密码设置(&P)");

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
                guarded("CCinemaDlg::OnLvnItemchangedList", [this, l] { OnListSelection(l); }));
        connect(l, &QTreeWidget::customContextMenuRequested, this, [this, l](const QPoint& pos) {
            Guarded("CCinemaDlg::OnNMRclickList", [&] { OnListContextMenu(l, pos); });
        });
        return l;
    };
    token_ = list(kListToken, "播序");
    admins_ = list(kListAdmins, "管理员      (点击申请)");
    audience_ = list(kListAudience, "在线观众");
    admins_->header()->setSectionsClickable(true);
    connect(admins_->header(), &QHeaderView::sectionClicked, this,
            guarded("CCinemaDlg::OnHdnItemclickListToken", [this] { OnHdnItemclickListToken(); }));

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
    chat_ = new CinemaChat(std::move(chatHost), &room_->Lock(), this);

    connect(buttons_[kBtnClose], &QPushButton::clicked, this, [this] { close(); });
    connect(buttons_[kBtnFile], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonFile", [this] { OnBnClickedButtonFile(); }));
    connect(buttons_[kBtnCamera], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonCamera", [this] { OnBnClickedButtonCamera(); }));
    connect(buttons_[kBtnPlay], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonPlay", [this] { OnBnClickedButtonPlay(); }));
    connect(buttons_[kBtnStop], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonStop", [this] { OnBnClickedButtonStop(); }));
    connect(buttons_[kBtnSound], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonSound", [this] { OnBnClickedButtonSound(); }));
    connect(buttons_[kBtnZoom], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonScale", [this] { OnBnClickedButtonScale(); }));
    // WM_HSCROLL: every move a person makes (keys, page clicks, each step of a drag), not what
    // the timer sets. The action comes before the value follows: the position is the new one.
    connect(trackbar_, &QAbstractSlider::actionTriggered, this,
            guarded("CCinemaDlg::OnHScroll",
                    [this] { OnTrackbarMoved(trackbar_->sliderPosition()); }));
    connect(buttons_[kBtnApply], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonApply", [this] { OnBnClickedButtonApply(); }));
    connect(buttons_[kBtnPassword], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonPass", [this] { OnBnClickedButtonPass(); }));
    connect(buttons_[kBtnDownload], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonDown", [this] { OnBnClickedButtonDown(); }));
    connect(buttons_[kBtnKick], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonKick", [this] {
                std::vector<std::pair<int, QString>> items;
                for (int id = 113; id <= 117; ++id) items.emplace_back(id, Q(KickReasonText(id)));
                PopupAndRun(items, [this](int id) { OnKick(id); });
            }));
    connect(buttons_[kBtnTokenMenu], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonToken", [this] {
                PopupAndRun({{118, Q("向前排一位")}, {119, Q("向后排一位")}, {120, Q("剔出播序")}},
                            [this](int id) { OnToken(id); });
            }));
}

void CCinemaDlg::PopupAndRun(const std::vector<std::pair<int, QString>>& items,
                             const std::function<void(int)>& run) {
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

void CCinemaDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Guarded("CCinemaDlg::OnSize", [&] { Layout(); });
}

void CCinemaDlg::Layout() {
    const int W = width(), H = height();
    frame_->setGeometry(10, 10, 480, 360);
    video_->setGeometry((480 - videoWidth_) / 2, (360 - videoHeight_) / 2, videoWidth_,
                        videoHeight_);
    trackbar_->setGeometry(10, 372, 480, 15);
    int x = 175;
    for (int id : {kBtnCamera, kBtnFile, kBtnPlay, kBtnStop, kBtnDownload, kBtnZoom}) {
        buttons_[id]->setGeometry(x, 389, 25, 25);
        x += 25;
    }
    buttons_[kBtnApply]->setGeometry(190, 419, 60, 22);
    buttons_[kBtnSound]->setGeometry(252, 419, 60, 22);
    const int listHeight = std::max(0, H - 481);
    token_->setGeometry(10, 441, 160, listHeight);
    admins_->setGeometry(170, 441, 160, listHeight);
    audience_->setGeometry(330, 441, 160, listHeight);
    chat_->LayoutChat(W, H);
    buttons_[kBtnClose]->setGeometry(W - 120, H - 62, 50, 20);
    buttons_[kBtnKick]->setGeometry(W - 180, H - 62, 50, 20);
    buttons_[kBtnTokenMenu]->setGeometry(W - 240, H - 62, 50, 20);
    buttons_[kBtnPassword]->setGeometry(W - 320, H - 62, 70, 20);
    strip_->setGeometry(0, H - 40, W, 40);
    for (int id : {kBtnClose, kBtnKick, kBtnTokenMenu, kBtnPassword}) buttons_[id]->raise();
}

// ---------------------------------------------------------------- helpers

void CCinemaDlg::ShowAdminButtons() {
    bool admin = room_->IsAdministrator();
    for (int id : {kBtnKick, kBtnTokenMenu, kBtnPassword}) buttons_[id]->setVisible(admin);
}

QTreeWidget* CCinemaDlg::List(int id) const {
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

uint32_t CCinemaDlg::SelectedMember() const { return chat_ ? chat_->ChatTarget() : 0; }

QPushButton* CCinemaDlg::SendButton() const {
    return chat_->findChild<QPushButton*>(QString::number(kBtnSend));
}

void CCinemaDlg::AddMemberRow(const OnlineUser& user) {
    QTreeWidget* list = List(MemberListFor(user, room_->CurrentRoomId()));
    auto* item = new QTreeWidgetItem(list, {Gbk::ToQString(MemberName(user))});
    item->setIcon(0, MemberImage(MemberIcon(user.sex)));
    item->setData(0, kItemClientRole, static_cast<qulonglong>(user.clientNumber));
}

void CCinemaDlg::DeleteRows(uint32_t clientNumber, std::initializer_list<int> lists) {
    for (int id : lists) {
        QTreeWidget* list = List(id);
        for (int i = list->topLevelItemCount() - 1; i >= 0; --i) {
            QTreeWidgetItem* item = list->topLevelItem(i);
            if (item->data(0, kItemClientRole).toULongLong() == clientNumber) delete item;
        }
    }
}

void CCinemaDlg::ShowBox(const QString& text, const QString& caption) {
    ShowMessageBox(this, text, QMessageBox::Ok, QMessageBox::Information, caption);
}

void CCinemaDlg::StopSoundRecording() {
    if (broadcast_) broadcast_->StopSoundCapture();
}

// Sound, camera and film stop; a film rewinds to its first picture.
void CCinemaDlg::StopBroadcast() {
    if (!broadcast_) return;
    broadcast_->StopSoundCapture();
    broadcast_->CloseCamera();
    broadcast_->StopFilm();
    buttons_[kBtnPlay]->setText(Q("播放"));
}

// ---------------------------------------------------------------- film and camera

void CCinemaDlg::OnBnClickedButtonFile() {
    const QString path = ChooseFilmFile(this);
    if (path.isEmpty()) return;
    broadcast_->CloseCamera();
    // The capture starts again on the new film's line.
    broadcast_->StopSoundCapture();
    source_ = kSourceFilm;
    broadcast_->SetSource(CinemaBroadcast::kFilm);
    buttons_[kBtnFile]->setEnabled(false);
    buttons_[kBtnCamera]->setEnabled(false);
    std::string error;
    if (!broadcast_->OpenFilm(path.toStdString(), error)) {
        ShowBox(Q("无法播放这个文件：") + QString::fromStdString(error));
        buttons_[kBtnFile]->setEnabled(true);
        buttons_[kBtnCamera]->setEnabled(true);
        return;
    }
    broadcast_->SetCaptureVolume(host_.SoundInputSettings().Get(SoundSettings::kFilm).volume);
    buttons_[kBtnPlay]->setText(Q("暂停"));
    trackbar_->setRange(0, int(broadcast_->Film()->DurationSeconds()));
    trackbar_->setValue(0);
    // The members may download the film while they watch it.
    if (TransferLists* lists = TransferLists::Current()) {
        if (auto offer = lists->OfferRoomFilm(path.toStdString())) {
            room_->TakeFilmOffer(*offer);
            room_->SendVideoTransFile();
        }
    }
}

void CCinemaDlg::OnBnClickedButtonCamera() {
    // One camera in the program: while another window runs it, this one only shows its pictures.
    if (broadcast_->JoinRunningCamera()) return;
    broadcast_->CloseFilm();
    // The capture starts again on the microphone.
    broadcast_->StopSoundCapture();
    for (int id : {kBtnPlay, kBtnFile, kBtnCamera}) buttons_[id]->setEnabled(false);
    buttons_[kBtnStop]->setEnabled(true);
    source_ = kSourceCamera;
    broadcast_->SetSource(CinemaBroadcast::kCamera);
    broadcast_->SetCaptureVolume(
        host_.SoundInputSettings().Get(SoundSettings::kMicrophone).volume);
    std::string error;
    if (!broadcast_->OpenCamera("", error)) {
        // The camera names its own failure (no device: the no-camera text).
        ShowMessageBox(this,
                       error.empty() ? Q("没有检测到摄像头.\r\n\r\n请确认摄像头已经安装并且能正常工作。")
                                     : QString::fromStdString(error),
                       QMessageBox::Ok, QMessageBox::Critical, Q("Error!"));
        buttons_[kBtnFile]->setEnabled(true);
        buttons_[kBtnCamera]->setEnabled(true);
    }
    room_->TakeFilmOffer(FriendOffer{});
    trackbar_->setRange(0, 200);
    trackbar_->setValue(0);
}

void CCinemaDlg::OnBnClickedButtonPlay() {
    if (!broadcast_->Film()) {
        OnBnClickedButtonFile();
        return;
    }
    const int state = broadcast_->PlayPause();
    buttons_[kBtnPlay]->setText(state == FilmGraph::kRunning ? Q("暂停") : Q("播放"));
}

void CCinemaDlg::OnBnClickedButtonStop() {
    // Holding: the frame numbers go on (members refuse ids below the last one they drew) and
    // the waiting chat lines stay; only leaving the room empties their queue.
    if (source_ == kSourceCamera) {
        broadcast_->CloseCamera();
        buttons_[kBtnFile]->setEnabled(true);
        buttons_[kBtnCamera]->setEnabled(true);
    } else {
        broadcast_->StopFilm();
        buttons_[kBtnPlay]->setText(Q("播放"));
    }
    trackbar_->setValue(0);
}

void CCinemaDlg::OnBnClickedButtonScale() {
    const QSize size = broadcast_->OnBnClickedButtonScale(buttons_[kBtnZoom]);
    videoWidth_ = size.width();
    videoHeight_ = size.height();
    Layout();
}

void CCinemaDlg::OnBnClickedButtonSound() {
    const int source = source_ == kSourceCamera ? kSourceCamera : kSourceFilm;
    CSoundSettingsDlg*& dlg = soundDlgs_[size_t(source)];
    if (!dlg) {
        dlg = new CSoundSettingsDlg(
            host_.SoundInputSettings(),
            source == kSourceCamera ? SoundSettings::kMicrophone : SoundSettings::kFilm, this);
        // The slider of the source being broadcast sets the capture's volume at once.
        connect(dlg, &CSoundSettingsDlg::volumeChanged, this, [this, source](int volume) {
            if ((source_ == kSourceCamera ? kSourceCamera : kSourceFilm) == source)
                broadcast_->SetCaptureVolume(volume);
        });
    }
    meterDlg_ = dlg;
    dlg->ShowDialog();
}

void CCinemaDlg::OnTrackbarMoved(int seconds) {
    const uint32_t own = room_->OwnClientNumber();
    if (source_ != kSourceFilm || room_->TokenHolder() != own || own == 0 || !broadcast_->Film())
        return;
    broadcast_->SeekTo(seconds);
}

void CCinemaDlg::OnGraphNotify() {
    // The film came to its end: the broadcast stops as the stop button stops it. A member's own
    // film (start.mpg) is not what the room watches: its end leaves the holder's frames alone.
    if (room_->TokenHolder() == 0) ClearMediaData();
    if (source_ == kSourceCamera) {
        broadcast_->CloseCamera();
    } else {
        broadcast_->StopFilm();
        buttons_[kBtnPlay]->setText(Q("播放"));
    }
    trackbar_->setValue(0);
}

// ---------------------------------------------------------------- showing and entering

void CCinemaDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    room_->SetShown(true);
    host_.CloseFullScreenRoom();
}

void CCinemaDlg::hideEvent(QHideEvent* event) {
    room_->SetShown(false);
    QDialog::hideEvent(event);
}

bool CCinemaDlg::EnterCinema(const RoomRecord& room) {
    // 1. the workers run again (the room), 3. buttons, 4. lists
    room_->BeginEntry(room);
    buttons_[kBtnApply]->setText(Q("申请"));
    for (int id : {kBtnCamera, kBtnFile, kBtnPlay, kBtnStop, kBtnDownload})
        buttons_[id]->setEnabled(false);
    if (QPushButton* send = SendButton()) send->setEnabled(true);
    for (int id : {kBtnKick, kBtnTokenMenu}) buttons_[id]->setEnabled(true);
    audience_->clear();
    admins_->clear();
    token_->clear();
    chat_->EnterCinema(Gbk::ToQString(room.name));
    chat_->OnMemberSelected(0, Q(kAllMembers), false);

    // 7.-10. the entry sequence with the server
    const CinemaRoom::EntryResult result = room_->RunEntry(*this);
    if (result == CinemaRoom::EntryResult::kCancelled) {
        close();
        return false;
    }
    if (result != CinemaRoom::EntryResult::kEntered) return false;

    // 10.-12.
    const int sizeMode = room_->SizeMode();
    videoWidth_ = sizeMode ? 320 : 176;
    videoHeight_ = sizeMode ? 240 : 144;
    broadcast_->SetSizeMode(sizeMode);
    playTimer_->start(kPlayTimerMs);
    Layout();
    ShowAdminButtons();
    return true;
}

void CCinemaDlg::ReEnterCinema() {
    if (!IsShown() || !room_->Cinema()) return;
    const RoomRecord room = *room_->Cinema();
    // Cancelled by the user, or closed meanwhile: nothing to say.
    if (EnterCinema(room) || !isVisible()) return;
    close();
    ShowMessageBox(parentWidget(), Q("与服务器的连接中断过，未能重新进入电影院，请重新进入。"),
                   QMessageBox::Ok, QMessageBox::Information, Q("电影院"));
}

int CCinemaDlg::WaitEntryReply(int code, std::function<bool()> request) {
    return host_.WaitServerReply(code, this, std::move(request));
}

std::optional<std::string> CCinemaDlg::AskEntryPassword() {
    CInputCinemaPassDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return Gbk::FromQString(dlg.Password());
}

void CCinemaDlg::OnMembersReset() {
    // The member table starts again with the row for everyone.
    audience_->clear();
    auto* all = new QTreeWidgetItem(audience_, {Q(kAllMembers)});
    all->setData(0, kItemClientRole, 0ULL);
}

// ---------------------------------------------------------------- window messages

std::intptr_t CCinemaDlg::WindowProc(unsigned msg, WParam wParam, LParam lParam) {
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
        case WM_GRAPHNOTIFY:
            OnGraphNotify();
            return 1;
        case WM_ROOM_NOTICE_EFFECT:
            OnNoticeEffect(static_cast<uint16_t>(wParam), static_cast<uint32_t>(lParam));
            return 1;
    }
    return 0;
}

void CCinemaDlg::OnCinemaMsg(const FriendMessage& m) { chat_->OnCinemaMsg(m); }

void CCinemaDlg::OnEnterCinema(const OnlineUser& user) {
    room_->MemberEntered(user);
    DeleteRows(user.clientNumber, {kListAudience, kListAdmins, kListToken});
    AddMemberRow(user);
    if (user.clientNumber != room_->OwnClientNumber()) {
        FriendMessage notice;
        notice.code = MSG_ROOM_ENTERED;
        notice.value1 = static_cast<int32_t>(user.clientNumber);
        OnCinemaMsg(notice);
    }
}

void CCinemaDlg::OnCinemaUserList(std::span<const uint8_t> payload) {
    for (const OnlineUser& u : room_->TakeUserList(payload)) AddMemberRow(u);
}

void CCinemaDlg::OnExitCinema(uint32_t clientNumber, int roomId) {
    if (!room_->MemberLeft(clientNumber, roomId)) return;
    DeleteRows(clientNumber, {kListAudience, kListAdmins, kListToken});
    FriendMessage notice;
    notice.code = MSG_LEAVE_ROOM;
    notice.value1 = static_cast<int32_t>(clientNumber);
    OnCinemaMsg(notice);
}

// ---------------------------------------------------------------- film offer

void CCinemaDlg::OnRoomFilm(const FriendOffer& offer) {
    room_->TakeFilmOffer(offer);
    buttons_[kBtnDownload]->setEnabled(offer.fileId != 0);
}

void CCinemaDlg::OnBnClickedButtonDown() {
    const FriendOffer offer = room_->FilmOffer();
    if (offer.fileId == 0) return;
    if (TransferLists* lists = TransferLists::Current()) lists->DownloadRoomFilm(offer, this);
}

// ---------------------------------------------------------------- token list

void CCinemaDlg::LoadToken() {
    const TokenView view = room_->DecideTokenView(source_);
    const TokenOutcome& o = view.outcome;
    // 1. rows
    token_->clear();
    for (const TokenRow& row : view.rows) {
        auto* item = new QTreeWidgetItem(token_, {Gbk::ToQString(row.text)});
        item->setIcon(0, MemberImage(row.icon));
        item->setData(0, kItemClientRole, static_cast<qulonglong>(row.clientNumber));
    }
    // 2. the apply button
    buttons_[kBtnApply]->setText(o.selfQueued ? Q("撤销") : Q("申请"));
    // 3.-5.
    if (o.stopSoundRecording) StopSoundRecording();
    room_->SetTokenHolder(o.holder);
    if (o.clearMedia) ClearMediaData();
    if (o.resetVideoSize) {
        const QSize size = broadcast_->ResetVideoSize();
        videoWidth_ = size.width();
        videoHeight_ = size.height();
        buttons_[kBtnZoom]->setText(Q("放大"));
        Layout();
    }
    if (o.askFilmOffer)
        room_->SendHeader(MSG_ASK_ROOM_FILM, 0, 0, {}, room_->OwnClientNumber(), o.holder);
    auto apply = [&](int id, const std::optional<bool>& state) {
        if (state) buttons_[id]->setEnabled(*state);
    };
    apply(kBtnCamera, o.camera);
    apply(kBtnFile, o.file);
    apply(kBtnPlay, o.play);
    apply(kBtnStop, o.stop);
    apply(kBtnZoom, o.zoom);
    if (o.trackbar) trackbar_->setEnabled(*o.trackbar);
    if (o.trackbarPos) trackbar_->setValue(*o.trackbarPos);
}

void CCinemaDlg::OnBnClickedButtonApply() {
    const std::optional<RoomRecord>& cinema = room_->Cinema();
    if (!cinema) return;
    const uint32_t own = room_->OwnClientNumber();
    if (buttons_[kBtnApply]->text() == Q("撤销")) {
        ClearMediaData();
        // Closing the camera or stopping the film is the media pipeline's.
        StopBroadcast();
        if (source_ != kSourceCamera) trackbar_->setValue(0);
        room_->SetTokenHolder(0);
        room_->SendHeader(MSG_GIVE_UP_TOKEN, static_cast<int32_t>(own), cinema->roomId);
        return;
    }
    const size_t queued = room_->WithMembers([](RoomMembers& m) { return m.tokenQueue.size(); });
    if (auto r = ApplyRefusal(queued, host_.Tables().loggedIn)) {
        ShowBox(Q(r->text), Q(r->caption));
        return;
    }
    room_->SendHeader(MSG_APPLY_TOKEN, static_cast<int32_t>(own), cinema->roomId);
}

void CCinemaDlg::OnToken(int command) {
    const char* text = TokenCommandText(command);
    if (!text || !room_->Cinema()) return;
    const uint32_t selected = SelectedMember();
    const std::optional<Refusal> refusal = room_->WithMembers(
        [&](RoomMembers& m) { return TokenCommandRefusal(selected, m.tokenQueue); });
    if (refusal) {
        ShowBox(Q(refusal->text));
        return;
    }
    room_->SendHeader(MSG_REORDER_TOKEN, static_cast<int32_t>(selected), room_->Cinema()->roomId,
                      text);
}

// ---------------------------------------------------------------- administration

void CCinemaDlg::OnKick(int command) {
    const char* reason = KickReasonText(command);
    if (!reason || !room_->Cinema()) return;
    room_->SendHeader(MSG_KICK_USER, room_->Cinema()->roomId,
                      static_cast<int32_t>(SelectedMember()), Gbk::FromUtf8(reason));
}

void CCinemaDlg::OnBnClickedButtonPass() {
    if (!room_->Cinema()) return;
    CCinemaSetPassDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
    room_->SendHeader(MSG_SET_ROOM_PASSWORD, room_->Cinema()->roomId, 0,
                      Gbk::FromQString(dlg.Password()));
}

void CCinemaDlg::OnHdnItemclickListToken() {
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

void CCinemaDlg::OnListSelection(QTreeWidget* list) {
    QTreeWidgetItem* item = list->currentItem();
    if (!item || !item->isSelected()) return;
    const uint32_t client = static_cast<uint32_t>(item->data(0, kItemClientRole).toULongLong());
    if (client == room_->OwnClientNumber() && client != 0) return;
    chat_->OnMemberSelected(client, item->text(0), list == token_);
}

void CCinemaDlg::OnListContextMenu(QTreeWidget* list, const QPoint& pos) {
    QTreeWidgetItem* item = list->itemAt(pos);
    if (!item) return;
    ShowMemberMenu(static_cast<uint32_t>(item->data(0, kItemClientRole).toULongLong()));
}

void CCinemaDlg::ShowMemberMenu(uint32_t clientNumber) {
    contextMember_ = clientNumber;
    PopupAndRun({{kCmdAddFriend, Q("加为好友")}, {kCmdShowUserInfo, Q("用户资料")}},
                [this](int id) {
                    if (id == kCmdAddFriend)
                        OnAddFriend();
                    else
                        OnShowUserInfo();
                });
}

void CCinemaDlg::OnAddFriend() {
    const OwnIdentity own = room_->Own();
    std::optional<Refusal> refusal;
    int friendId = 0;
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

void CCinemaDlg::OnShowUserInfo() {
    const ProfileTarget target = room_->WithMembers([&](RoomMembers& m) {
        return ShowUserInfoTarget(contextMember_, room_->Own(), m.registered);
    });
    if (target.refusal) {
        ShowBox(Q(target.refusal->text));
        return;
    }
    host_.OpenUserProfile(target.userId, this);
}

// ---------------------------------------------------------------- leaving

void CCinemaDlg::closeEvent(QCloseEvent* event) {
    Guarded("CCinemaDlg::OnClose", [&] {
        room_->SetTokenHolder(0);
        room_->Stop();
        ClearAll();
    });
    event->ignore();
    hide();
}

void CCinemaDlg::ClearAll() {
    room_->Leave();
    // The film is closed, not only stopped: the next holder's film is chosen anew.
    StopBroadcast();
    if (broadcast_) broadcast_->CloseFilm();
    if (playTimer_) playTimer_->stop();
    StopSoundRecording();
    broadcast_->LeaveCameraPreview();
    for (CSoundSettingsDlg* dlg : soundDlgs_)
        if (dlg && dlg->isVisible()) dlg->hide();
    ClearMediaData();
    room_->WithMembers([&](RoomMembers& m) {
        // Lines still waiting belong to the room that is being left.
        chat_->ClearQueue();
        m.registered.clear();
    });
}

void CCinemaDlg::ClearMediaData() {
    // Only the media: chat lines and notices that wait in the message queue are kept when the
    // token goes to nobody or a broadcast stops (a kick's line and its effect came just before
    // the empty token list and were lost). Leaving the room empties the queue, in ClearAll.
    if (broadcast_) broadcast_->ClearMediaData();
}

// ---------------------------------------------------------------- workers

std::array<RoomWorker, CinemaRoom::kWorkerCount> CCinemaDlg::Workers() {
    // The media threads wait for the pipeline's work; the message thread shows the queue. The
    // chat part's body returns when the stop flag is set; a failure inside it is logged and the
    // loop goes on until then.
    auto media = [this](const char* name, void (CinemaBroadcast::*body)(const std::atomic<bool>&)) {
        return RoomWorker{name,
                          [this, body](const std::atomic<bool>& stop) { (broadcast_.get()->*body)(stop); },
                          kMediaIdleMs};
    };
    return {media("CCinemaDlg::CaptureMovieThrd", &CinemaBroadcast::CaptureMovieThrd),
            media("CCinemaDlg::CaptureCameraThrd", &CinemaBroadcast::CaptureCameraThrd),
            media("CCinemaDlg::SendVideoThrd", &CinemaBroadcast::SendVideoThrd),
            media("CCinemaDlg::ProcessRemoteVideoThrd", &CinemaBroadcast::ProcessRemoteVideoThrd),
            media("CCinemaDlg::ProcessRemoteAudioThrd", &CinemaBroadcast::ProcessRemoteAudioThrd),
            RoomWorker{"CCinemaDlg::ProcessCinemaMsgThrd",
                       [this](const std::atomic<bool>& stop) { chat_->ProcessCinemaMsgThrd(stop); },
                       0}};
}

void CCinemaDlg::ApplyNoticeEffect(const FriendMessage& m) {
    if (m.code != MSG_TOKEN_REFUSED && m.code != MSG_KICK_USER) return;
    PostMsg(Handle(), WM_ROOM_NOTICE_EFFECT, m.code, static_cast<LParam>(m.value1));
}

void CCinemaDlg::OnNoticeEffect(uint16_t code, uint32_t who) {
    const NoticeEffect e = room_->TakeNoticeEffect(code, who);
    switch (e.kind) {
        case NoticeEffect::kTokenRefused:
            DeleteRows(who, {kListToken});
            break;
        case NoticeEffect::kSelfKicked:
            if (e.whoHeldToken) StopBroadcast();
            LoadToken();
            room_->SetTokenHolder(0);
            token_->clear();
            audience_->clear();
            admins_->clear();
            if (QPushButton* send = SendButton()) send->setEnabled(false);
            for (int id : {kBtnKick, kBtnTokenMenu}) buttons_[id]->setEnabled(false);
            buttons_[kBtnApply]->setText(Q("申请"));
            break;
        case NoticeEffect::kMemberKicked:
            LoadToken();
            // An administrator who was removed leaves the administrators' list too.
            DeleteRows(who, {kListAudience, kListAdmins});
            break;
        case NoticeEffect::kNone:
            break;
    }
}
