#pragma once

// Pieces shared by the broadcast tests: a member's broadcast counters, logging in through the
// login window, and the room window's lists and controls.

#include <cstdint>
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

inline bool LogIn(Client* c, int userId) {
    if (!c->WaitForWindow(kLogin, Ms(30000))) return false;
    if (c->Set(kLogin, "1027", std::to_string(userId))["ok"] != true) return false;
    if (c->Set(kLogin, "1028", "pw")["ok"] != true) return false;
    if (c->Click(kLogin, "1029")["ok"] != true) return false;
    return c->WaitForControl(
               kMain, "1000", [](const json& bar) { return bar.value("folder", "") == "电影院"; },
               Ms(60000)) &&
           c->State()["logged_in"] == true;
}

inline std::vector<std::string> Rows(Client* c, const std::string& list) {
    std::vector<std::string> out;
    json l = c->Get(kRoom, list);
    for (auto& item : l.value("items", json::array())) out.push_back(item);
    return out;
}

inline bool Enabled(Client* c, const std::string& id) {
    return c->Get(kRoom, id)["enabled"] == true;
}

}  // namespace e2e
