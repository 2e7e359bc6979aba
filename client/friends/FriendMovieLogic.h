#pragma once

#include <cstdint>

// The film session of one chat window without widgets: who plays, the size mode, the scale and
// which film window buttons are live after each step. The window applies the result.

// The film window's controls that the session turns on and off.
struct FilmButtons {
    bool start = true;    // 1015 开始
    bool file = false;    // 1002 文件
    bool pause = false;   // 1008 暂停 / 播放
    bool stop = false;    // 1009 停止
    bool sound = false;   // 1023 声音
    bool scale = true;    // 1067 放大 / 还原
    bool slider = false;  // 1004
    bool operator==(const FilmButtons&) const = default;
};

enum class FilmEvent {
    Ask,         // 开始 with the mode chosen in the bandwidth dialog (player side)
    Agree,       // "#AGREE_PLAY_MOVIE" with the requested mode (viewer side)
    Reject,      // "#REJECT_PLAY_MOVIE"
    Accepted,    // 1203 (player side)
    FileOpened,  // 文件: a film runs (player side)
    Stop,        // 停止, or the end of the film
    Rejected,    // 1204: the viewer refused or left (player side)
    Stopped,     // 1213: the player stopped (viewer side)
};

struct FilmSession {
    bool requested = false;  // 开始 sent 1201, no answer yet
    bool active = false;
    bool player = false;  // while active: this side plays; clear: it watches
    bool sending = false;
    int sizeMode = 0;  // as asked or requested (kept even when not 0 or 1)
    double scale = 1.5;
    FilmButtons buttons;

    // The mode the pictures use: a mode other than 0 and 1 leaves them as they were.
    int appliedMode = 0;
};

// What the window does after a step besides showing the new buttons.
struct FilmStep {
    bool changed = false;      // false: the event does not apply now, nothing to do
    uint16_t send = 0;         // the server message to send (0: none)
    bool stopFilm = false;     // stop the graph and set the slider to 0 (暂停 reads "播放")
    bool clearMedia = false;   // ClearMediaData
    bool sizeChanged = false;  // the pictures take appliedMode
};

// `mode` is the size mode of Ask and Agree.
FilmStep ApplyFilmEvent(FilmSession& s, FilmEvent event, int mode = 0);
