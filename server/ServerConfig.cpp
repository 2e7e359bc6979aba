/*
 * Turns JSON text into a ServerConfig, starting from the defaults in the struct and overwriting
 * them with the values the text gives. LoadServerConfig reads the file and hands its text to
 * ParseServerConfig, which fills a local configuration section by section. A problem at any step
 * is thrown as an exception and caught in one place, where it becomes the error text and a false
 * result. The caller's configuration is replaced only after the last check has passed.
 */
#include "server/ServerConfig.h"

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>

using nlohmann::json;

namespace {

template <class T>
void Take(const json& j, const char* key, T& into) {
    // On a value that is not an object, find gives end(), so a group entry written as a plain
    // number keeps id 0 and then fails CheckId.
    auto it = j.find(key);
    // A null counts as absent and keeps the default; a value that cannot convert to T throws,
    // which ends the whole parse.
    if (it != j.end() && !it->is_null()) into = it->get<T>();
}

// Callers pass 1 as `low`, so an entry without an id, still at its default 0, is refused here too.
void CheckId(int id, int low, const char* what) {
    if (id < low || id > 32767) throw std::runtime_error(std::string(what) + " id out of range");
}

}  // namespace

bool ParseServerConfig(const std::string& text, ServerConfig& out, std::string& error) {
    // Filled in place of `out`, so that a failure halfway leaves the caller's configuration as it
    // was.
    ServerConfig cfg;
    try {
        json j = json::parse(text);
        if (!j.is_object()) throw std::runtime_error("the top level must be an object");
        Take(j, "server_version", cfg.server_version);
        Take(j, "newest_client", cfg.newest_client);
        Take(j, "download_address", cfg.download_address);
        if (j.contains("groups")) {
            for (const json& g : j.at("groups")) {
                GroupConfig gc;
                Take(g, "id", gc.id);
                Take(g, "name", gc.name);
                Take(g, "parent", gc.parent);
                CheckId(gc.id, 1, "group");
                cfg.groups.push_back(gc);
            }
        }
        if (j.contains("rooms")) {
            std::set<int> seen;
            for (const json& r : j.at("rooms")) {
                RoomConfig rc;
                Take(r, "id", rc.id);
                Take(r, "name", rc.name);
                Take(r, "kind", rc.kind);
                Take(r, "listed", rc.listed);
                Take(r, "group", rc.group);
                Take(r, "password", rc.password);
                Take(r, "topic", rc.topic);
                CheckId(rc.id, 1, "room");
                // insert reports false in `second` when the id is already in the set: rooms 5, 7,
                // 5 fail at the third entry.
                if (!seen.insert(rc.id).second) throw std::runtime_error("room id repeated");
                if (rc.kind < 0 || rc.kind > 2)
                    throw std::runtime_error("room kind must be 0, 1 or 2");
                cfg.rooms.push_back(rc);
            }
        }
        if (j.contains("stations")) {
            for (const json& s : j.at("stations")) {
                StationConfig sc;
                Take(s, "id", sc.id);
                Take(s, "name", sc.name);
                Take(s, "address", sc.address);
                Take(s, "kind", sc.kind);
                CheckId(sc.id, 1, "station");
                cfg.stations.push_back(sc);
            }
        }
        // Anything but an object is passed over without an error, leaving the address empty, which
        // means no advertisement.
        if (j.contains("advertisement") && j.at("advertisement").is_object()) {
            const json& a = j.at("advertisement");
            Take(a, "address", cfg.advertisement.address);
            Take(a, "width", cfg.advertisement.width);
            Take(a, "height", cfg.advertisement.height);
        }
        if (j.contains("admins")) {
            // JSON keys are strings, so the user id has to be converted: {"12": -1} becomes
            // admins[12] = -1, every room for user 12. A key that does not start with a number
            // makes stoi throw.
            for (const auto& [key, value] : j.at("admins").items()) {
                int user = std::stoi(key);
                CheckId(user, 1, "admin user");
                cfg.admins[user] = value.get<int>();
            }
        }
        if (j.contains("privileged")) {
            for (const json& p : j.at("privileged")) cfg.privileged.insert(p.get<int>());
        }
        Take(j, "forbidden_files", cfg.forbidden_files);
        Take(j, "max_shared_files_per_client", cfg.max_shared_files_per_client);
        Take(j, "max_shared_files", cfg.max_shared_files);
        if (cfg.max_shared_files_per_client < 1 || cfg.max_shared_files < 1)
            throw std::runtime_error("the shared-file bounds must be at least 1");
        if (j.contains("relay_policy")) {
            // Unlike the keys read through Take, a null here is an error, since it does not
            // convert to a string.
            std::string p = j.at("relay_policy").get<std::string>();
            if (p == "auto")
                cfg.relay_policy = RelayPolicy::Auto;
            else if (p == "always")
                cfg.relay_policy = RelayPolicy::Always;
            else if (p == "never")
                cfg.relay_policy = RelayPolicy::Never;
            else
                throw std::runtime_error("relay_policy must be auto, always or never");
        }
        Take(j, "ignore_udp_from", cfg.ignore_udp_from);
        // Each row ties a key to the field it fills, so one loop reads and checks them all. An
        // absent key leaves the default, which passes; "hash_threads": 0 fails with "hash_threads
        // must be at least 1".
        for (auto [key, into] : std::initializer_list<std::pair<const char*, int*>>{
                 {"message_rate", &cfg.message_rate},
                 {"message_burst", &cfg.message_burst},
                 {"flood_close_drops", &cfg.flood_close_drops},
                 {"greeting_seconds", &cfg.greeting_seconds},
                 {"max_connections_per_address", &cfg.max_connections_per_address},
                 {"failure_limit", &cfg.failure_limit},
                 {"failure_window_seconds", &cfg.failure_window_seconds},
                 {"lockout_seconds", &cfg.lockout_seconds},
                 {"registrations_per_address_per_hour", &cfg.registrations_per_address_per_hour},
                 {"hash_threads", &cfg.hash_threads},
                 {"log_summary_seconds", &cfg.log_summary_seconds}}) {
            Take(j, key, *into);
            if (*into < 1) throw std::runtime_error(std::string(key) + " must be at least 1");
        }
        // Kept out of the table above because 0 is a valid value here.
        Take(j, "threads", cfg.threads);
        if (cfg.threads < 0) throw std::runtime_error("threads must be 0 (one per core) or more");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    out = std::move(cfg);
    return true;
}

bool LoadServerConfig(const std::string& path, ServerConfig& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    // An empty file yields empty text, which is not valid JSON, so the parser reports it.
    text << in.rdbuf();
    if (!ParseServerConfig(text.str(), out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
