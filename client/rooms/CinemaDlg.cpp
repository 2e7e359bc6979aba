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
#include "uikit/TextFit.h"

namespace {

constexpr int kMediaIdleMs = 50;

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

constexpr int kPlayTimerMs = 1000;

}  // namespace

CCinemaDlg::CCinemaDlg(IRoomHost& host, QWidget* parent)
    : RoomWindow(host, "CCinemaDlg", "130", parent) {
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
}

void CCinemaDlg::BuildControls() {
    BuildRoomControls();
    auto button = [&](int id, const char* text) { return AddButton(id, text); };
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
    connect(buttons_[kBtnDownload], &QPushButton::clicked, this,
            guarded("CCinemaDlg::OnBnClickedButtonDown", [this] { OnBnClickedButtonDown(); }));
}

// ---------------------------------------------------------------- layout

void CCinemaDlg::Layout() {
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
    // Both rows stay centred under the picture when the desktop's font needs wider buttons.
    TextFit::FitRow({buttons_[kBtnCamera], buttons_[kBtnFile], buttons_[kBtnPlay],
                     buttons_[kBtnStop], buttons_[kBtnDownload], buttons_[kBtnZoom]},
                    TextFit::Anchor::Centre);
    TextFit::FitRow({buttons_[kBtnApply], buttons_[kBtnSound]}, TextFit::Anchor::Centre);
    LayoutRoomParts(441, std::max(0, height() - 481));
}

// ---------------------------------------------------------------- helpers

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
    // One camera in the program: while another window runs it, this one shows its pictures and
    // broadcasts its frames rather than building a graph of its own.
    const bool joined = broadcast_->JoinRunningCamera();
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
    if (!joined && !broadcast_->OpenCamera("", error)) {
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
    RoomWindow::showEvent(event);
    host_.CloseFullScreenRoom();
}

bool CCinemaDlg::EnterCinema(const RoomRecord& room) {
    const bool entered = RunEnterCinema(room, [this] {
        buttons_[kBtnApply]->setText(Q("申请"));
        for (int id : {kBtnCamera, kBtnFile, kBtnPlay, kBtnStop, kBtnDownload})
            buttons_[id]->setEnabled(false);
    });
    if (!entered) return false;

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

// ---------------------------------------------------------------- window messages

bool CCinemaDlg::HandleWindowMsg(unsigned msg, WParam, LParam) {
    if (msg != WM_GRAPHNOTIFY) return false;
    OnGraphNotify();
    return true;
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
    FillTokenRows(view.rows);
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
    LeaveRoom();
    // The film is closed, not only stopped: the next holder's film is chosen anew.
    StopBroadcast();
    if (broadcast_) broadcast_->CloseFilm();
    if (playTimer_) playTimer_->stop();
    StopSoundRecording();
    broadcast_->LeaveCameraPreview();
    for (CSoundSettingsDlg* dlg : soundDlgs_)
        if (dlg && dlg->isVisible()) dlg->hide();
    ClearMediaData();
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


void CCinemaDlg::OnSelfRemoved(bool heldToken) {
    if (heldToken) StopBroadcast();
}
