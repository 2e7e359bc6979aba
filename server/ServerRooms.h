#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/AccountStore.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"

class ServerAccounts;

// The room list and catalogue, entering and leaving rooms, members, the play-order queue,
// removal, the room password, room chat, the room film, administrator applications and the
// periodic user counts.
class ServerRooms {
public:
    ServerRooms(ServerContext& ctx, AccountStore& store, const ServerConfig& config,
                ServerAccounts& accounts);
    ~ServerRooms();

    // The members of the session's room hear its details changed (UDP state, administration).
    void TellDetails(ServerSession& s, bool toSelfToo);
    // 1173 to every session: the number of members per room.
    void SendUserCounts();
    // Takes the rooms of the configuration again: new rooms open, changed ones take their new
    // names, topics and passwords; a removed room goes once its last member has left.
    void Reload();

    static constexpr size_t kTokenQueueLimit = 10;
    static constexpr double kAdminHours = 20.0;

private:
    struct Room;
    // Where a session stands: passed the entry check of 1042, member since 1043.
    struct Presence {
        int admittedRoom = 0;
        int room = 0;
        ServerContext::Clock::time_point enteredAt{};
    };

    Room* FindRoom(int roomId);
    Presence& PresenceOf(const ServerSession& s) { return presence_[s.id]; }
    int RoomOf(const ServerSession& s) const;
    double HoursIn(const ServerSession& s, int roomId);
    void LeaveRoom(ServerSession& s, bool tellMembers);
    // The answer 1042 that lets the session in (its password, if any, was checked).
    void Admit(ServerSession& s, Room& r);
    void RefuseEntry(ServerSession& s, Room& r);
    void SendTokenList(Room& r);
    static bool DropFromQueue(Room& r, uint32_t clientNumber);

    void OnRoomList(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnCatalog(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnEnterRoom(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomEntered(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomUsers(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLeaveRoom(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnApplyToken(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnGiveUpToken(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnReorderToken(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnKick(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSetRoomPassword(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomChat(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomFilm(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAskRoomFilm(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnApplyAdmin(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    AccountStore& store_;
    const ServerConfig& config_;
    ServerAccounts& accounts_;
    std::map<int, std::unique_ptr<Room>> rooms_;
    std::unordered_map<uint64_t, Presence> presence_;  // by session id
};
