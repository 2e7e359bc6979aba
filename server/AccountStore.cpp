/*
 * Keeps accounts, friendships, friend requests, room passwords, stations and today's films in one
 * SQLite database, with passwords hashed by libsodium. Open has to succeed before the other calls:
 * it connects, creates the tables and compiles the statements once. Later calls bind, step and
 * read these shared statements through a Use guard, which resets them on leaving, so a statement
 * serves one Use at a time. Methods that take a plain password hash it first and then pass the
 * result to their counterpart that takes a hash.
 */
#include "server/AccountStore.h"

#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

namespace {

// Resets a statement when the scope ends, so every call starts clean.
struct Use {
    // Borrowed: the store finalizes its statements in its destructor, the guard only resets them.
    sqlite3_stmt* s;
    explicit Use(sqlite3_stmt* st) : s(st) {}
    ~Use() {
        // The reset ends a SELECT that was not read to its end, which would otherwise keep its
        // read lock. It does not touch bound values, hence the second call.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    // Parameters count from 1, but the columns of the Col methods from 0, as in SQLite. Returning
    // the guard lets the binds be chained.
    Use& Int(int i, int64_t v) {
        sqlite3_bind_int64(s, i, v);
        return *this;
    }
    Use& Real(int i, double v) {
        sqlite3_bind_double(s, i, v);
        return *this;
    }
    Use& Blob(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. An empty
        // string binds as a zero-length blob, not as NULL, and so satisfies the NOT NULL columns.
        sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Use& Text(int i, const std::string& v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // False at the end of the rows and also on an error, so a loop over Row stops in both cases.
    bool Row() { return sqlite3_step(s) == SQLITE_ROW; }
    bool Done() { return sqlite3_step(s) == SQLITE_DONE; }
    int64_t ColInt(int c) { return sqlite3_column_int64(s, c); }
    double ColReal(int c) { return sqlite3_column_double(s, c); }
    std::string ColBlob(int c) {
        // The pointer is fetched before the size, so that the size belongs to the blob form of the
        // value. SQLite gives null for a zero-length blob, which becomes an empty string here. The
        // bytes are copied because the next step or reset invalidates the pointer.
        const void* p = sqlite3_column_blob(s, c);
        int n = sqlite3_column_bytes(s, c);
        return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
};

// Run on each Open. IF NOT EXISTS leaves present tables as they are, so a column added here does
// not reach an existing database. Names, introductions and reasons are blobs, which keeps their
// bytes free of any text encoding.
const char* kSchema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS users(
  id INTEGER PRIMARY KEY, nickname BLOB NOT NULL, pwhash TEXT NOT NULL,
  sex INTEGER NOT NULL, age INTEGER NOT NULL, province INTEGER NOT NULL, city INTEGER NOT NULL,
  introduction BLOB NOT NULL, admin_room INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS room_hours(
  user_id INTEGER NOT NULL, room_id INTEGER NOT NULL, seconds REAL NOT NULL,
  PRIMARY KEY(user_id, room_id));
CREATE TABLE IF NOT EXISTS friends(
  user_id INTEGER NOT NULL, friend_id INTEGER NOT NULL, PRIMARY KEY(user_id, friend_id));
CREATE TABLE IF NOT EXISTS friend_requests(
  to_user INTEGER NOT NULL, from_user INTEGER NOT NULL, reason BLOB NOT NULL,
  delivered INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(to_user, from_user));
CREATE TABLE IF NOT EXISTS room_passwords(room_id INTEGER PRIMARY KEY, pwhash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS stations(
  id INTEGER PRIMARY KEY, name BLOB NOT NULL, address BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS today_films(
  file_id INTEGER PRIMARY KEY, name BLOB NOT NULL, size INTEGER NOT NULL);
)";

}  // namespace

AccountStore::~AccountStore() {
    // Statements go before the connection: sqlite3_close refuses to close while one is still
    // alive.
    for (sqlite3_stmt* s : all_) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
}

bool AccountStore::Exec(const char* sql, std::string& error) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied and then freed; sqlite3_free accepts null.
        error = msg ? msg : "sqlite error";
        sqlite3_free(msg);
        return false;
    }
    return true;
}

sqlite3_stmt* AccountStore::Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db_));
    // Listed only once compiled, so if a later Prepare throws, the destructor still finalizes the
    // earlier ones.
    all_.push_back(s);
    return s;
}

bool AccountStore::Open(const std::string& path, bool fast_hash, std::string& error) {
    fast_hash_ = fast_hash;
    // A return of 1 means that the library was already started, so only negative values are
    // failures.
    if (sodium_init() < 0) {
        error = "libsodium cannot start";
        return false;
    }
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        // SQLite mostly hands out a connection even when opening fails. It supplies the error text
        // here and is closed by the destructor.
        error = db_ ? sqlite3_errmsg(db_) : "cannot open the database";
        return false;
    }
    // A step that meets a lock held by another connection retries for up to two seconds before it
    // fails.
    sqlite3_busy_timeout(db_, 2000);
    // The tables must exist before the first Prepare, because SQLite resolves table and column
    // names when it compiles a statement.
    if (!Exec(kSchema, error)) return false;
    try {
        insert_user_ = Prepare(
            "INSERT INTO users(id,nickname,pwhash,sex,age,province,city,introduction) "
            "VALUES(?,?,?,?,?,?,?,?)");
        max_user_ = Prepare("SELECT COALESCE(MAX(id),0) FROM users");
        user_hash_ = Prepare("SELECT pwhash FROM users WHERE id=?");
        set_hash_ = Prepare("UPDATE users SET pwhash=? WHERE id=?");
        update_profile_ = Prepare(
            "UPDATE users SET nickname=?,sex=?,age=?,province=?,city=?,introduction=? WHERE id=?");
        find_user_ = Prepare(
            "SELECT id,nickname,sex,age,province,city,introduction,admin_room FROM users WHERE "
            "id=?");
        set_admin_ = Prepare("UPDATE users SET admin_room=? WHERE id=?");
        // One condition serves every mix of filters, as each is switched off by a neutral value: 0
        // for the id, an empty nickname, a negative number for the rest. With ?4 = 18 and ?5 = 30
        // the ages 18 to 30 match; with ?4 = -1 the upper bound is ignored too. On two blobs instr
        // compares plain bytes, so case matters.
        const char* cond =
            " WHERE (?1=0 OR id=?1) AND (length(?2)=0 OR instr(nickname,?2)>0) AND (?3<0 OR sex=?3)"
            " AND (?4<0 OR age BETWEEN ?4 AND ?5) AND (?6<0 OR province=?6) AND (?7<0 OR city=?7)";
        std::string sel =
            "SELECT id,nickname,sex,age,province,city,introduction,admin_room FROM users";
        search_up_ = Prepare((sel + cond + " AND id>?8 ORDER BY id LIMIT ?9").c_str());
        search_down_ = Prepare((sel + cond + " AND id<?8 ORDER BY id DESC LIMIT ?9").c_str());
        get_hours_ = Prepare("SELECT seconds FROM room_hours WHERE user_id=? AND room_id=?");
        // The first call for a pair inserts the row and later ones add to it: 60 and then 30
        // seconds leave 90.
        add_hours_ = Prepare(
            "INSERT INTO room_hours(user_id,room_id,seconds) VALUES(?1,?2,?3) "
            "ON CONFLICT(user_id,room_id) DO UPDATE SET seconds=seconds+?3");
        friends_ = Prepare("SELECT friend_id FROM friends WHERE user_id=? ORDER BY friend_id");
        are_friends_ = Prepare("SELECT 1 FROM friends WHERE user_id=? AND friend_id=?");
        add_friend_ = Prepare("INSERT OR IGNORE INTO friends(user_id,friend_id) VALUES(?,?)");
        del_friend_ = Prepare("DELETE FROM friends WHERE user_id=? AND friend_id=?");
        // A repeated request replaces the old row, so the new reason counts and delivered returns
        // to 0, which lists it as undelivered again.
        add_request_ = Prepare(
            "INSERT OR REPLACE INTO friend_requests(to_user,from_user,reason,delivered) "
            "VALUES(?,?,?,0)");
        has_request_ = Prepare("SELECT 1 FROM friend_requests WHERE to_user=? AND from_user=?");
        del_request_ = Prepare("DELETE FROM friend_requests WHERE to_user=? AND from_user=?");
        undelivered_ = Prepare(
            "SELECT from_user,reason FROM friend_requests WHERE to_user=? AND delivered=0 "
            "ORDER BY from_user");
        mark_delivered_ =
            Prepare("UPDATE friend_requests SET delivered=1 WHERE to_user=? AND from_user=?");
        get_room_pw_ = Prepare("SELECT pwhash FROM room_passwords WHERE room_id=?");
        set_room_pw_ =
            Prepare("INSERT OR REPLACE INTO room_passwords(room_id,pwhash) VALUES(?,?)");
        seed_station_ = Prepare("INSERT OR IGNORE INTO stations(id,name,address) VALUES(?,?,?)");
        add_station_ = Prepare("INSERT INTO stations(name,address) VALUES(?,?)");
        del_station_ = Prepare("DELETE FROM stations WHERE id=?");
        stations_ = Prepare("SELECT id,name,address FROM stations ORDER BY id");
        set_film_ = Prepare("INSERT OR REPLACE INTO today_films(file_id,name,size) VALUES(?,?,?)");
        del_film_ = Prepare("DELETE FROM today_films WHERE file_id=?");
        // file_id is an INTEGER PRIMARY KEY and thus the rowid itself, so films come in order of
        // file id, not of insertion.
        films_ = Prepare("SELECT file_id,name,size FROM today_films ORDER BY rowid");
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::string AccountStore::Hash(const std::string& password) const {
    // The result is zero-terminated text that carries its own random salt and cost settings.
    // Hashing a password twice therefore gives different strings, to be compared through
    // PasswordMatches only, and hashes made with the other fast_hash_ setting still verify.
    char out[crypto_pwhash_STRBYTES];
    unsigned long long ops =
        fast_hash_ ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t mem = fast_hash_ ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

int AccountStore::Register(const StoredUser& p, const std::string& password) {
    return RegisterHashed(p, Hash(password));
}

int AccountStore::RegisterHashed(const StoredUser& p, const std::string& hash) {
    // The new id is one above the highest stored, but at least kFirstUserId; gaps below the
    // highest are not filled. 0 means that the range is used up or the insert failed, for instance
    // because the id was taken meanwhile.
    int next = kFirstUserId;
    {
        // The inner scope resets this query before the insert starts.
        Use q(max_user_);
        if (q.Row()) next = std::max<int>(kFirstUserId, static_cast<int>(q.ColInt(0)) + 1);
    }
    if (next > kLastUserId) return 0;
    // admin_room is not in the insert, so a new user gets the column's default of 0.
    Use q(insert_user_);
    q.Int(1, next).Blob(2, p.nickname).Text(3, hash).Int(4, p.sex).Int(5, p.age);
    q.Int(6, p.province).Int(7, p.city).Blob(8, p.introduction);
    return q.Done() ? next : 0;
}

std::optional<std::string> AccountStore::PasswordHashOf(int id) {
    Use q(user_hash_);
    q.Int(1, id);
    if (!q.Row()) return std::nullopt;
    return q.ColBlob(0);
}

AccountStore::Check AccountStore::CheckPassword(int id, const std::string& password) {
    std::optional<std::string> hash = PasswordHashOf(id);
    if (!hash) return Check::NoUser;
    return PasswordMatches(*hash, password) ? Check::Ok : Check::BadPassword;
}

bool AccountStore::SetPassword(int id, const std::string& password) {
    return SetPasswordHash(id, Hash(password));
}

bool AccountStore::SetPasswordHash(int id, const std::string& hash) {
    Use q(set_hash_);
    q.Text(1, hash).Int(2, id);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so the change count is what tells an
    // unknown id from success. Writing the same value again still counts as one change.
    return q.Done() && sqlite3_changes(db_) == 1;
}

// Leaves the password hash and admin_room alone; these have their own setters.
bool AccountStore::UpdateProfile(const StoredUser& p) {
    Use q(update_profile_);
    q.Blob(1, p.nickname).Int(2, p.sex).Int(3, p.age).Int(4, p.province).Int(5, p.city);
    q.Blob(6, p.introduction).Int(7, p.id);
    return q.Done() && sqlite3_changes(db_) == 1;
}

namespace {
// Needs a Use that stands on a row. The column numbers follow the SELECT lists of find_user_ and
// both searches, which must keep the same order.
StoredUser ReadUser(Use& q) {
    StoredUser u;
    u.id = static_cast<int>(q.ColInt(0));
    u.nickname = q.ColBlob(1);
    u.sex = static_cast<int>(q.ColInt(2));
    u.age = static_cast<int>(q.ColInt(3));
    u.province = static_cast<int>(q.ColInt(4));
    u.city = static_cast<int>(q.ColInt(5));
    u.introduction = q.ColBlob(6);
    u.admin_room = static_cast<int>(q.ColInt(7));
    return u;
}
}  // namespace

std::optional<StoredUser> AccountStore::Find(int id) {
    Use q(find_user_);
    q.Int(1, id);
    if (!q.Row()) return std::nullopt;
    return ReadUser(q);
}

bool AccountStore::SetAdminRoom(int id, int room) {
    Use q(set_admin_);
    q.Int(1, room).Int(2, id);
    return q.Done();
}

std::vector<StoredUser> AccountStore::Search(const UserQuery& c) {
    // A positive before_id pages backwards and takes precedence over after_id. With ids 1 to 10
    // and limit 3, before_id 8 reads 7, 6, 5, the nearest ones first, and the reversal below
    // returns 5, 6, 7. after_id 7 gives 8, 9, 10 directly.
    bool down = c.before_id > 0;
    Use q(down ? search_down_ : search_up_);
    q.Int(1, c.id).Blob(2, c.nickname).Int(3, c.sex).Int(4, c.age_low).Int(5, c.age_high);
    q.Int(6, c.province).Int(7, c.city).Int(8, down ? c.before_id : c.after_id).Int(9, c.limit);
    std::vector<StoredUser> out;
    while (q.Row()) out.push_back(ReadUser(q));
    if (down) std::reverse(out.begin(), out.end());
    return out;
}

double AccountStore::RoomSeconds(int user, int room) {
    Use q(get_hours_);
    q.Int(1, user).Int(2, room);
    // A user who has no row for the room counts as 0 seconds.
    return q.Row() ? q.ColReal(0) : 0.0;
}

void AccountStore::AddRoomSeconds(int user, int room, double seconds) {
    Use q(add_hours_);
    q.Int(1, user).Int(2, room).Real(3, seconds);
    q.Done();
}

std::vector<int> AccountStore::Friends(int user) {
    Use q(friends_);
    q.Int(1, user);
    std::vector<int> out;
    while (q.Row()) out.push_back(static_cast<int>(q.ColInt(0)));
    return out;
}

bool AccountStore::AreFriends(int a, int b) {
    Use q(are_friends_);
    q.Int(1, a).Int(2, b);
    return q.Row();
}

void AccountStore::AddFriendPair(int a, int b) {
    // A friendship is stored as two rows, one for each direction, so Friends and AreFriends need
    // to look at user_id only. Adding an existing pair changes nothing.
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
        // The guard sits inside the loop because a stepped statement must be reset before it can
        // be bound again.
        Use q(add_friend_);
        q.Int(1, x).Int(2, y);
        q.Done();
    }
}

void AccountStore::RemoveFriendPair(int a, int b) {
    for (auto [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
        Use q(del_friend_);
        q.Int(1, x).Int(2, y);
        q.Done();
    }
}

void AccountStore::AddRequest(int to, int from, const std::string& reason) {
    Use q(add_request_);
    q.Int(1, to).Int(2, from).Blob(3, reason);
    q.Done();
}

// Also true for a request already delivered: the row stays until DropRequest removes it.
bool AccountStore::HasRequest(int to, int from) {
    Use q(has_request_);
    q.Int(1, to).Int(2, from);
    return q.Row();
}

void AccountStore::DropRequest(int to, int from) {
    Use q(del_request_);
    q.Int(1, to).Int(2, from);
    q.Done();
}

// Reading does not mark anything; a request is returned again until MarkDelivered is called for
// its sender. The list is complete before the return, so the caller may do that while walking
// through it.
std::vector<std::pair<int, std::string>> AccountStore::UndeliveredRequests(int to) {
    Use q(undelivered_);
    q.Int(1, to);
    std::vector<std::pair<int, std::string>> out;
    while (q.Row()) out.emplace_back(static_cast<int>(q.ColInt(0)), q.ColBlob(1));
    return out;
}

void AccountStore::MarkDelivered(int to, int from) {
    Use q(mark_delivered_);
    q.Int(1, to).Int(2, from);
    q.Done();
}

// nullopt means that no password was ever stored for the room, whereas an empty string is what
// SetRoomPassword stores for an empty password.
std::optional<std::string> AccountStore::RoomPasswordHash(int room) {
    Use q(get_room_pw_);
    q.Int(1, room);
    if (!q.Row()) return std::nullopt;
    return q.ColBlob(0);
}

void AccountStore::SetRoomPassword(int room, const std::string& password) {
    SetRoomPasswordHash(room, HashRoomPassword(password));
}

void AccountStore::SetRoomPasswordHash(int room, const std::string& hash) {
    Use q(set_room_pw_);
    q.Int(1, room).Text(2, hash);
    q.Done();
}

std::string AccountStore::HashRoomPassword(const std::string& password) const {
    // An empty password is kept as an empty string instead of being hashed. PasswordMatches
    // refuses an empty hash, so callers have to treat that case on their own.
    return password.empty() ? std::string() : Hash(password);
}

bool AccountStore::PasswordMatches(const std::string& hash, const std::string& password) {
    // Salt and cost are read from the hash itself, so a check takes about as much work as the
    // hashing did. A malformed hash counts as a mismatch.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// A station whose id already exists is left as it is, so seeding again does not overwrite it.
void AccountStore::SeedStation(const StationRow& s) {
    Use q(seed_station_);
    q.Int(1, s.id).Blob(2, s.name).Blob(3, s.address);
    q.Done();
}

int AccountStore::AddStation(const std::string& name, const std::string& address) {
    Use q(add_station_);
    q.Blob(1, name).Blob(2, address);
    // id is the table's rowid, so the last inserted rowid is the new station's id; it must be read
    // before another insert on this connection.
    return q.Done() ? static_cast<int>(sqlite3_last_insert_rowid(db_)) : 0;
}

bool AccountStore::RemoveStation(int id) {
    Use q(del_station_);
    q.Int(1, id);
    return q.Done() && sqlite3_changes(db_) == 1;
}

std::vector<StationRow> AccountStore::Stations() {
    Use q(stations_);
    std::vector<StationRow> out;
    while (q.Row()) out.push_back({static_cast<int>(q.ColInt(0)), q.ColBlob(1), q.ColBlob(2)});
    return out;
}

void AccountStore::SetTodayFilm(const TodayFilmRow& f) {
    // Replaces the whole row when the file id is already listed, so a film appears once.
    Use q(set_film_);
    q.Int(1, f.file_id).Blob(2, f.name).Int(3, f.size);
    q.Done();
}

bool AccountStore::RemoveTodayFilm(uint32_t file_id) {
    Use q(del_film_);
    // Int takes 64 bits, so a file id above 2147483647 is bound as a positive number and does not
    // wrap.
    q.Int(1, file_id);
    return q.Done() && sqlite3_changes(db_) == 1;
}

std::vector<TodayFilmRow> AccountStore::TodayFilms() {
    Use q(films_);
    std::vector<TodayFilmRow> out;
    while (q.Row())
        out.push_back(
            {static_cast<uint32_t>(q.ColInt(0)), q.ColBlob(1), static_cast<uint32_t>(q.ColInt(2))});
    return out;
}
