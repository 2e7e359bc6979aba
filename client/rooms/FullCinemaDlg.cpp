/*
 * Runs the room in which the token holder shares a film file and the other members download and
 * watch it. The holder's file is played locally and offered to the members. On a member's side the
 * offer becomes the download in film_, MonitorReceivePass sets ready_ from its progress, and
 * StartPlayPass then sends WM_PLAY_FILE so that the window starts the player. Two timers go with
 * this: one tells the player how much of the file is there, the other moves playback back when
 * RewindDue asks for it. film_ is shared between the threads under filmLock_.
 */
#include "client/rooms/FullCinemaDlg.h"

#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "client/media/MediaPlayer.h"
#include "client/platform/Automation.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/CinemaChat.h"
#include "client/transfer/TransferLists.h"
#include "common/ErrorLog.h"
#include "uikit/TextFit.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

bool SamePathNoCase(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter for bytes above 127, which as negative char values are not allowed in tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A pause that ends early when the stop flag is set.
void Nap(const std::atomic<bool>& stop, int ms) {
    // Sleeps in slices of 20 ms, so a pause of 1000 ms still ends about 20 ms after the stop flag
    // is set. The steady clock keeps changes of the system time out of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

CFullCinemaDlg::CFullCinemaDlg(IRoomHost& host, QWidget* parent)
    : RoomWindow(host, "CFullCinemaDlg", "209", parent) {
    Guarded("CFullCinemaDlg::OnInitDialog", [&] { OnInitDialog(); });
}

CFullCinemaDlg::~CFullCinemaDlg() {
    Guarded("CFullCinemaDlg::OnDestroy", [&] {
        // Comes before the workers are joined: StartPlayPass may be sending this window a message,
        // and this thread handles none while it waits in StopWorkers.
        messages_->Close();
        room_->StopWorkers(kWorkerWaitMs);
        timer_->stop();
        feed_->stop();
        ClearAll();
    });
}

// ---------------------------------------------------------------- creation

void CFullCinemaDlg::OnInitDialog() {
    // Has to come first, since the lines below and the workers use the player, the buttons and the
    // timers made here.
    BuildControls();
    buttons_[kBtnApply]->setText(Q("申请"));
    buttons_[kBtnFile]->setEnabled(false);
    ShowAdminButtons();
    for (int id : {107, 349, 338}) player_->SetOption(id, 0);
    room_->SetWorkers(Workers());
    room_->StartWorkers();
    timer_->start(kTimerMs);
    feed_->start(kFeedMs);
    setMinimumHeight(640);
    resize(1000, 700);
}

void CFullCinemaDlg::BuildControls() {
    BuildRoomControls();
    player_ = new CRealPlayer(this, host_.Sound());
    player_->setObjectName(QString::number(kPlayer));
    status_ = new QLabel(this);
    status_->setObjectName("status");
    status_->setStyleSheet("QLabel { color: white; background: black; }");
    status_->setFocusPolicy(Qt::NoFocus);
    status_->setContextMenuPolicy(Qt::PreventContextMenu);
    AddButton(kBtnFile, "文件");
    AddButton(kBtnFullScreen, "全屏");
    AddButton(kBtnApply, "申请");
    // Both timers are made stopped and started in OnInitDialog. Closing the window stops only
    // timer_, and EnterCinema starts it again; feed_ keeps running, and FeedPlayer returns early
    // when there is nothing to feed.
    timer_ = new QTimer(this);
    feed_ = new QTimer(this);

    connect(timer_, &QTimer::timeout, this, GuardedSlot("OnTimer", [this] { OnTimer(); }));
    connect(feed_, &QTimer::timeout, this, GuardedSlot("FeedPlayer", [this] { FeedPlayer(); }));
    connect(player_, &MediaPlayer::PlayStateChanged, this, [this](int state) {
        Guarded("CFullCinemaDlg::OnPlayStateChange", [&] { OnPlayStateChanged(state); });
    });
    connect(buttons_[kBtnApply], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonApply", [this] { OnBnClickedButtonApply(); }));
    connect(buttons_[kBtnFile], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonFile", [this] { OnBnClickedButtonFile(); }));
    connect(buttons_[kBtnFullScreen], &QPushButton::clicked, this,
            GuardedSlot("OnBnClickedButtonFullScreen", [this] { OnBnClickedButtonFullScreen(); }));
}

void CFullCinemaDlg::Layout() {
    player_->setGeometry(10, 10, 480, 360);
    status_->setGeometry(10, 12, 130, 20);
    // The label lies over the top left corner of the player, so it has to be raised to be seen.
    status_->raise();
    buttons_[kBtnFile]->setGeometry(220, 372, 40, 25);
    buttons_[kBtnFullScreen]->setGeometry(260, 372, 40, 25);
    buttons_[kBtnApply]->setGeometry(225, 402, 60, 22);
    TextFit::FitRow({buttons_[kBtnFile], buttons_[kBtnFullScreen]}, TextFit::Anchor::Centre);
    TextFit::FitRow({buttons_[kBtnApply]}, TextFit::Anchor::Centre);
    // The room parts begin at 424, below the apply button, and 40 pixels stay free: a height of
    // 640 gives them 176. The max keeps the value from going negative in a window lower than 464.
    LayoutRoomParts(424, std::max(0, height() - 464));
}

// The first two bodies do one pass, which returns its own pause in milliseconds, and Nap waits
// that long while watching the stop flag. Their idleMs is 0 because the sleep in RunWorker would
// not end early.
std::array<RoomWorker, CFullCinemaDlg::kWorkerCount> CFullCinemaDlg::Workers() {
    return {RoomWorker{"CFullCinemaDlg::MonitorReceiveThrd",
                       [this](const std::atomic<bool>& stop) { Nap(stop, MonitorReceivePass()); },
                       0},
            RoomWorker{"CFullCinemaDlg::StartPlayThrd",
                       [this](const std::atomic<bool>& stop) { Nap(stop, StartPlayPass()); }, 0},
            RoomWorker{"CFullCinemaDlg::ProcessCinemaMsgThrd",
                       [this](const std::atomic<bool>& stop) { chat_->ProcessCinemaMsgThrd(stop); },
                       0}};
}

// ---------------------------------------------------------------- state

std::shared_ptr<CTransFile> CFullCinemaDlg::FilmTransfer() const {
    // The returned shared_ptr keeps the job alive for the caller even if another thread replaces
    // film_ right after.
    std::lock_guard guard(filmLock_);
    return film_;
}

void CFullCinemaDlg::SetFilmTransfer(std::shared_ptr<CTransFile> job) {
    std::lock_guard guard(filmLock_);
    film_ = std::move(job);
}

QString CFullCinemaDlg::StatusText() const { return status_->text(); }
bool CFullCinemaDlg::StatusVisible() const { return status_->isVisible(); }
bool CFullCinemaDlg::TimerRunning() const { return timer_->isActive(); }

// Called from a worker, while the label may only be touched on the UI thread, hence the queued
// call. playFailed_ is tested when the call is delivered, so a status already on its way cannot
// overwrite the failure text.
void CFullCinemaDlg::PostStatus(const std::string& text) {
    QMetaObject::invokeMethod(
        this,
        [this, t = QString::fromStdString(text)] {
            if (!playFailed_) status_->setText(t);
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------- showing and entering

void CFullCinemaDlg::showEvent(QShowEvent* event) {
    RoomWindow::showEvent(event);
    host_.CloseRoomWindow();
}

bool CFullCinemaDlg::EnterCinema(const RoomRecord& room) {
    const bool entered = RunEnterCinema(room, [this] {
        // Otherwise StartPlayPass could take the readiness of the previous room's film for the new
        // one.
        ready_ = false;
        // The threads and the timer run again after a close.
        if (!timer_->isActive()) timer_->start(kTimerMs);
        buttons_[kBtnApply]->setText(Q("申请"));
        buttons_[kBtnFile]->setEnabled(false);
    });
    if (!entered) return false;
    Layout();
    ShowAdminButtons();
    return true;
}

// ---------------------------------------------------------------- window messages

bool CFullCinemaDlg::HandleWindowMsg(unsigned msg, WParam, LParam) {
    if (msg != WM_PLAY_FILE) return false;
    OnPlayFile();
    return true;
}

// ---------------------------------------------------------------- token

void CFullCinemaDlg::LoadToken() {
    // Only the rows are used from this view; who holds the token and what follows is decided by
    // DecideFullToken below.
    const TokenView view = room_->DecideTokenView(kSourceFilm);
    FillTokenRows(view.rows);
    std::vector<TokenEntry> queue =
        room_->WithMembers([](RoomMembers& m) { return m.tokenQueue; });
    const uint32_t own = room_->OwnClientNumber();
    // Gets the holder known so far, so it must run before SetTokenHolder overwrites it.
    const FullTokenOutcome o = DecideFullToken(queue, own, room_->TokenHolder());
    room_->SetTokenHolder(o.holder);
    if (o.holder == 0) {
        buttons_[kBtnApply]->setText(Q("申请"));
        buttons_[kBtnFile]->setEnabled(false);
        return;
    }
    if (o.selfHolds) {
        buttons_[kBtnApply]->setText(Q("撤销"));
        if (o.startFilm) {
            // Enabled before the call, which disables it again once a path is known. When the user
            // cancels the file choice, the button stays enabled for another try.
            buttons_[kBtnFile]->setEnabled(true);
            OnBnClickedButtonFile();
        }
        return;
    }
    // The holder answers this in ProcessGetVideoTransFile with its film offer.
    if (o.askFilmOffer)
        room_->SendHeader(MSG_ASK_ROOM_FILM, 0, 0, {}, own, o.holder);
    buttons_[kBtnApply]->setText(Q("申请"));
    buttons_[kBtnFile]->setEnabled(false);
}

void CFullCinemaDlg::OnBnClickedButtonApply() {
    const std::optional<RoomRecord>& cinema = room_->Cinema();
    if (!cinema) return;
    const uint32_t own = room_->OwnClientNumber();
    // The button's text is the state: LoadToken sets this one while we hold the token, and a click
    // then gives the token up instead of applying.
    if (buttons_[kBtnApply]->text() == Q("撤销")) {
        if (room_->TokenHolder() == own && own != 0) Withdraw();
        return;
    }
    const size_t queued = room_->WithMembers([](RoomMembers& m) { return m.tokenQueue.size(); });
    if (auto r = ApplyRefusal(queued, host_.Tables().loggedIn)) {
        ShowBox(Q(r->text), Q(r->caption));
        return;
    }
    CInputMovieNameDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
    // Kept until the token arrives. LoadToken then calls OnBnClickedButtonFile, which plays this
    // path without asking again.
    rememberedFilm_ = dlg.Path().toStdString();
    room_->SendHeader(MSG_APPLY_TOKEN, static_cast<int32_t>(own), cinema->roomId,
                      Gbk::FromQString(dlg.Name()));
}

void CFullCinemaDlg::Withdraw() {
    // From here on ProcessGetVideoTransFile no longer answers, as it requires us to be the holder.
    room_->SetTokenHolder(0);
    player_->Stop();
    // A member that asks for the film now (1085) must not get the one that ended.
    room_->TakeFilmOffer(FriendOffer{});
    if (room_->Cinema())
        room_->SendHeader(MSG_GIVE_UP_TOKEN, static_cast<int32_t>(room_->OwnClientNumber()),
                          room_->Cinema()->roomId);
}

// ---------------------------------------------------------------- the holder's film

void CFullCinemaDlg::PlayPath(const std::string& path, bool memberSide) {
    // A film for the external player leaves the built-in player and playFailed_ as they are.
    if (PlaysExternally(path, memberSide)) {
        if (!host_.PlayExternally(path))
            ErrorLog::Write("CFullCinemaDlg::PlayPath: the external player did not start");
        return;
    }
    playFailed_ = false;
    player_->SetSource(path);
    player_->Play();
}

void CFullCinemaDlg::OnBnClickedButtonFile() {
    // 1.-2.
    std::string path = rememberedFilm_;
    // Empty when no film was named with the application, or when it has been used already; then
    // the user picks one.
    if (path.empty()) {
        path = ChooseRoomFilmFile(this).toStdString();
        if (path.empty()) return;
    }
    buttons_[kBtnFile]->setEnabled(false);
    rememberedFilm_.clear();
    // 3.
    player_->Stop();
    PlayPath(path, false);
    // 4.-5. the offer: the job that has this path, else a new share of the whole file
    TransferLists* lists = TransferLists::Current();
    // Opening the temporary QFile only tests that the file can be read. If it cannot, or there are
    // no transfer lists, the film has been started here but is not offered to anybody.
    if (!lists || !QFile(QString::fromStdString(path)).open(QIODevice::ReadOnly)) return;
    if (!lists->Host().FindJobByPath(path)) {
        std::shared_ptr<CTransFile> current = FilmTransfer();
        // No job in the tables has this path, but the current film does, with case ignored: it is
        // already the shared one, so no second offer is made.
        if (current && SamePathNoCase(current->LocalPath(), path)) return;
    }
    std::optional<FriendOffer> offer = lists->OfferRoomFilm(path);
    if (!offer) return;
    offer->tail = 0;
    std::shared_ptr<CTransFile> job = lists->Host().FindJob(offer->fileId);
    // Stored before the send, because SendVideoTransFile takes the offer from the room.
    room_->TakeFilmOffer(*offer);
    room_->SendVideoTransFile();
    SetFilmTransfer(job);
    if (job) job->StartTrans(true);
}

// ---------------------------------------------------------------- a member's film

void CFullCinemaDlg::OnRoomFilm(const FriendOffer& offer) {
    // Runs from the event loop after the caller has returned, since the handling may open a modal
    // dialog. The offer is captured by value because the caller's reference may be gone by then.
    QTimer::singleShot(0, this, [this, offer] {
        Guarded("CFullCinemaDlg::OnVideoTransFile", [&] { OnVideoTransFile(offer); });
    });
}

void CFullCinemaDlg::OnVideoTransFile(const FriendOffer& offer) {
    // 1.
    if (offer.fileId == 0) {
        // An empty offer starts no download, it only lets StartPlayPass ask for playback again.
        playRequest_ = kPlayRequestWaiting;
        return;
    }
    TransferLists* lists = TransferLists::Current();
    // 2. another film while this one downloads
    std::shared_ptr<CTransFile> old = FilmTransfer();
    if (old && OfferNeedsConfirm(true, old->Receiving(), old->FileId(), offer.fileId)) {
        // The dialog below runs its own event loop, so the same offer can arrive again while it is
        // open. With offer 12 on screen or just declined, another 12 ends here instead of asking
        // twice.
        if (offer.fileId == declinedOffer_ || offer.fileId == askingOffer_) return;
        askingOffer_ = offer.fileId;
        CNewVideoConfirmDlg dlg(this);
        const bool accepted = dlg.exec() == QDialog::Accepted;
        askingOffer_ = 0;
        switch (ConfirmOutcome(accepted, dlg.Choice())) {
            case OfferChoice::kIgnore:
                // Only the last declined id is remembered.
                declinedOffer_ = offer.fileId;
                return;
            case OfferChoice::kDropOld:
                // Taken out of film_ before the download is deleted, so the workers and timers no
                // longer pick it up. The local pointer old keeps the job valid for the calls that
                // follow.
                SetFilmTransfer(nullptr);
                player_->Stop();
                if (lists) {
                    lists->Host().DeleteDownload(old->FileId());
                    if (CDownFileListCtrl* downloads = lists->Downloads())
                        if (int row = downloads->FindRow(old->FileId()); row >= 0)
                            downloads->RemoveRow(row);
                }
                break;
            // The old download stays in the lists, but the new film still takes its place in film_
            // further down.
            case OfferChoice::kKeepOld:
                break;
        }
    }
    // 3.
    room_->TakeFilmOffer(offer);
    // Arms playback for the new film: StartPlayPass asks for it once ready_ becomes true, which is
    // cleared next so that the old film's state does not count.
    playRequest_ = kPlayRequestWaiting;
    ready_ = false;
    playFailed_ = false;
    if (!lists) return;
    // 4. the job of the offer id, or a new ordered download
    std::shared_ptr<CTransFile> job = lists->Host().FindJob(offer.fileId);
    if (!job) {
        JobOutcome<DownloadResult> outcome = lists->Host().Download(offer, true);
        // Without a job there is nothing to watch: film_ keeps its former value.
        if (!outcome.job) return;
        job = outcome.job;
        SetFilmTransfer(job);
        if (lists->Downloads()) lists->Downloads()->AddDownloadRow(*job);
        return;
    }
    SetFilmTransfer(job);
    job->StartTrans(true);
    job->SetOrdered(true);
}

// One look at the download; the return value is the pause before the next look, in milliseconds.
int CFullCinemaDlg::MonitorReceivePass() {
    std::shared_ptr<CTransFile> job = FilmTransfer();
    // lastJob_ serves only to recognise a change of film and is not used to reach the job.
    if (job.get() != lastJob_) {
        // Another film: its counts start anew.
        lastJob_ = job.get();
        haveLast_ = false;
    }
    if (!job) {
        ready_ = false;
        return kMonitorIdleMs;
    }
    const uint32_t received = job->ReceivedCount();
    // The count of the previous pass goes in only when haveLast_ is set. A first look at a film
    // has nothing to compare with and passes nullopt.
    const DownloadWatchStep step = WatchDownload(
        {job->WholeFile(), job->Complete(), ready_, job->PrefixEnd(), bufferStart_, received,
         haveLast_ ? std::optional(lastReceived_) : std::nullopt});
    ready_ = step.ready;
    lastReceived_ = received;
    // WatchDownload decides whether this count may serve as the base of the next pass.
    haveLast_ = step.remember;
    if (step.status) PostStatus(*step.status);
    return kMonitorPassMs;
}

int CFullCinemaDlg::StartPlayPass() {
    std::shared_ptr<CTransFile> job = FilmTransfer();
    const uint32_t own = room_->OwnClientNumber();
    // The holder plays its own file through OnBnClickedButtonFile, so this worker has nothing to
    // start there.
    if (!job || room_->TokenHolder() == own) return 1000;
    if (ready_ && playRequest_ == kPlayRequestWaiting) {
        SendMsg(Handle(), WM_PLAY_FILE);
        // Moves the request on, so one offer starts playback once and not every 500 ms.
        // OnVideoTransFile sets it back to waiting.
        playRequest_ = kPlayRequestAsked;
    }
    return 500;
}

void CFullCinemaDlg::OnPlayFile() {
    std::shared_ptr<CTransFile> job = FilmTransfer();
    player_->Stop();
    if (!job) return;
    const std::string path = job->LocalPath();
    if (PlaysExternally(path, true)) {
        PlayPath(path, true);
        return;
    }
    playFailed_ = false;
    player_->SetSource(path);
    // Has to stand between SetSource and Play: FeedPlayer does nothing unless the player's source
    // is this path, and the player should know how much of an unfinished file it may read before
    // it starts.
    FeedPlayer();
    player_->Play();
    status_->hide();
}

void CFullCinemaDlg::FeedPlayer() {
    std::shared_ptr<CTransFile> job = FilmTransfer();
    // A film we share ourselves is not receiving and needs no feeding. The path test keeps the
    // numbers of one film away from a player that still has another one loaded.
    if (!job || !job->Receiving() || player_->Source() != job->LocalPath()) return;
    player_->SetSourceComplete(job->Complete());
    player_->SetSourceAvailable(PlayerAvailable(job->Complete(), job->PrefixEnd(), job->Size()));
}

// ---------------------------------------------------------------- the player

void CFullCinemaDlg::OnPlayStateChanged(int state) {
    // Marks how far the file had arrived at this change of state. WatchDownload and RewindDue both
    // work with this mark.
    if (std::shared_ptr<CTransFile> job = FilmTransfer()) bufferStart_ = job->PrefixEnd();
    if (state == MediaPlayer::kFailed) {
        status_->setText(Q(kTextCannotPlay));
        // Keeps later status texts from PostStatus out until another film is started or offered.
        playFailed_ = true;
    }
    // An empty result leaves the label as it is, shown or hidden.
    if (std::optional<bool> visible = StatusVisibleAfter(state)) status_->setVisible(*visible);
}

void CFullCinemaDlg::OnTimer() {
    std::shared_ptr<CTransFile> job = FilmTransfer();
    if (!job) return;
    // The first argument is true only after playback was asked for, so a film still waiting for
    // its start is not rewound.
    if (!RewindDue(playRequest_ != kPlayRequestWaiting, job->Receiving(), job->PrefixEnd(),
                   bufferStart_, player_->GetPlayState()))
        return;
    player_->Pause();
    player_->SetPosition(RewindPosition(player_->Position()));
    player_->Play();
}

void CFullCinemaDlg::OnBnClickedButtonFullScreen() {
    player_->Pause();
    player_->SetFullScreen(true);
    player_->Play();
}

// ---------------------------------------------------------------- removal and leaving

void CFullCinemaDlg::OnSelfRemoved(bool heldToken) {
    // Without the token there is nothing to give up, and the server gets no message.
    if (heldToken) Withdraw();
}

QString CFullCinemaDlg::ApplyTextAfterRemoval() const { return Q("撤销"); }

void CFullCinemaDlg::closeEvent(QCloseEvent* event) {
    Guarded("CFullCinemaDlg::OnClose", [&] {
        // Only sets the flag and does not join, so closing does not hold up the UI thread. The
        // next entry starts the workers again through BeginEntry.
        room_->Stop();
        timer_->stop();
        room_->SetTokenHolder(0);
        ready_ = false;
        player_->Stop();
        std::shared_ptr<CTransFile> job = FilmTransfer();
        // The download stays in the main window's tables and its list.
        if (job && job->Receiving()) job->StopTrans(true);
        ClearAll();
    });
    // The window is hidden, not closed, because CinemaRoomHost keeps it and shows the same one for
    // the next room.
    event->ignore();
    hide();
}

void CFullCinemaDlg::ClearAll() {
    // Already done when the call comes from closeEvent or the destructor; setting the flag again
    // changes nothing.
    room_->Stop();
    LeaveRoom();
}
