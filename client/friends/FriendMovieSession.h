#pragma once

#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "client/friends/FriendLogic.h"
#include "client/friends/FriendMovie.h"
#include "client/friends/FriendMovieLogic.h"

class CFriendMovieDlg;
class CSoundSettingsDlg;
class SoundSettings;
class QWidget;

// The film played to a friend inside one chat window: the session (FriendMovieLogic), the film
// window and the film's media. The chat window forwards its film notices and links here and
// gets its lines and server messages back through the hooks.
class FriendMovieSession {
public:
    struct Hooks {
        std::function<std::string()> displayName;  // escaped for a line
        std::function<void(const std::string& html)> addLine;
        // A friend message without payload; `text` goes to the header's text at offset 12.
        std::function<void(uint16_t code, const std::string& text)> sendToFriend;
        // The chat's pictures take the size mode.
        std::function<void(int mode)> sizeChanged;
        // The film set of the sound settings; null: 声音 stays off.
        SoundSettings* soundSettings = nullptr;
    };

    FriendMovieSession(Hooks hooks, FriendMovieLinks links, QWidget* chat);
    ~FriendMovieSession();

    CFriendMovieDlg* Window() const { return window_; }
    // The film's media, which the film video sockets reach from their threads.
    std::shared_ptr<FriendMovie> Media() const { return movie_; }
    bool Active() const { return session_.active; }
    const FilmSession& State() const { return session_; }

    // ---- the film window's buttons (UI thread)
    void OnBnClickedButtonApply();
    void OnBnClickedButtonFile();
    void OnBnClickedButtonPause();
    void OnBnClickedButtonStop();
    void OnSeek(int seconds);
    // 声音: the sound settings of the film's sound.
    void OnBnClickedButtonAudio();
    // Command 32816: shown when hidden, hidden when shown.
    void ToggleWindow();

    // 1203, 1204 and 1213 from the friend, after the chat showed the line.
    void OnNotice(uint16_t code);
    // "#AGREE_PLAY_MOVIE" / "#REJECT_PLAY_MOVIE", after the chat sent the answer.
    void OnAnswerLink(LinkAction action, int sizeMode);
    // The chat is shown or hidden (packets for a hidden chat are dropped).
    void SetVisible(bool visible);
    // ClearAll: the session ends as by 停止, the film window closes.
    void ClearAll();

    // The automation's `film` of the chat.
    void Describe(nlohmann::json& out) const;

private:
    // Applies an event and what its step asks for; false when it did not apply.
    bool Apply(FilmEvent event, int mode = 0);
    void Show();

    Hooks hooks_;
    QWidget* chat_;
    FilmSession session_;
    std::shared_ptr<FriendMovie> movie_;
    std::shared_ptr<FriendMedia> voice_;
    QPointer<CSoundSettingsDlg> soundDlg_;
    CFriendMovieDlg* window_ = nullptr;
};
