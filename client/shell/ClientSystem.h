#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/platform/LocalFiles.h"
#include "client/platform/SoundSettings.h"
#include "client/platform/WindowMessage.h"
#include "client/session/SessionSink.h"
#include "client/session/SessionTables.h"
#include "client/udp/UdpSink.h"

class CameraShare;
class CinemaRoomHost;
class CSysInfoSocketClient;
class UdpMediaSender;
class UdpTransport;
class FriendHost;
class FriendStatListener;
class GuideHost;
class QWidget;
class ScreenSaver;
class SessionServerRequests;
class SessionStateReporter;
class SoundOut;
class TcpPeerLinks;
class TransferHost;

// What the client system asks of the main window: its mailbox, the parent of the windows the
// hosts open, and the start-up's steps that show something. The system decides the order; the
// window draws and asks. Every call comes on the UI thread.
class IClientWindow {
public:
    virtual ~IClientWindow() = default;

    virtual WindowHandle Handle() const = 0;
    // The parent of the hosts' windows and of the waiting windows (may be null).
    virtual QWidget* Widget() = 0;
    // The window is closing or the program ends: the start-up stops where it is.
    virtual bool Ending() const = 0;
    // Runs the event loop for `ms`, so the windows stay alive during a start-up poll.
    virtual void Pump(int ms) = 0;

    // ---- start-up
    virtual void ShowSplash() = 0;
    virtual void HideSplash() = 0;
    // A start-up failure: the splash goes and the box is shown. The program ends.
    virtual void FailStartup(const QString& text, const QString& caption) = 0;
    // The server's version is not ours: the window that says so. The program ends.
    virtual void ShowLowServerVersion(const QString& newest, const QString& address) = 0;
    // A newer client exists: true when the user chose to end and fetch it.
    virtual bool EndForNewerClient(const QString& newest, const QString& address) = 0;
    // The login window: true when a login was accepted.
    virtual bool Login() = 0;
    virtual void StartStatusTimer() = 0;
    virtual void LoadFriendList() = 0;
    virtual void ShowTray() = 0;
    virtual void ShowRoomsFolder() = 0;

    // ---- shutdown, at their places in the system's order
    // The windows the main window opened itself (advertisements, the sound settings, ...).
    virtual void DestroyChildWindows() = 0;
    virtual void StopStatusTimer() = 0;

    // ---- for the session and the account windows
    virtual void OnCommand(int id) = 0;
    virtual void CloseMainWindow() = 0;
    // A friend's nickname changed (user id, GBK nickname).
    virtual void ShowFriendName(int userId, const std::string& nickname) = 0;
};

// The client without its windows: the server session and its tables, the UDP side, the media
// (playback, camera, the broadcast's sender), the hosts of the subsystems and the main window's
// worker. It answers the session for the main window and the UDP side; the hosts answer for
// their subsystems. Start runs the start-up in its order, Shutdown takes the system down in its
// order; the main window drives both.
class ClientSystem : public IMainWindowSink, public IUdpSink {
public:
    // Reads Option.dat and builds the parts; of the window only its mailbox and its widget (as
    // the hosts' parent) are taken here.
    explicit ClientSystem(IClientWindow& window);
    // Shutdown when it has not run, then Option.dat is written.
    ~ClientSystem() override;
    ClientSystem(const ClientSystem&) = delete;
    ClientSystem& operator=(const ClientSystem&) = delete;

    // The start-up in its order; false when the program is to end. Its last step holds the
    // desktop's screen saver off.
    bool Start();
    // The workers in their order at their bounds, friend profiles, goodbye, the UDP sockets and
    // then the connection, the main window's child windows and timer, the records, the sound,
    // the sound input settings, the relay role, and the screen saver back on. The main window
    // has closed its mailbox first. Runs once.
    void Shutdown();
    // The sound input settings, from the current values; nothing when the start-up ended
    // before they were read. Shutdown's step after the sound player.
    void SaveSettings();
    // Called with the name of each shutdown step as it is done; for tests.
    void SetStepHook(std::function<void(const std::string&)> hook) { stepHook_ = std::move(hook); }
    // New options from the options window: kept for the process and applied to the UDP side.
    void SetOptions(const OptionData& options);

    // ---- parts, for the main window, the windows of other subsystems and tests
    SessionTables& Tables() { return tables_; }
    CSysInfoSocketClient& Session() { return *session_; }
    SessionServerRequests& Requests() { return *requests_; }
    CinemaRoomHost& Rooms() { return *rooms_; }
    UdpTransport& Udp() { return *udp_; }
    TcpPeerLinks& TcpLinks() { return *tcp_; }
    FriendStatListener& FriendListener() { return *friendListener_; }
    TransferHost& Transfers() { return *transfers_; }
    FriendHost& Friends() { return *friends_; }
    GuideHost& Guide() { return *guide_; }
    SoundSettings& SoundInputSettings() { return soundSettings_; }
    int ServerVersionState() const { return serverVersionState_.load(); }
    int ClientVersionState() const { return clientVersionState_.load(); }
    WindowHandle Handle() const { return window_.Handle(); }

    // ---- IMainWindowSink
    WindowHandle MainWindow() override { return Handle(); }
    void ProcessVersions(const std::string& serverVersion, const std::string& text) override;
    void GetCinemaUserNumList(std::span<const uint8_t> payload) override;
    void OnCommand(int id) override;
    void CloseMainWindow() override;
    // ---- IUdpSink
    void LoginAddr() override;
    void StartRelayRole() override;
    void AddTransmitServer(const std::string& address) override;
    void RemoveTransmitServer(const std::string& address) override;
    void ProcessTransmitServerList(std::span<const uint8_t> payload) override;
    void OnReconnected() override;

    // The bound of each worker at shutdown.
    static constexpr int kWorkerWaitMs = 1000;

private:
    bool Ending() const { return window_.Ending(); }
    // Polls `done` every `intervalMs` at most `polls` times, keeping the event loop running.
    // False when it never held or the program is ending.
    bool PollFor(const std::function<bool()>& done, int polls, int intervalMs = 100);
    bool FailStartup(const QString& text, const QString& caption);
    void Step(const std::string& name) {
        if (stepHook_) stepHook_(name);
    }

    IClientWindow& window_;
    // Shared with the friend listener's thread, which may end after this object.
    std::shared_ptr<SessionTables> tablesShare_;
    SessionTables& tables_;
    // The session's hosts of the subsystems not built yet; they outlive the session.
    std::unique_ptr<TransferHost> transfers_;
    // Shared with the friend listener's thread, which may end after this object.
    std::shared_ptr<FriendHost> friends_;
    std::unique_ptr<GuideHost> guide_;
    std::unique_ptr<CSysInfoSocketClient> session_;
    std::unique_ptr<SessionServerRequests> requests_;
    std::unique_ptr<CinemaRoomHost> rooms_;
    std::unique_ptr<SessionStateReporter> sessionState_;
    std::unique_ptr<UdpTransport> udp_;
    // The TCP routes of the transfers; the UDP side's prober drives them.
    std::unique_ptr<TcpPeerLinks> tcp_;
    // The room broadcast's way out over udp_ and the program's one playback object.
    std::unique_ptr<UdpMediaSender> mediaSender_;
    std::unique_ptr<SoundOut> sound_;
    std::unique_ptr<CameraShare> camera_;
    std::unique_ptr<FriendStatListener> friendListener_;
    std::shared_ptr<ClientSystem*> broadcastHook_;
    // Held off from the end of the start-up to the end of the shutdown.
    std::unique_ptr<ScreenSaver> screenSaver_;
    std::function<void(const std::string&)> stepHook_;

    // Version state: written by the receiving thread, read by the start-up's polls.
    std::atomic<int> serverVersionState_{0};
    std::atomic<int> clientVersionState_{0};
    std::string newestClient_;     // GBK, under tables_.lock
    std::string downloadAddress_;  // GBK, under tables_.lock

    // The sound input chosen for the film sound and the microphone (audioinput.dat), for the
    // main window and the rooms.
    SoundSettings soundSettings_;

    bool shutDown_ = false;
};
