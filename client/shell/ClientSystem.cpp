#include "client/shell/ClientSystem.h"

#include <mutex>

#include "client/friends/FriendHost.h"
#include "client/guide/GuideHost.h"
#include "client/media/CameraShare.h"
#include "client/media/SoundOut.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/platform/ScreenSaver.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/CinemaMediaLink.h"
#include "client/rooms/CinemaRoomHost.h"
#include "client/shell/DesktopOpen.h"
#include "client/session/SessionAutomation.h"
#include "client/session/SessionServerRequests.h"
#include "client/session/SessionWindowMsgs.h"
#include "client/session/SysInfoSocketClient.h"
#include "client/session/UserInfoDlg.h"
#include "client/shell/FriendStatListener.h"
#include "client/shell/Options.h"
#include "client/shell/Versions.h"
#include "client/transfer/TcpPeerLinks.h"
#include "client/transfer/TransferHost.h"
#include "client/transfer/TransferUdpLink.h"
#include "client/udp/UdpBaseSocket.h"
#include "client/udp/UdpTransport.h"
#include "common/ErrorLog.h"
#include "common/ExitFlag.h"
#include "protocol/ClientIds.h"

namespace {

constexpr int kStartupPolls = 600;

std::string Folder() { return AppConfig::Instance().ProfileFolder(); }

}  // namespace

ClientSystem::ClientSystem(IClientWindow& window)
    : window_(window),
      tablesShare_(std::make_shared<SessionTables>()),
      tables_(*tablesShare_) {
    // Option.dat belongs to the whole process; the system lives as long as the process does,
    // so it reads the file first thing and writes it last.
    if (!Folder().empty()) LoadProcessOptions(Folder());
    tables_.clientNumber = ClientNumberNow();
    transfers_ = std::make_unique<TransferHost>();
    friends_ = std::make_shared<FriendHost>();
    guide_ = std::make_unique<GuideHost>();
    session_ = std::make_unique<CSysInfoSocketClient>(tables_);
    requests_ = std::make_unique<SessionServerRequests>(
        *session_, window_.Widget(), [this](int userId, const std::string& nickname) {
            window_.ShowFriendName(userId, nickname);
        });
    rooms_ = std::make_unique<CinemaRoomHost>(*session_, *requests_, window_.Widget());
    friends_->SetLinks(
        {.tables = &tables_,
         .sendServerMsg =
             [this](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
                 return session_ ? session_->SendServerMsg(h, payload) : SOCK_ERROR;
             },
         .openProfile = [this](int userId,
                               QWidget* parent) { OpenUserProfile(*requests_, userId, parent); },
         .mainWindow = window_.Widget(),
         .transfers = transfers_.get(),
         .openFolder =
             [](const std::string& folder) { OpenLocalFolder(QString::fromStdString(folder)); }});
    session_->SetHosts({.main = this,
                        .rooms = rooms_.get(),
                        .transfers = transfers_.get(),
                        .friends = friends_.get(),
                        .guide = guide_.get(),
                        .udp = this});
    sessionState_ = std::make_unique<SessionStateReporter>(tables_);
    udp_ = std::make_unique<UdpTransport>(
        tables_,
        UdpServerLink{[this](const ServerMsgHeader& h) {
                          return session_ ? session_->SendServerMsg(h) : SOCK_ERROR;
                      },
                      [this] { return session_ ? session_->ServerHost() : std::string(); }},
        AppConfig::Instance().BindAddress());
    SetUdpSendPause(CurrentOptions().udpUploadSpeed);
    // The transfers over the UDP side and the TCP peer connections.
    {
        TransferHostLinks links;
        FillUdpTransferLinks(links, tables_, *udp_);
        links.sendServerMsg = [this](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
            return session_ ? session_->SendServerMsg(h, payload) : SOCK_ERROR;
        };
        links.options = [] { return CurrentOptions(); };
        links.profileFolder = Folder();
        links.mainWindow = window_.Handle();
        transfers_->SetLinks(std::move(links));
        ConnectTransferPackets(*udp_, *transfers_);
    }
    // The room broadcast: sent over the UDP side, its packets handed to the visible room, its
    // sound played by the one playback object (the device, or the WAV file of the settings).
    mediaSender_ = std::make_unique<UdpMediaSender>(*udp_);
    sound_ = std::make_unique<SoundOut>();
    if (!sound_->Open() && !sound_->NoDevice())
        ErrorLog::Write("ClientSystem::SoundOut:" + sound_->LastError());
    camera_ = std::make_unique<CameraShare>();
    rooms_->SetMedia(mediaSender_.get(), sound_.get(), camera_.get(), &soundSettings_);
    friends_->SetMedia(mediaSender_.get(), sound_.get(), camera_.get(), &soundSettings_);
    ConnectFriendMediaPackets(*udp_, friends_);
    rooms_->SetExternalPlayer(
        [](const std::string& path) { return PlayWithExternalPlayer(QString::fromStdString(path)); });
    ConnectBroadcastPackets(*udp_,
                            [this] { return rooms_ ? rooms_->VisibleBroadcast() : nullptr; });
    // The prober's room pass finds the route to every member of the visible room (direct, or
    // through a relay for a member whose UDP the server cannot hear).
    UdpPeerSources peers;
    peers.roomMembers = [this] {
        return rooms_ ? rooms_->VisibleRoomMembers() : std::vector<OnlineUser>{};
    };
    peers.transferPartners = [this] { return transfers_->PartnerClients(); };
    peers.openChatUserIds = [friends = friends_] { return friends->OpenChatUserIds(); };
    tcp_ = MakeTcpPeerLinks(
        tables_, *udp_,
        [this](const ServerMsgHeader& h, std::span<const uint8_t> payload) {
            return session_ ? session_->SendServerMsg(h, payload) : SOCK_ERROR;
        },
        [this] { return session_ ? session_->ServerHost() : std::string(); },
        [] { return CurrentOptions().tcpUploadSpeed; });
    ConnectTcpProbes(peers, *tcp_);
    tcp_->SetPacketSink(transfers_.get());
    transfers_->SetTcpLinks(tcp_.get());
    // The session's 1301 reaches the connect-back; the session ends before tcp_ goes.
    transfers_->SetConnectUserHandler(
        [tcp = tcp_.get()](uint32_t asker, std::span<const uint8_t> request) {
            tcp->ProcessTcpConnectUser(asker, request);
        });
    udp_->SetPeerSources(std::move(peers));
    // The chat windows are the friends host's.
    friendListener_ = std::make_unique<FriendStatListener>(
        tablesShare_, window_.Handle(),
        [friends = friends_](int userId) { return friends->ChatWindow(userId); });
    broadcastHook_ = std::make_shared<ClientSystem*>(this);
    RegisterBroadcastAutomation([weak = std::weak_ptr<ClientSystem*>(broadcastHook_)] {
        auto p = weak.lock();
        return p && *p && (*p)->rooms_ ? (*p)->rooms_->VisibleBroadcast() : nullptr;
    });
}

ClientSystem::~ClientSystem() {
    Guarded("ClientSystem::Shutdown", [&] { Shutdown(); });
    if (!Folder().empty()) SaveProcessOptions(Folder());
}

// ---------------------------------------------------------------- start-up

bool ClientSystem::PollFor(const std::function<bool()>& done, int polls, int intervalMs) {
    for (int i = 0; i < polls; ++i) {
        if (Ending()) return false;
        if (done()) return true;
        window_.Pump(intervalMs);
    }
    return !Ending() && done();
}

bool ClientSystem::FailStartup(const QString& text, const QString& caption) {
    window_.FailStartup(text, caption);
    return false;
}

bool ClientSystem::Start() {
    // 3. splash
    window_.ShowSplash();

    // 4. UDP sockets
    if (!udp_->BindSocket())
        return FailStartup(QStringLiteral("本地UDP断口邦定失败！"), QStringLiteral("邦定失败"));

    // 5. the server session
    session_->SetServer(AppConfig::Instance().ServerAddress());
    session_->StartConnectServerThrd();
    if (!PollFor([this] { return session_->Running(); }, kStartupPolls))
        return FailStartup(QStringLiteral("Tolvane连接服务器失败，请确认网络已经连接！"),
                           QStringLiteral("连接失败"));

    // 6, 7. versions. The server answers only after the session's greeting, which the upkeep
    // thread sends just after the receiving thread starts: ask again every second meanwhile.
    int polls = 0;
    if (!PollFor(
            [&] {
                if (serverVersionState_.load() != kServerVersionUnknown) return true;
                if (polls++ % 10 == 0) session_->SendAskVersions();
                return false;
            },
            kStartupPolls))
        return FailStartup(QStringLiteral("服务器忙，请稍候再试！"), QStringLiteral("连接失败"));
    QString newest, address;
    {
        std::lock_guard guard(tables_.lock);
        newest = Gbk::ToQString(newestClient_);
        address = Gbk::ToQString(downloadAddress_);
    }
    if (address.isEmpty()) address = QString::fromStdString(AppConfig::Instance().MakerPage());
    if (serverVersionState_ == kServerVersionDifferent) {
        window_.HideSplash();
        window_.ShowLowServerVersion(newest, address);
        return false;
    }
    if (clientVersionState_ == kClientVersionNewer) {
        window_.HideSplash();
        if (window_.EndForNewerClient(newest, address) || Ending()) return false;
    }

    // 8. the pickers and the guide come with their subsystems.
    window_.HideSplash();

    // 9. login
    if (!window_.Login() || Ending()) return false;

    // 10. UDP registration
    if (tables_.connectionState != kConnRegistered) {
        if (session_->WaitServerReply(MSG_UDP_CONFIRMED, window_.Widget()) != IDOK || Ending())
            return !Ending();
        if (tables_.udpBlocked && tables_.connectionState != kConnRegistered) {
            session_->SendUdpBlocked();
            tables_.connectionState = kConnRegistered;
        }
    }

    // 11. the transfer list, the transfer workers and the route prober; the status timer.
    transfers_->LoadFileList();
    transfers_->StartWorkers();
    udp_->StartConnectUserThrd();
    window_.StartStatusTimer();

    // 12. friends
    if (tables_.loggedIn) {
        {
            std::lock_guard guard(tables_.lock);
            tables_.friends.clear();
        }
        session_->WaitServerReply(MSG_FRIEND_LIST, window_.Widget());
        if (Ending()) return false;
        {
            std::lock_guard guard(tables_.lock);
            LoadFriendProfiles(Folder(), tables_.ownProfile.userId, tables_.profiles);
        }
        window_.LoadFriendList();
        friendListener_->Start();
    }

    // 13. catalogue and rooms
    if (session_->WaitServerReply(MSG_ROOM_CATALOG, window_.Widget()) != IDOK || Ending())
        return !Ending();
    if (session_->WaitServerReply(MSG_ROOM_LIST, window_.Widget()) != IDOK || Ending())
        return !Ending();
    session_->Send(MSG_ANNOUNCE_LOGIN, tables_.OwnUserId());
    window_.ShowTray();
    soundSettings_.Load(Folder());
    window_.ShowRoomsFolder();
    session_->Send(MSG_TODAY_FILMS, 0, 0, {}, tables_.clientNumber.load());
    session_->Send(MSG_TV_STATIONS, 0, 0, {}, tables_.clientNumber.load());
    udp_->StartAfterLogin();
    // Last: no screen saver over the films while the client runs (nothing without a desktop).
    screenSaver_ = std::make_unique<ScreenSaver>();
    screenSaver_->Inhibit();
    return true;
}

// ---------------------------------------------------------------- session sink

void ClientSystem::LoginAddr() {
    if (udp_) udp_->LoginAddr();
}

void ClientSystem::StartRelayRole() {
    if (udp_) udp_->ProcessRelayOffer(1);
}

void ClientSystem::AddTransmitServer(const std::string& address) {
    if (udp_) udp_->AddTransmitServer(address);
}

void ClientSystem::RemoveTransmitServer(const std::string& address) {
    if (udp_) udp_->RemoveTransmitServer(address);
}

void ClientSystem::ProcessTransmitServerList(std::span<const uint8_t> payload) {
    if (udp_) udp_->ProcessTransmitServerList(payload);
}

void ClientSystem::OnReconnected() {
    if (udp_) udp_->OnReconnected();
}

void ClientSystem::ProcessVersions(const std::string& serverVersion, const std::string& text) {
    VersionReply r = EvaluateVersions(serverVersion, text);
    {
        std::lock_guard guard(tables_.lock);
        if (r.clientState == kClientVersionNewer) {
            newestClient_ = r.newestClient;
            downloadAddress_ = r.address;
        }
    }
    if (r.clientState != kClientVersionUnknown) clientVersionState_ = r.clientState;
    serverVersionState_ = r.serverState;
}

void ClientSystem::GetCinemaUserNumList(std::span<const uint8_t> payload) {
    SendRecord(Handle(), WM_ROOM_USER_COUNTS, payload);
}

void ClientSystem::OnCommand(int id) { window_.OnCommand(id); }

void ClientSystem::CloseMainWindow() { window_.CloseMainWindow(); }

// ---------------------------------------------------------------- shutdown

void ClientSystem::Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    // 1. nothing new starts (the main window has let go of the senders blocked on it).
    tables_.connectionWanted = false;
    RequestExit();
    broadcastHook_.reset();
    Step("exit flag");

    // 2. the workers in their order, at most 1000 ms each: the missing-pack sender and the
    // progress sender, the friend listener, the route prober, the relay worker, the upkeep. A
    // late friend listener is let go: it holds its own share of what it touches.
    transfers_->StopWorkers();
    Step("transfer workers");
    friendListener_->Stop(kWorkerWaitMs);
    Step("friend status listener");
    udp_->StopConnectUserThrd(kWorkerWaitMs);
    Step("route prober");
    udp_->StopConnectTransmitServerThrd(kWorkerWaitMs);
    Step("relay connection worker");
    session_->StopConnectServerThrd(kWorkerWaitMs);
    Step("server upkeep");
    // The peer connections go with the workers: their connect-back thread asks through the
    // session, which goes before the step where they would otherwise end.
    tcp_->Shutdown();
    Step("peer connections");

    // 3. friend profiles.
    {
        std::lock_guard guard(tables_.lock);
        if (tables_.loggedIn)
            SaveFriendProfiles(Folder(), tables_.ownProfile.userId, tables_.profiles);
    }
    Step("friend profiles");
    // 4. every transfer job (each tells the server it stops).
    transfers_->DeleteAllJobs();
    Step("transfer jobs");

    // The room window leaves its room (1045) and ends its workers while the session still
    // sends; the receiving thread may still run, so the room host leaves the session's hosts
    // first.
    SessionHosts hosts = session_->Hosts();
    hosts.rooms = nullptr;
    session_->SetHosts(hosts);
    rooms_.reset();
    Step("room window");

    // 5. goodbye.
    if (session_->Handle() != 0) session_->SendLeave();
    Step("goodbye");

    // 6. the fourteen UDP media sockets, then the connection (its destructor stops the
    // receiving thread).
    for (int kind = 1; kind <= kSocketKindCount; ++kind) {
        udp_->Sockets().Socket(kind).StopReceiving();
        udp_->Sockets().Socket(kind).Close();
    }
    Step("udp sockets");
    sessionState_.reset();
    requests_.reset();
    session_.reset();
    Step("server connection");

    // 7, 8. the main window's child windows and its status timer.
    window_.DestroyChildWindows();
    window_.StopStatusTimer();

    // 9. the room and catalogue records.
    {
        std::lock_guard guard(tables_.lock);
        tables_.rooms.clear();
        tables_.groups.clear();
    }
    Step("records");

    // 10. the sound player (and the camera beside it).
    sound_.reset();
    camera_.reset();
    Step("sound player");

    // 11. the sound input settings.
    SaveSettings();
    Step("sound settings");

    // 12. the relay role with the rest of the UDP side, and the screen saver on again.
    mediaSender_.reset();
    tcp_.reset();
    udp_.reset();
    Step("relay role");
    screenSaver_.reset();
    Step("screen saver");
}

void ClientSystem::SaveSettings() {
    // 11. the sound input settings.
    soundSettings_.Save();
}

void ClientSystem::SetOptions(const OptionData& options) {
    SetCurrentOptions(options);
    SetUdpSendPause(options.udpUploadSpeed);
}
