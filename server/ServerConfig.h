#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The catalogue and policies the server starts from. Texts are kept as UTF-8, as read from the
// JSON file; they are turned into wire text (GBK) when a message is built.
struct GroupConfig {
    int id = 0;
    std::string name;
    int parent = 0;
};

struct RoomConfig {
    int id = 0;
    std::string name;
    int kind = 0;  // 0 narrow-band, 1 broadband, 2 full-screen
    bool listed = true;
    int group = 0;
    std::string password;
    std::string topic;
};

struct StationConfig {
    int id = 0;
    std::string name;
    std::string address;
    int kind = 0;
};

struct AdvertisementConfig {
    std::string address;  // empty: no advertisement
    int width = 400;
    int height = 300;
};

enum class RelayPolicy { Auto, Always, Never };

struct ServerConfig {
    std::string server_version = "4.0.0.5";
    std::string newest_client = "4.5.0.1";
    std::string download_address;
    std::vector<GroupConfig> groups;
    std::vector<RoomConfig> rooms;
    std::vector<StationConfig> stations;
    AdvertisementConfig advertisement;
    std::map<int, int> admins;  // user id -> administered room (-1 every room)
    std::set<int> privileged;   // may edit the programme guide
    std::vector<std::string> forbidden_files;
    // Bounds of the shared-file table: entries of one client, entries of all clients together.
    int max_shared_files_per_client = 1000;
    int max_shared_files = 100000;
    RelayPolicy relay_policy = RelayPolicy::Auto;
    std::vector<std::string> ignore_udp_from;  // client addresses whose UDP echoes are ignored

    // Limits that keep one client or address from stalling the rest; every value at least 1.
    // Messages of one session: a bucket of `message_burst` refilled at `message_rate` a
    // second; beyond it messages are dropped, and a session that has `flood_close_drops`
    // dropped within ten seconds is closed.
    int message_rate = 200;
    int message_burst = 2000;
    int flood_close_drops = 4000;
    // A connection must greet within this many seconds.
    int greeting_seconds = 10;
    // Open message connections from one address.
    int max_connections_per_address = 256;
    // Failed logins (per account and per address) and failed registrations (per address):
    // `failure_limit` within `failure_window_seconds` refuses for `lockout_seconds`.
    int failure_limit = 10;
    int failure_window_seconds = 120;
    int lockout_seconds = 300;
    // Accounts registered from one address within an hour.
    int registrations_per_address_per_hour = 50;
    // Worker threads that hash passwords.
    int hash_threads = 2;
    // Event loops the message connections are spread over; 0: one per core. Read at start only.
    int threads = 0;
    // Repeated log lines of one kind are written once and counted for this many seconds.
    int log_summary_seconds = 10;
};

// Parses the JSON text. Every key is optional; a key of the wrong type, an unknown relay policy
// or a room id outside 1..32767 is an error, reported in `error`.
bool ParseServerConfig(const std::string& text, ServerConfig& out, std::string& error);
bool LoadServerConfig(const std::string& path, ServerConfig& out, std::string& error);
