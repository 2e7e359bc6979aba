#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "common/Event.h"
#include "client/platform/WindowMessage.h"
#include "protocol/ServerEndpoints.h"
#include "protocol/ServerMsg.h"
#include "client/friends/FriendSink.h"
#include "client/guide/GuideSink.h"
#include "client/rooms/RoomSink.h"
#include "client/session/SessionSink.h"
#include "client/session/SessionTables.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/session/TcpClientSocket.h"
#include "client/transfer/TransferSink.h"
#include "client/udp/UdpSink.h"

class QWidget;

// Dialog results of WaitServerReply.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Bounds of the waiting window, in ticks of its 10 ms timer.
struct WaitLimits {
    int timeoutTicks = kReplyTimeoutSeconds * 100;          // "server busy" after 60 s
    int udpResendTicks = 200;                               // echoes again every 2 s
    int udpGiveUpTicks = kUdpRegistrationSeconds * 100;     // UDP blocked after 20 s
};

// The client's one connection to the central server: keeps it up (ConnectServerThrd), reads
// and routes every server message (ReceivingLoop, Dispatch) and sends requests. The main window
// owns it together with the SessionTables it fills; what it routes goes to the hosts' sinks.
class CSysInfoSocketClient : public TcpClientSocket {
public:
    explicit CSysInfoSocketClient(SessionTables& tables, const SessionHosts& hosts = {});
    ~CSysInfoSocketClient() override;

    SessionTables& Tables() { return tables_; }
    // The sinks, set before the threads start; a host about to go is taken out first (any
    // thread), so the receiving thread never calls into a destroyed one.
    void SetHosts(const SessionHosts& hosts);
    SessionHosts Hosts() const;

    // The configured server address (a dotted address or a host name) and port.
    void SetServer(const std::string& host, uint16_t port = kServerTcpPort);
    std::string ServerHost() const;

    // ---- upkeep thread: one tick a second until the exit flag (or Stop) ends it
    void StartConnectServerThrd();
    // Ends the upkeep thread; waits at most `waitMs` for it. True when it has ended.
    bool StopConnectServerThrd(int waitMs = 1000);
    // Tick length; tests shorten it.
    void SetTickInterval(int ms) { tickMs_ = ms; }

    // ---- receiving
    void ReceivingLoop() override;
    // 1909 with `id` at offset 4 and `value` at offset 8.
    void SendEcho(int32_t id, int32_t value) override;
    // Acts on one received message as the dispatch table says. The payload is all `length`
    // bytes that followed the header; one shorter than the code's rule (PayloadAcceptable) is
    // dropped, as are codes without a row and the ignored rows.
    void Dispatch(const ServerMsgHeader& header, std::span<const uint8_t> payload);

    // One row of the dispatch table: a code the server sends to clients, and what the client
    // does with it. `handler` is null for a code the client knows and deliberately drops.
    using Handler = void (CSysInfoSocketClient::*)(const ServerMsgHeader&,
                                                   std::span<const uint8_t>);
    struct DispatchRow {
        uint16_t code;
        Handler handler;
        const char* where;  // the catch guard's name, "CSysInfoSocketClient::Method"
    };
    // Every row, in ascending code order, each code once.
    static std::span<const DispatchRow> DispatchTable();

    // The main window's handler of WM_CONNECTION_LOST (UI thread): says goodbye, stops the
    // receiving thread and lets the upkeep thread connect again at its next tick.
    void OnConnectionLost();

    // ---- requests (any thread); results are the SOCK_ codes, which callers may ignore
    int SendServerMsg(const ServerMsgHeader& header, std::span<const uint8_t> payload = {});
    int Send(uint16_t code, int32_t arg1 = 0, int32_t arg2 = 0, std::string_view text = {},
             uint32_t sender = 0, uint32_t receiver = 0, std::span<const uint8_t> payload = {});
    int SendRegister();        // 1001 with the own profile (id 0)
    int SendLogin();           // 1003: client number, user id, password
    int SendAskVersions();     // 1007
    int SendUdpBlocked();      // 1008
    int SendLeave();           // 1050: this client leaves
    int SendAskFriendList();   // 1163 with the own user id
    // The request a WaitServerReply of `code` sends on opening (1001, 1003, 1005 echoes, 1041,
    // 1053, 1163); false for a code without a request of its own.
    bool SendRequestFor(int code);

    // ---- waiting for a reply (UI thread)
    // Resets the reply wait, runs the waiting window modally over `parent` and returns IDOK or
    // IDCANCEL. `request` replaces the default request of `code` (1042 and 1044 need the chosen
    // room); returning false from it cancels the wait.
    int WaitServerReply(int code, QWidget* parent, std::function<bool()> request = {});
    void SetWaitLimits(const WaitLimits& limits) { waitLimits_ = limits; }
    const WaitLimits& GetWaitLimits() const { return waitLimits_; }

    // The profile or password window that waits for 1162 / 1161; empty when none is open.
    void SetAccountWindow(const WindowHandle& window);

private:
    void ConnectServerThrd();
    void UpkeepTick();
    void KeepAlive();
    bool ReadBlock(void* buffer, size_t length, bool& lost);
    void NotifyConnectionLost();
    WindowHandle MainWindow();

    // Handlers of the dispatch table: each gets the header and the whole payload, already
    // checked against the code's length rule, inside the catch guard.
    void ProcessRegister(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRegisterRefused(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessLoginUser(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessLoginUserErr(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessUdpConfirmed(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessAdvertisement(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessVersions(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessCinemaList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessCinemaInfo(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessEnterCinema(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessCinemaUsers(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessLeaveCinema(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessTokenList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRoomNotice(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessUserOffline(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessCinemaCatalog(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessUserDetails(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRoomChat(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRoomFilm(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessGetVideoTransFile(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFriendChat(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFileOffer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFilmSearch(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessStartTransFile(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessStopTransFile(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessTransForbidden(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessTransFinishedPer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessGuidePage(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessAccountChanged(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFriendList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessSearchUsers(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFriendRequest(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessGetUserInfo(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessAdminApproved(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void GetCinemaUserNumList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFriendMsg(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFileAnswer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessTcpConnectUser(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRelayOffer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRelayStatus(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRelayGone(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessTransmitServerList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    // Hands a payload to a window by WM_... (payload form) when the window exists.
    void SendPayload(const WindowHandle& w, WindowMsg<std::span<const uint8_t>> msg,
                     std::span<const uint8_t> payload);
    void SendNotice(const WindowHandle& w, WindowMsg<FriendMessage> msg);

    // The sinks, or do-nothing ones where a host is missing.
    IMainWindowSink& Main();
    IRoomSink& Rooms();
    ITransferSink& Transfers();
    IFriendSink& Friends();
    IGuideSink& Guide();
    IUdpSink& Udp();

    SessionTables& tables_;
    std::atomic<IMainWindowSink*> main_{nullptr};
    std::atomic<IRoomSink*> rooms_{nullptr};
    std::atomic<ITransferSink*> transfers_{nullptr};
    std::atomic<IFriendSink*> friends_{nullptr};
    std::atomic<IGuideSink*> guide_{nullptr};
    std::atomic<IUdpSink*> udp_{nullptr};

    mutable std::mutex serverLock_;
    std::string host_ = "127.0.0.1";
    uint16_t port_ = kServerTcpPort;

    // Filled by the receiving thread for each notice it hands on.
    FriendMessage notice_;
    Advertisement advertisement_;

    std::mutex accountLock_;
    WindowHandle accountWindow_;

    std::thread upkeep_;
    Event upkeepExit_;
    std::atomic<bool> upkeepStop_{false};
    std::atomic<int> tickMs_{1000};
    int keepAliveTicks_ = 0;  // upkeep thread only
    // A connection was lost since the last registration: the next one is a reconnection.
    std::atomic<bool> lostConnection_{false};

    WaitLimits waitLimits_;
};
