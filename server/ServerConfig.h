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
};

// Parses the JSON text. Every key is optional; a key of the wrong type, an unknown relay policy
// or a room id outside 1..32767 is an error, reported in `error`.
bool ParseServerConfig(const std::string& text, ServerConfig& out, std::string& error);
bool LoadServerConfig(const std::string& path, ServerConfig& out, std::string& error);
