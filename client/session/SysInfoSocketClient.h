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
#include "client/session/SessionSink.h"
#include "client/session/SessionTables.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/session/TcpClientSocket.h"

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
// owns it together with the SessionTables it fills and implements the sink.
class CSysInfoSocketClient : public TcpClientSocket {
public:
    CSysInfoSocketClient(SessionTables& tables, ISessionSink* owner);
    ~CSysInfoSocketClient() override;

    SessionTables& Tables() { return tables_; }
    ISessionSink* Owner() { return owner_; }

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
    // bytes that followed the header; handlers that need a record skip a shorter one.
    void Dispatch(const ServerMsgHeader& header, std::span<const uint8_t> payload);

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

    // Handlers of the dispatch table.
    void ProcessRegister(const ServerMsgHeader& h);
    void ProcessLoginUser(std::span<const uint8_t> payload);
    void ProcessLoginUserErr(const ServerMsgHeader& h);
    void ProcessAdvertisement(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessCinemaInfo(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessEnterCinema(std::span<const uint8_t> payload);
    void ProcessCinemaUsers(std::span<const uint8_t> payload);
    void ProcessTokenList(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessRoomNotice(const ServerMsgHeader& h);
    void ProcessUserOffline(const ServerMsgHeader& h);
    void ProcessCinemaCatalog(std::span<const uint8_t> payload);
    void ProcessUserDetails(std::span<const uint8_t> payload);
    void ProcessRoomChat(std::span<const uint8_t> payload);
    void ProcessRoomFilm(std::span<const uint8_t> payload);
    void ProcessFriendChat(std::span<const uint8_t> payload);
    void ProcessFileOffer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFileAnswer(const ServerMsgHeader& h, std::span<const uint8_t> payload);
    void ProcessFriendMsg(const ServerMsgHeader& h);
    void ProcessSearchUsers(std::span<const uint8_t> payload);
    void ProcessFriendRequest(const ServerMsgHeader& h);
    void ProcessTransmitServerList(std::span<const uint8_t> payload);
    // Hands a payload to a window by WM_... (payload form) when the window exists.
    void SendPayload(const WindowHandle& w, WindowMsg<std::span<const uint8_t>> msg,
                     std::span<const uint8_t> payload);
    void SendNotice(const WindowHandle& w, WindowMsg<FriendMessage> msg);

    SessionTables& tables_;
    ISessionSink* owner_;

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

    WaitLimits waitLimits_;
};
