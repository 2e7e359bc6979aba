/*
 * Lists the films the server offers, has the chosen one downloaded and plays it while it is still
 * arriving. Records coming in through the message window add to films_ and list_ together, row for
 * row, so a selected row indexes both. OnPlay ties the page to a transfer job, and from then on
 * three timers poll that job: one words the message line and keeps the watch, one starts the
 * player and tells it how much it may read, one sets a stalled player back a little. They share
 * job_, watch_ and playState_ with the button and menu handlers.
 */
#include "client/guide/TodayMovieDlg.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "client/guide/GuideListCtrl.h"
#include "client/media/MediaPlayer.h"
#include "client/platform/MessageBox.h"
#include "client/platform/QtGbk.h"
#include "common/Gbk.h"
#include "client/transfer/TransFile.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferListCtrl.h"
#include "client/transfer/TransferLists.h"
#include "common/ErrorLog.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

CTodayMovieDlg::CTodayMovieDlg(GuideLinks links, QWidget* parent)
    : QWidget(parent), links_(std::move(links)) {
    setObjectName(QString::number(kDialogId));
    messages_ = std::make_unique<MessageWindow>(this, "CTodayMovieDlg::WindowProc",
                                                [](unsigned, WParam, LParam) { return 0; });
    messages_->OnRecord(WM_TODAY_FILMS, [this](std::span<const uint8_t> p) {
        Guarded("CTodayMovieDlg::OnAddTodayMovie", [&] { AddTodayMovie(p); });
    });

    list_ = new GuideListCtrl(kList, {Q("文件名称"), Q("大小")}, {200, 80}, this);
    list_->setGeometry(10, 10, 480, 140);
    message_ = new QLabel(Q(kTextNoFilmChosen), this);
    message_->setObjectName(QString::number(kMessage));
    message_->setStyleSheet(QStringLiteral("color: white; background: #20406a;"));
    message_->setGeometry(10, 155, 480, 20);
    player_ = new CRealPlayer(this);
    player_->setObjectName(QString::number(kPlayer));
    player_->setGeometry(10, 180, 480, 360);
    for (int id : {107, 349, 338, 106}) player_->SetOption(id, 0);
    fullScreen_ = new QPushButton(Q("全屏"), this);
    fullScreen_->setObjectName(QString::number(kCmdFullScreen));
    fullScreen_->setGeometry(10, 545, 60, 22);

    // Only the flag and the text change here. Without the flag the next MonitorReceiveThrd pass,
    // at most 5 s later, could write its progress text over the failure. OnPlay and OnPlayFile
    // clear it again.
    connect(player_, &MediaPlayer::PlayStateChanged, this, [this](int state) {
        Guarded("CTodayMovieDlg::OnPlayStateChange", [&] {
            if (state != MediaPlayer::kFailed) return;
            playFailed_ = true;
            message_->setText(Q(kTextCannotPlay));
        });
    });
    connect(list_, &QTreeWidget::itemClicked, this,
            [this] { Guarded("CTodayMovieDlg::OnPlay", [&] { OnPlay(); }); });
    list_->SetRightClick([this](int row) {
        Guarded("CTodayMovieDlg::OnNMRclickList", [&] { OnRightClick(row); });
    });
    connect(fullScreen_, &QPushButton::clicked, this,
            [this] { Guarded("CTodayMovieDlg::OnFullScreen", [&] { OnFullScreen(); }); });

    // The three timers fire in this widget's own thread, so their passes need no lock against the
    // handlers. Their periods add up: a film that has enough data is noticed within about 5 s by
    // the monitor and started within another 0.5 s by the start step.
    monitor_ = new QTimer(this);
    connect(monitor_, &QTimer::timeout, this, [this] {
        Guarded("CTodayMovieDlg::MonitorReceiveThrd", [&] { MonitorReceiveThrd(); });
    });
    monitor_->start(kMonitorMs);
    start_ = new QTimer(this);
    connect(start_, &QTimer::timeout, this,
            [this] { Guarded("CTodayMovieDlg::StartPlayThrd", [&] { StartPlayThrd(); }); });
    start_->start(kStartMs);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this,
            [this] { Guarded("CTodayMovieDlg::OnTimer", [&] { OnTimer(); }); });
    timer_->start(kTimerMs);
}

// The timers and the player are Qt children, deleted by the QWidget base only after job_, films_
// and watch_ are gone. Stopping them here keeps a late pass or state change from reaching
// destroyed members; the message window is closed first so that no record comes in meanwhile.
CTodayMovieDlg::~CTodayMovieDlg() {
    messages_->Close();
    monitor_->stop();
    start_->stop();
    timer_->stop();
    player_->Stop();
}

void CTodayMovieDlg::AddTodayMovie(std::span<const uint8_t> record) {
    std::optional<FriendOffer> film = FriendOffer::Unpack(record);
    // A record that does not unpack is dropped, and so is a second one with a known file id: the
    // first row stays as it was until GetTodayMovie empties the list.
    if (!film || HasFilm(films_, film->fileId)) return;
    films_.push_back(*film);
    new QTreeWidgetItem(list_, {Gbk::ToQString(film->fileName),
                                QString::fromStdString(SizeText(film->fileSize))});
}

// Both containers are emptied before the request, so the answers build the list afresh and films
// the server no longer has disappear. job_ is left alone: a film already chosen goes on playing.
void CTodayMovieDlg::GetTodayMovie() {
    list_->clear();
    films_.clear();
    links_.Send(MSG_TODAY_FILMS);
}

void CTodayMovieDlg::OnPlay() {
    const int row = list_->SelectedRow();
    if (row < 0 || row >= int(films_.size())) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    // A copy, so it stays good whatever the calls below do to films_.
    const FriendOffer film = films_[row];
    player_->Stop();
    playFailed_ = false;
    message_->setText(QString::fromStdString(ChosenText(Gbk::ToUtf8(film.fileName))));
    // The old watch and job go before a new job is sought. If there are no transfer lists the
    // method ends here with job_ null, and the timer passes then have nothing to work on.
    watch_ = {};
    job_.reset();
    if (!links_.lists) return;
    TransferHost& host = links_.lists->Host();
    if (std::shared_ptr<CTransFile> job = host.FindJob(film.fileId)) {
        // Already downloading (or at hand): the buffer counts from where it has come.
        job->SetOrdered(true);
        job_ = job;
        watch_.startCount = job->PrefixEnd();
    } else {
        links_.lists->DownloadFilm(film, true);
        // The job is looked up by file id after the download is ordered. It may still be null, in
        // which case the passes stay idle although the state below says waiting.
        job_ = host.FindJob(film.fileId);
    }
    // Waiting with ready false holds the player back until a monitor pass has judged the job, even
    // for a film that is already complete.
    playState_ = kFilmWaiting;
    watch_.ready = false;
}

void CTodayMovieDlg::OnDelTodayMovie() {
    const int row = list_->SelectedRow();
    if (row < 0 || row >= int(films_.size())) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    // The id is read from films_ before the row is erased. The cast keeps the 32 bits, so
    // 0xFFFFFFFF travels as -1.
    links_.Send(MSG_DELETE_TODAY_FILM, static_cast<int32_t>(films_[row].fileId));
    films_.erase(films_.begin() + row);
    // takeTopLevelItem hands the item's ownership to the caller, hence the delete. Row and record
    // must go together or later rows would point at the wrong film.
    delete list_->takeTopLevelItem(row);
}

void CTodayMovieDlg::OnFullScreen() {
    player_->Pause();
    player_->SetFullScreen(true);
    player_->Play();
}

// With job_ null and the state 0, the passes do nothing more until the next OnPlay.
void CTodayMovieDlg::Close() {
    watch_.ready = false;
    player_->Stop();
    job_.reset();
    playState_ = 0;
}

void CTodayMovieDlg::MonitorReceiveThrd() {
    if (!job_) {
        watch_.ready = false;
        watch_.lastReceived = 0;
        return;
    }
    FilmJobView view{job_->WholeFile(), job_->Complete(), job_->PrefixEnd(),
                     job_->ReceivedCount()};
    std::string text = MonitorReceive(view, watch_);
    // An empty text means there is nothing new to say and leaves the line as it is.
    if (!text.empty() && !playFailed_) message_->setText(QString::fromStdString(text));
}

void CTodayMovieDlg::StartPlayThrd() {
    if (!job_) return;
    if (watch_.ready && playState_ == kFilmWaiting) {
        // The state moves on before OnPlayFile runs, so each choice starts the film once, even if
        // it goes to the external player.
        playState_ = kFilmPlaying;
        OnPlayFile();
        return;
    }
    // The player reads only what has arrived without a gap.
    if (playState_ == kFilmPlaying && player_->Source() == job_->LocalPath()) {
        player_->SetSourceAvailable(
            PlayerAvailable(job_->Complete(), job_->PrefixEnd(), job_->Size()));
        player_->SetSourceComplete(job_->Complete());
    }
}

void CTodayMovieDlg::OnPlayFile() {
    if (!job_) return;
    player_->Stop();
    const std::string path = job_->LocalPath();
    if (PlaysExternally(path)) {
        if (links_.playExternal) links_.playExternal(QString::fromStdString(path));
        return;
    }
    playFailed_ = false;
    player_->SetSource(path);
    // Either sign of completeness will do. Both the flag and the readable amount are set before
    // Play, so the player knows its limit from its first read.
    const bool complete = job_->Complete() || job_->WholeFile();
    player_->SetSourceComplete(complete);
    player_->SetSourceAvailable(PlayerAvailable(complete, job_->PrefixEnd(), job_->Size()));
    player_->Play();
}

void CTodayMovieDlg::OnTimer() {
    if (!job_) return;
    // Considered only once the film has left the waiting state; the second argument is true while
    // data is still coming in.
    if (RewindDue(playState_ != kFilmWaiting, job_->Receiving() && !job_->Complete(),
                  job_->PrefixEnd(), watch_.startCount, player_->GetPlayState())) {
        player_->Pause();
        player_->SetPosition(RewindPosition(player_->Position()));
        player_->Play();
    }
}

// The row argument is not used: the commands act on the list's selected row. The menu's ids are
// stored before it pops up, so AutomationDescribe can report them while it is open.
void CTodayMovieDlg::OnRightClick(int) {
    const std::vector<MenuEntry> menu = FilmPageMenu(links_.Privileged());
    lastMenu_ = MenuIds(menu);
    int id = PopupMenuChoice(this, menu);
    if (id == kCmdGuidePlay)
        Guarded("CTodayMovieDlg::OnPlay", [&] { OnPlay(); });
    else if (id == kCmdDelTodayMovie)
        Guarded("CTodayMovieDlg::OnDelTodayMovie", [&] { OnDelTodayMovie(); });
}

QString CTodayMovieDlg::MessageText() const { return message_->text(); }

void CTodayMovieDlg::AutomationDescribe(nlohmann::json& out) const {
    out["message"] = message_->text().toStdString();
    out["play_state"] = playState_;
    out["play_failed"] = playFailed_;
    out["ready"] = watch_.ready;
    out["start_count"] = watch_.startCount;
    out["job"] = job_ ? job_->FileId() : 0u;
    out["last_menu"] = lastMenu_;
}
