#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/ServerMsg.h"
#include "server/AccountStore.h"
#include "server/ServerConfig.h"
#include "server/UdpService.h"

// One whole message ready to write; shared when the same bytes go to many sessions.
using OutMsg = std::shared_ptr<const std::vector<uint8_t>>;

// The transport side of one TCP session, as the core sees it.
class SessionLink {
public:
    virtual ~SessionLink() = default;
    // Queues a whole message; messages are written in order, never interleaved.
    virtual void Send(const OutMsg& msg) = 0;
    // Closes after the queued messages; the transport then calls ServerCore::Disconnect later,
    // never from inside Close.
    virtual void Close() = 0;
    virtual std::string RemoteAddress() const = 0;
};

// Where the core finds what the UDP side learned; UdpService in the server, a table in tests.
class UdpDirectory {
public:
    virtual ~UdpDirectory() = default;
    virtual const ClientPorts* Find(uint32_t clientNumber) const = 0;
    virtual void Forget(uint32_t clientNumber) = 0;
};

// The server's state and every message handler. Single-threaded: everything runs on the one
// event thread, so nothing here locks.
class ServerCore : public UdpRegistryListener {
public:
    using Clock = std::chrono::steady_clock;
    using LogFn = std::function<void(std::string_view)>;

    ServerCore(ServerConfig config, AccountStore& store, LogFn log);
    ~ServerCore() override;

    void SetUdpDirectory(UdpDirectory* udp) { udp_ = udp; }

    // A TCP session opened; returns its id.
    uint64_t Connect(SessionLink* link, Clock::time_point now = Clock::now());
    // One message of a session: the header as read and exactly `length` payload bytes.
    void Receive(uint64_t session, std::span<const uint8_t> header,
                 std::span<const uint8_t> payload, Clock::time_point now = Clock::now());
    // The session is gone (closed by either side): leave rooms, tell friends, forget it.
    void Disconnect(uint64_t session);
    // Called about once a second: closes silent sessions, sends the room user counts.
    void Tick(Clock::time_point now = Clock::now());

    // UdpRegistryListener.
    void OnAllPortsHeard(uint32_t clientNumber) override;
    bool AcceptsEcho(uint32_t clientNumber, const asio::ip::address_v4& from) override;

    // Whether a relayed TCP connection from `from` may announce itself as `clientNumber`.
    bool AcceptsRelayClient(uint32_t clientNumber, const std::string& from) const;

    size_t SessionCount() const { return sessions_.size(); }
    uint64_t ForwardedCount() const { return forwarded_; }

    static constexpr std::chrono::seconds kIdleLimit{120};
    static constexpr std::chrono::seconds kUserCountPeriod{10};
    static constexpr size_t kTokenQueueLimit = 10;
    static constexpr double kAdminHours = 20.0;

private:
    struct Session;
    struct Room;
    struct Participant;
    struct SharedFile;
    struct Relay;
    using Handler = void (ServerCore::*)(Session&, const ServerMsgHeader&,
                                         std::span<const uint8_t>);

    // Sending.
    void Send(Session& s, const OutMsg& m);
    void SendTo(uint32_t clientNumber, const OutMsg& m);
    void SendToRoom(Room& r, const OutMsg& m, uint64_t except = 0);
    void SendToAll(const OutMsg& m);
    static OutMsg Make(const ServerMsgHeader& h, std::span<const uint8_t> payload = {});
    static OutMsg Make(uint16_t code, int32_t a1 = 0, int32_t a2 = 0, std::string_view text = {},
                       std::span<const uint8_t> payload = {});

    // Lookups.
    Session* BySession(uint64_t id);
    Session* ByClient(uint32_t clientNumber);
    Session* ByUser(int userId);
    Room* FindRoom(int roomId);
    int AdminRoomOf(const Session& s) const;
    bool AdministersRoom(const Session& s, int roomId) const;
    bool IsPrivileged(const Session& s) const;
    bool GuideEditAllowed(Session& s, const ServerMsgHeader& h);
    OnlineUser OnlineRecord(const Session& s) const;
    OnlineUser OfflineRecord(const StoredUser& u) const;
    UserInfo ProfileRecord(const StoredUser& u) const;
    double HoursIn(const Session& s, int roomId);
    // A field that names the sender must match the session; logs and returns false otherwise.
    bool SenderIs(const Session& s, uint32_t clientNumber, const ServerMsgHeader& h,
                  const char* field);
    bool UserIs(const Session& s, int32_t userId, const ServerMsgHeader& h);
    void Log(const std::string& line) const;

    // Room bookkeeping.
    void LeaveRoom(Session& s, bool tellMembers);
    void SendTokenList(Room& r);
    bool DropFromQueue(Room& r, uint32_t clientNumber);
    void SendFriendList(Session& s);
    void AnnounceToFriends(Session& s, const OutMsg& m);
    void DropTransfers(Session& s);
    void DropRelay(Session& s);
    void SendUserCounts();
    void Ended(Session& s);  // leaving effects, once per session

    // Handlers, one per code.
    void OnGreeting(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRegister(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLogin(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnVersions(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnUdpBlocked(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLeave(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnChangePassword(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnChangeProfile(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnUserProfile(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomList(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnCatalog(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnEnterRoom(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomEntered(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomUsers(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnLeaveRoom(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnApplyToken(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnGiveUpToken(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnReorderToken(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnKick(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSetRoomPassword(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomChat(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRoomFilm(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAskRoomFilm(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnApplyAdmin(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnFriendList(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSearchUsers(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnFriendRequest(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnFriendAnswer(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRemoveFriend(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAnnounceLogin(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnToFriend(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSearchFilms(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStartTransfer(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStopTransfer(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnTransferProgress(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnSetTodayFilm(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnDeleteTodayFilm(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnTodayFilms(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnAddStation(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnDeleteStation(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStations(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnConnectBack(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRelayOffer(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRelayStatus(Session&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnRelayList(Session&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerConfig config_;
    AccountStore& store_;
    LogFn log_;
    UdpDirectory* udp_ = nullptr;
    std::unordered_map<uint16_t, Handler> handlers_;
    std::unordered_map<uint64_t, std::unique_ptr<Session>> sessions_;
    std::unordered_map<uint32_t, uint64_t> byClient_;
    std::unordered_map<int, uint64_t> byUser_;
    std::map<int, std::unique_ptr<Room>> rooms_;
    std::map<uint32_t, SharedFile> files_;
    std::vector<Relay> relays_;
    std::vector<std::string> forbidden_;  // GBK names
    std::array<uint8_t, 32> digestKey_{};
    uint64_t nextSession_ = 1;
    uint64_t forwarded_ = 0;
    Clock::time_point lastCounts_{};
};
