#pragma once

// Pieces shared by the broadcast tests: a member's broadcast counters, logging in through the
// login window, and the room window's lists and controls.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"

namespace e2e {

inline const std::string kMain = "CTolvaneDlg", kLogin = "CLoginDlg", kRoom = "CCinemaDlg";
inline const std::string kToken = "1010", kApply = "1015", kFile = "1002", kCamera = "1006",
                         kVideo = "1003";

struct Stats {
    uint64_t queued = 0, sent = 0, received = 0, drawn = 0, dropped = 0, audioPlayed = 0;
    uint32_t lastId = 0;
};

inline Stats GetStats(Client* c) {
    json j = c->Request({{"cmd", "stats"}});
    Stats s;
    if (j["ok"] != true) return s;
    s.queued = j["frames_queued"];
    s.sent = j["frames_sent"];
    s.received = j["pieces_received"];
    s.drawn = j["frames_drawn"];
    s.dropped = j["frames_dropped"];
    s.audioPlayed = j["audio_played"];
    s.lastId = j["last_frame_id"];
    return s;
}

// A test film of `seconds` (moving test picture, 440 Hz tone) made by the project's own script.
// False when it cannot be made here (no ffmpeg).
inline bool MakeTestFilm(const std::string& path, int seconds) {
    const char* src = std::getenv("TOLVANE_SOURCE_DIR");
    if (!src) return false;
    const std::string make = std::string("sh ") + src + "/tools/make-start-mpg.sh " + path + " " +
                             std::to_string(seconds) + " >/dev/null 2>&1";
    return std::system(make.c_str()) == 0;
}

// The token holder chooses `film` through the film button and its file dialog; it plays.
inline ::testing::AssertionResult PlayFilm(Client* holder, const std::string& film) {
    if (holder->Click(kRoom, kFile)["ok"] != true)
        return ::testing::AssertionFailure() << "the film button did not click";
    if (!WaitFor(
            [&] {
                return holder->Request({{"cmd", "filedialog"}, {"path", film}})["ok"] == true;
            },
            Ms(10000)))
        return ::testing::AssertionFailure() << "no file dialog";
    if (!holder->WaitForControl(
            kRoom, "1008", [](const json& b) { return b["text"] == "暂停"; }, Ms(10000)))
        return ::testing::AssertionFailure() << "the film does not play\n" << holder->Logs();
    return ::testing::AssertionSuccess();
}

inline std::vector<std::string> Rows(Client* c, const std::string& list) {
    std::vector<std::string> out;
    json l = c->Get(kRoom, list);
    for (auto& item : l.value("items", json::array())) out.push_back(item);
    return out;
}

// Into the first room, until the own row `nick` shows in the audience.
inline bool EnterRoom(Client* c, const std::string& nick) {
    if (!PickFirstRoom(c)) return false;
    return WaitFor(
        [&] {
            auto rows = Rows(c, "1016");
            return std::find(rows.begin(), rows.end(), nick) != rows.end();
        },
        Ms(20000));
}

inline bool Enabled(Client* c, const std::string& id) {
    return c->Get(kRoom, id)["enabled"] == true;
}

}  // namespace e2e
