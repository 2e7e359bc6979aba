#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One registered user as stored. Texts are the wire bytes (GBK), without terminators.
struct StoredUser {
    int id = 0;
    std::string nickname;
    int sex = 0;
    int age = 0;
    int province = 0;
    int city = 0;
    std::string introduction;
    int admin_room = 0;  // granted through an application; the configuration may override it
};

// Conditions of a user search, already in the stored numbering.
struct UserQuery {
    int id = 0;            // 0 any
    std::string nickname;  // empty any; otherwise a part of the nickname
    int sex = -1;          // -1 any
    int age_low = -1, age_high = -1;
    int province = -1, city = -1;
    int after_id = 0;   // > 0: ids above it, ascending
    int before_id = 0;  // > 0: ids below it, the nearest first
    int limit = 20;
};

struct StationRow {
    int id = 0;
    std::string name;
    std::string address;
};

struct TodayFilmRow {
    uint32_t file_id = 0;
    std::string name;
    uint32_t size = 0;
};

// Accounts, friends, pending friend requests, room hours, room passwords and the programme guide
// in one SQLite file. Every statement is prepared once; passwords are kept only as salted
// libsodium hashes. Not thread-safe: the server calls it from its one event thread.
class AccountStore {
public:
    AccountStore() = default;
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    // `fast_hash` uses the cheapest hash settings (tests and benchmarks only).
    bool Open(const std::string& path, bool fast_hash, std::string& error);

    static constexpr int kFirstUserId = 10000;
    static constexpr int kLastUserId = 32767;

    // Returns the new user id, or 0 when the store is full or fails.
    int Register(const StoredUser& profile, const std::string& password);
    enum class Check { Ok, NoUser, BadPassword };
    Check CheckPassword(int id, const std::string& password);
    bool SetPassword(int id, const std::string& password);
    // The same in two steps, so that the slow hashing (Hash, PasswordMatches) can run on
    // another thread while the database is used from one.
    int RegisterHashed(const StoredUser& profile, const std::string& hash);
    bool SetPasswordHash(int id, const std::string& hash);
    std::optional<std::string> PasswordHashOf(int id);  // nullopt: no such user
    // The salted hash of a password; safe on any thread.
    std::string Hash(const std::string& password) const;
    bool UpdateProfile(const StoredUser& profile);
    std::optional<StoredUser> Find(int id);
    bool SetAdminRoom(int id, int room);
    std::vector<StoredUser> Search(const UserQuery& q);

    double RoomSeconds(int user, int room);
    void AddRoomSeconds(int user, int room, double seconds);

    std::vector<int> Friends(int user);
    bool AreFriends(int a, int b);
    void AddFriendPair(int a, int b);
    void RemoveFriendPair(int a, int b);

    // Friend requests wait here until answered; `delivered` marks those already shown.
    void AddRequest(int to, int from, const std::string& reason);
    bool HasRequest(int to, int from);
    void DropRequest(int to, int from);
    std::vector<std::pair<int, std::string>> UndeliveredRequests(int to);
    void MarkDelivered(int to, int from);

    // Room passwords are kept as salted hashes too; an empty hash means the room has none.
    std::optional<std::string> RoomPasswordHash(int room);  // nullopt: never set here
    void SetRoomPassword(int room, const std::string& password);
    void SetRoomPasswordHash(int room, const std::string& hash);
    // The salted hash of a password ("" for an empty one), and whether a password matches it.
    std::string HashRoomPassword(const std::string& password) const;
    static bool PasswordMatches(const std::string& hash, const std::string& password);

    void SeedStation(const StationRow& s);  // keeps a station that is already there
    int AddStation(const std::string& name, const std::string& address);
    bool RemoveStation(int id);
    std::vector<StationRow> Stations();
    void SetTodayFilm(const TodayFilmRow& f);
    bool RemoveTodayFilm(uint32_t file_id);
    std::vector<TodayFilmRow> TodayFilms();

private:
    struct Stmt;
    sqlite3_stmt* Prepare(const char* sql);
    bool Exec(const char* sql, std::string& error);

    sqlite3* db_ = nullptr;
    bool fast_hash_ = false;
    std::vector<sqlite3_stmt*> all_;
    sqlite3_stmt* insert_user_ = nullptr;
    sqlite3_stmt* max_user_ = nullptr;
    sqlite3_stmt* user_hash_ = nullptr;
    sqlite3_stmt* set_hash_ = nullptr;
    sqlite3_stmt* update_profile_ = nullptr;
    sqlite3_stmt* find_user_ = nullptr;
    sqlite3_stmt* set_admin_ = nullptr;
    sqlite3_stmt* search_up_ = nullptr;
    sqlite3_stmt* search_down_ = nullptr;
    sqlite3_stmt* get_hours_ = nullptr;
    sqlite3_stmt* add_hours_ = nullptr;
    sqlite3_stmt* friends_ = nullptr;
    sqlite3_stmt* are_friends_ = nullptr;
    sqlite3_stmt* add_friend_ = nullptr;
    sqlite3_stmt* del_friend_ = nullptr;
    sqlite3_stmt* add_request_ = nullptr;
    sqlite3_stmt* has_request_ = nullptr;
    sqlite3_stmt* del_request_ = nullptr;
    sqlite3_stmt* undelivered_ = nullptr;
    sqlite3_stmt* mark_delivered_ = nullptr;
    sqlite3_stmt* get_room_pw_ = nullptr;
    sqlite3_stmt* set_room_pw_ = nullptr;
    sqlite3_stmt* seed_station_ = nullptr;
    sqlite3_stmt* add_station_ = nullptr;
    sqlite3_stmt* del_station_ = nullptr;
    sqlite3_stmt* stations_ = nullptr;
    sqlite3_stmt* set_film_ = nullptr;
    sqlite3_stmt* del_film_ = nullptr;
    sqlite3_stmt* films_ = nullptr;
};
