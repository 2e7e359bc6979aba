#pragma once

#include <QDialog>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/Event.h"
#include "client/platform/WindowMessage.h"
#include "client/session/SessionSink.h"
#include "client/udp/UdpSink.h"
#include "client/session/SessionTables.h"
#include "client/platform/LocalFiles.h"
#include "client/shell/OutlookBar.h"

class CameraShare;
class CCinemaTreeCtrl;
class CinemaRoomHost;
class FriendHost;
class GuideHost;
class CPopAdsDlg;
class CSplashScreenEx;
class CSysInfoSocketClient;
class CUdpMediaSender;
class CUdpTransport;
class QListWidget;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class SessionServerRequests;
class SessionStateReporter;
class SoundOut;
class TransferHost;
struct OutbarNotification;

// The main window (dialog 102, menu 138): the root object of the client, run modally by
// CTolvaneApp. It owns the server session and its tables, the outlook bar with the friend, room,
// download, share and catalogue folders, the tray icon and the main window's workers. exec()
// runs the start-up first (OnInitDialog) and the modal loop after it; closing the window ends
// the program, and destruction shuts the system down in its fixed order.
class CTolvaneDlg : public QDialog, public IMainWindowSink, public IUdpSink {
    Q_OBJECT
public:
    // Menu 138, the buttons and the tray menu 155.
    static constexpr int kCmdRelogin = 32835;
    static constexpr int kCmdClose = 32787;
    static constexpr int kCmdAddFriend = 32793;
    static constexpr int kCmdFilmSearch = 32802;
    static constexpr int kCmdShareFilm = 32803;
    static constexpr int kCmdOptions = 32840;
    static constexpr int kCmdSoundSettings = 32804;
    static constexpr int kCmdProfile = 32832;
    static constexpr int kCmdPassword = 32834;
    static constexpr int kCmdConverter = 32837;
    static constexpr int kCmdAbout = 32796;
    static constexpr int kBtnFilmSearch = 1157;
    static constexpr int kBtnShareFilm = 1158;
    static constexpr int kCmdTrayToggle = 32828;
    static constexpr int kCmdAppExit = 57665;

    // The status timer's period.
    static constexpr int kStatusTimerMs = 2000;

    explicit CTolvaneDlg(QWidget* parent = nullptr);
    ~CTolvaneDlg() override;

    // OnInitDialog, then the modal loop unless the start-up ended the program.
    int exec() override;
    void done(int result) override;

    // ---- parts, for the windows of other subsystems and for tests
    SessionTables& Tables() { return tables_; }
    CSysInfoSocketClient& Session() { return *session_; }
    CUdpTransport& Udp() { return *udp_; }
    COutlookBar* OutlookBar() { return bar_; }
    CCinemaTreeCtrl* CinemaTree() { return tree_; }
    int FriendsFolder() const { return friendsFolder_; }
    int RoomsFolder() const { return roomsFolder_; }
    WindowHandle Handle() const { return messages_->Handle(); }

    // ---- IMainWindowSink
    WindowHandle MainWindow() override { return Handle(); }
    void ProcessVersions(const std::string& serverVersion, const std::string& text) override;
    void GetCinemaUserNumList(std::span<const uint8_t> payload) override;
    void OnCommand(int id) override;
    void CloseMainWindow() override;
    // ---- IUdpSink
    void LoginAddr() override;
    void StartRelayRole() override;
    bool RemoveTransmitServer(const std::string& address) override;

    // ---- handlers (UI thread)
    // 1041: the new rooms into the table, the rooms folder and the tree.
    void OnCinemaList(std::span<const uint8_t> payload);
    void AddCinema(const RoomRecord& room);
    // 1053 was loaded: the tree's groups.
    void LoadCinemaCatalog();
    // 1163: friends into the tables, balloons for those online, the folder refilled.
    void OnFriendList(std::span<const uint8_t> payload);
    void LoadFriendList();
    // 1169: a profile arrived.
    void ProcessGetUserInfo(const UserInfo& user);
    // 1173: room user counts.
    void ShowCinemaUserNums(std::span<const uint8_t> payload);
    // 1006: an advertisement window.
    void OnAdvertisement(const Advertisement& ad);
    bool OnOutbarNotify(const OutbarNotification& n);
    // Timer 1: downloads and caption.
    void OnTimer();

    // ---- commands
    void OnRelogin();
    void OnOptions();
    void OnProfile();
    void OnPassword();
    void OnConverter();
    void OnAbout();
    void OnTrayToggle();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The start-up in its order; false when the program is to end.
    bool OnInitDialog();
    // Polls `done` every `intervalMs` at most `polls` times, keeping the event loop running.
    // False when it never held or the program is ending.
    bool PollFor(const std::function<bool()>& done, int polls, int intervalMs = 100);
    // A start-up failure: the splash goes, the box, and the program ends.
    bool FailStartup(const QString& text, const QString& caption);
    bool Ending() const;
    bool BindSocket();
    void CreateTrayIcon();
    void ShowBalloon(const QString& title, const QString& text);
    void StartFriendStatListener();
    void ListenFriendStatThrd();
    void OnDestroy();
    void BuildMenu();
    std::intptr_t WindowProc(unsigned msg, WParam wParam, LParam lParam);
    void DescribeState(nlohmann::json& out) const;

    SessionTables tables_;
    // The session's hosts of the subsystems not built yet; they outlive the session.
    std::unique_ptr<TransferHost> transfers_;
    std::unique_ptr<FriendHost> friends_;
    std::unique_ptr<GuideHost> guide_;
    std::unique_ptr<CSysInfoSocketClient> session_;
    std::unique_ptr<SessionServerRequests> requests_;
    std::unique_ptr<CinemaRoomHost> rooms_;
    std::unique_ptr<SessionStateReporter> sessionState_;
    std::unique_ptr<CUdpTransport> udp_;
    // The room broadcast's way out over udp_ and the program's one playback object.
    std::unique_ptr<CUdpMediaSender> mediaSender_;
    std::unique_ptr<SoundOut> sound_;
    std::unique_ptr<CameraShare> camera_;
    std::shared_ptr<const CTolvaneDlg*> stateHook_;
    std::unique_ptr<MessageWindow> messages_;

    // Version state: written by the receiving thread, read by the start-up's polls.
    std::atomic<int> serverVersionState_{0};
    std::atomic<int> clientVersionState_{0};
    std::string newestClient_;     // GBK, under tables_.lock
    std::string downloadAddress_;  // GBK, under tables_.lock

    COutlookBar* bar_ = nullptr;
    QListWidget* downloads_ = nullptr;   // 1001
    QListWidget* shares_ = nullptr;      // 1002
    CCinemaTreeCtrl* tree_ = nullptr;    // 1005
    QPushButton* filmSearch_ = nullptr;  // 1157
    QPushButton* shareFilm_ = nullptr;   // 1158
    int friendsFolder_ = -1, roomsFolder_ = -1, downloadsFolder_ = -1, sharesFolder_ = -1,
        catalogFolder_ = -1;
    QPointer<CSplashScreenEx> splash_;
    QTimer* statusTimer_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    bool inTray_ = false;
    bool placed_ = false;  // centred on the first show
    QString lastBalloonTitle_, lastBalloonText_;
    std::vector<QPointer<CPopAdsDlg>> adWindows_;

    // Friend status listener: the user ids of the friend folder, for the worker.
    std::vector<int> friendFolderIds_;  // under tables_.lock
    std::thread friendListener_;
    Event friendListenerExit_;

    // The sound input chosen for the film sound and the microphone (audioinput.dat).
    AudioInputData audioInput_;

    bool initialising_ = false;
    bool closing_ = false;
    bool destroyed_ = false;
};
