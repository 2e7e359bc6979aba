/*
 * Turns button clicks, friend notices and chat links into film events and carries out what each
 * event asks for. Apply hands the event to ApplyFilmEvent, which updates session_ and returns a
 * step; Apply then plays that step out on the media, the film window and the hooks. The handlers
 * around it use its result to decide whether a chat line or the window should appear. The media
 * object is shared with other threads, so the order inside Apply and in the destructor matters.
 */
#include "client/friends/FriendMovieSession.h"

#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/friends/FriendMovieDlg.h"
#include "client/media/FilmGraph.h"
#include "client/platform/MessageBox.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "common/ErrorLog.h"
#include "protocol/ServerMsg.h"

FriendMovieSession::FriendMovieSession(Hooks hooks, FriendMovieLinks links, QWidget* chat)
    : hooks_(std::move(hooks)), chat_(chat) {
    // The handlers hold a plain this; the destructor deletes the window they are moved into, so
    // they go with it.
    CFriendMovieDlg::Handlers h;
    h.apply = [this] { OnBnClickedButtonApply(); };
    h.file = [this] { OnBnClickedButtonFile(); };
    h.pause = [this] { OnBnClickedButtonPause(); };
    h.stop = [this] { OnBnClickedButtonStop(); };
    h.seek = [this](int seconds) { OnSeek(seconds); };
    if (hooks_.soundSettings) h.sound = [this] { OnBnClickedButtonAudio(); };
    // Copied before links is moved into the movie below; the sound dialog's volume signal needs it
    // later.
    voice_ = links.voice;
    h.shown = [this](bool visible) {
        if (movie_) movie_->SetPictureVisible(visible);
    };
    window_ = new CFriendMovieDlg(std::move(h), chat);
    // The window has to exist first, because the movie is given its picture area here.
    movie_ = std::make_shared<FriendMovie>(std::move(links), window_->Picture());
    // The end of the film acts as 停止, on the UI thread.
    QPointer<CFriendMovieDlg> alive(window_);
    movie_->SetCompleteHandler([this, alive] {
        // The window is the timer's context: the call is queued to the window's thread, and it is
        // dropped if the window is deleted before it runs.
        QTimer::singleShot(0, alive.data(), [this] {
            Guarded("CFriendChatDlg::OnGraphNotify", [&] { OnBnClickedButtonStop(); });
        });
    });
    movie_->Start();
}

// Media() hands out shared ownership, so releasing movie_ need not destroy it. It is therefore
// stopped explicitly, and before the window whose picture it was given is deleted.
FriendMovieSession::~FriendMovieSession() {
    movie_->Stop();
    delete window_;
}

// Returns false before touching media, window or hooks when the event does not apply, so callers
// can use the result to skip their own follow-up.
bool FriendMovieSession::Apply(FilmEvent event, int mode) {
    const FilmStep step = ApplyFilmEvent(session_, event, mode);
    if (!step.changed) return false;
    movie_->SetSending(session_.sending);  // before the queue is emptied: no frame comes after
    if (step.clearMedia) movie_->ClearMediaData();
    if (step.stopFilm) {
        movie_->StopFilm();
        window_->SetPauseText(false);
        window_->SetSliderPosition(0);
        window_->SetPlaying(false);
    }
    if (step.sizeChanged) {
        movie_->SetSizeMode(session_.appliedMode);
        window_->SetSizeMode(session_.appliedMode);
        if (hooks_.sizeChanged) hooks_.sizeChanged(session_.appliedMode);
    }
    // Scale and buttons are shown again after each applied step, whatever the step's flags say.
    window_->SetScale(session_.scale);
    window_->SetButtons(session_.buttons);
    // Agree and Reject are left out because the chat has already sent that answer; sending here
    // would repeat it. Ask carries the size mode as decimal text, so mode 1 goes out as "1"; other
    // events send an empty text.
    if (step.send && event != FilmEvent::Agree && event != FilmEvent::Reject && hooks_.sendToFriend)
        hooks_.sendToFriend(
            step.send, event == FilmEvent::Ask ? std::to_string(session_.sizeMode) : std::string());
    return true;
}

void FriendMovieSession::Show() {
    window_->show();
    window_->raise();
}

void FriendMovieSession::OnBnClickedButtonApply() {
    CBroadBandDlg dlg(window_);
    if (dlg.exec() != QDialog::Accepted) return;
    const int mode = dlg.SizeMode();
    // The chat line below appears only if the request was really made, not when the session turned
    // the event down.
    if (!Apply(FilmEvent::Ask, mode)) return;
    if (mode == 1) Show();
    hooks_.addLine("\n<font size=2>你对 " + hooks_.displayName() +
                   " 提出了视频播放要求。</font>\n");
}

// Only the playing side of an active session may open a film. The event is applied last, after the
// film has opened, so a cancelled choice or a failed opening never reaches the session.
void FriendMovieSession::OnBnClickedButtonFile() {
    if (!session_.active || !session_.player) return;
    const QString path = ChooseFilmFile(window_);
    if (path.isEmpty()) return;
    // Set in the session as well as in the window, since every later Apply shows session_.scale
    // again and would undo a change made to the window alone.
    session_.scale = 1;
    window_->SetScale(1);
    // The previous film is closed before the new one is tried, so a failure below leaves no film
    // open.
    movie_->CloseFilm();
    std::string error;
    if (!movie_->OpenFilm(path.toStdString(), error)) {
        movie_->CloseFilm();
        ShowMessageBox(window_, QString::fromStdString(error), QMessageBox::Ok,
                       QMessageBox::Warning, QStringLiteral("Windowless Sample"));
        return;
    }
    // The film's sound settings, made again hidden for this film.
    delete soundDlg_.data();
    if (hooks_.soundSettings) {
        soundDlg_ = new CSoundSettingsDlg(*hooks_.soundSettings, SoundSettings::kFilm, window_);
        // The lambda keeps its own share of the voice object and does not use this; the connection
        // ends with the window.
        QObject::connect(soundDlg_.data(), &CSoundSettingsDlg::volumeChanged, window_,
                         [voice = voice_](int volume) {
                             if (voice) voice->SetFilmVolume(volume);
                         });
    }
    window_->SetSliderRange(int(movie_->DurationSeconds()));
    window_->SetSliderPosition(0);
    window_->SetPauseText(true);
    window_->SetPlaying(true);
    Apply(FilmEvent::FileOpened);
}

// With no film open this button works as 文件, which makes its own check of the session and role.
void FriendMovieSession::OnBnClickedButtonPause() {
    if (movie_->PlayState() == FilmGraph::kClosed) {
        OnBnClickedButtonFile();
        return;
    }
    // Text and playing state follow the state PlayPause returns, so they match the film even if
    // the toggle did not start it.
    const bool running = movie_->PlayPause() == FilmGraph::kRunning;
    window_->SetPauseText(running);
    window_->SetPlaying(running);
}

// Also reached from the film's end and from ClearAll; the chat line is added only when the session
// accepted the event.
void FriendMovieSession::OnBnClickedButtonStop() {
    if (!Apply(FilmEvent::Stop)) return;
    hooks_.addLine("\n<font size=2>你终止了视频播放。</font>\n");
}

void FriendMovieSession::OnBnClickedButtonAudio() {
    if (soundDlg_) soundDlg_->ShowDialog();
}

void FriendMovieSession::OnSeek(int seconds) {
    if (!session_.active || !session_.player) return;
    movie_->SeekTo(seconds);
}

void FriendMovieSession::ToggleWindow() {
    if (window_->isVisible())
        window_->hide();
    else
        Show();
}

void FriendMovieSession::OnNotice(uint16_t code) {
    switch (code) {
        case MSG_FILM_ACCEPTED:
            Apply(FilmEvent::Accepted);
            break;
        case MSG_FILM_REJECTED:
            Apply(FilmEvent::Rejected);
            // Done even if Apply returned early and so left the window alone.
            window_->SetPlaying(false);
            break;
        case MSG_FILM_STOPPED:
            Apply(FilmEvent::Stopped);
            break;
        default:
            break;
    }
}

void FriendMovieSession::OnAnswerLink(LinkAction action, int sizeMode) {
    if (action == LinkAction::AgreePlayMovie) {
        // Tests appliedMode, not the requested number: a request with mode 7 leaves appliedMode as
        // it was, so the window opens only if that was already 1.
        if (Apply(FilmEvent::Agree, sizeMode) && session_.appliedMode == 1) Show();
    } else if (action == LinkAction::RejectPlayMovie) {
        Apply(FilmEvent::Reject);
    }
}

void FriendMovieSession::SetVisible(bool visible) { movie_->SetVisible(visible); }

// Sending is switched off and the queue emptied even when the stop event did not apply. Sending
// goes first, so that no new frame follows the clearing.
void FriendMovieSession::ClearAll() {
    OnBnClickedButtonStop();
    movie_->SetSending(false);
    movie_->ClearMediaData();
    window_->hide();
}

// The assignment replaces whatever out held, so the movie can add its entries only afterwards.
// size_mode is written last and wins over an entry of the same name.
void FriendMovieSession::Describe(nlohmann::json& out) const {
    out = {{"session", session_.active},
           {"requested", session_.requested},
           {"role", !session_.active  ? "none"
                    : session_.player ? "player"
                                      : "viewer"},
           {"scale", session_.scale},
           {"window_visible", window_->isVisible()}};
    movie_->Describe(out);
    out["size_mode"] = session_.sizeMode;
}
