#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/guide/GuideLogic.h"
#include "client/guide/TodayProgramDlg.h"
#include "client/platform/WindowMessage.h"
#include "client/session/SessionTables.h"
#include "client/shell/ClientSystem.h"
#include "client/shell/OutlookBar.h"
#include "client/transfer/SearchDlg.h"

class CCinemaTreeCtrl;

class CPopAdsDlg;
class CSearchDlg;
class CSoundSettingsDlg;
class CSplashScreenEx;
class CSysInfoSocketClient;
class UdpTransport;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class TransferLists;
struct OutbarNotification;

// The main window (dialog 102, menu 138), run modally by CTolvaneApp: the outlook bar with the
// friend, room, download, share and catalogue folders, the menus, the tray icon, and the client
// system it drives (the session, the UDP side, the media and the hosts). exec() runs the
// system's start-up first (OnInitDialog) and the modal loop after it; closing the window ends
// the program, and destruction shuts the system down in its fixed order.
class CTolvaneDlg : public QDialog, private IClientWindow {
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
    ClientSystem& System() { return *system_; }
    SessionTables& Tables() { return tables_; }
    CSysInfoSocketClient& Session() { return system_->Session(); }
    UdpTransport& Udp() { return system_->Udp(); }
    COutlookBar* OutlookBar() { return bar_; }
    CCinemaTreeCtrl* CinemaTree() { return tree_; }
    TransferLists& FilmLists() { return *transferLists_; }
    CSearchDlg* SearchWindow() const { return search_; }
    CTodayProgramDlg* Guide() const { return guide_; }
    int FriendsFolder() const { return friendsFolder_; }
    int RoomsFolder() const { return roomsFolder_; }
    WindowHandle Handle() const override { return messages_->Handle(); }

    // A main-window command the session asks for (ID_RELOGIN).
    void OnCommand(int id) override;

    // ---- handlers (UI thread)
    // 1041: the new rooms into the table, the rooms folder and the tree.
    void OnCinemaList(std::span<const uint8_t> payload);
    void AddCinema(const RoomRecord& room);
    // 1053 was loaded: the tree's groups.
    void LoadCinemaCatalog();
    // 1163: friends into the tables, balloons for those online, the folder refilled.
    void OnFriendList(std::span<const uint8_t> payload);
    void LoadFriendList() override;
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
    void OnSoundSettings();
    void OnProfile();
    void OnPassword();
    void OnConverter();
    void OnAbout();
    void OnTrayToggle();
    // 32802 / 1157: the film search window, made on first use.
    void OnFilmSearch();
    // 32803 / 1158: share a film file.
    void OnMovieShare();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // The start-up in its order (the system's); false when the program is to end.
    bool OnInitDialog();
    bool Ending() const override;
    void CreateTrayIcon();
    void ShowBalloon(const QString& title, const QString& text);
    void OnDestroy();
    void BuildMenu();
    std::intptr_t WindowProc(unsigned msg, WParam wParam, LParam lParam);
    void DescribeState(nlohmann::json& out) const;

    // ---- IClientWindow
    QWidget* Widget() override { return this; }
    void Pump(int ms) override;
    void ShowSplash() override;
    void HideSplash() override;
    void FailStartup(const QString& text, const QString& caption) override;
    void ShowLowServerVersion(const QString& newest, const QString& address) override;
    bool EndForNewerClient(const QString& newest, const QString& address) override;
    bool Login() override;
    void StartStatusTimer() override;
    void ShowTray() override;
    void ShowRoomsFolder() override;
    void DestroyChildWindows() override;
    void StopStatusTimer() override;
    void CloseMainWindow() override;
    void ShowFriendName(int userId, const std::string& nickname) override;

    // The mailbox first: the system takes its handle when it is built.
    std::unique_ptr<MessageWindow> messages_;
    std::unique_ptr<ClientSystem> system_;
    SessionTables& tables_;
    std::shared_ptr<const CTolvaneDlg*> stateHook_;

    COutlookBar* bar_ = nullptr;
    // The downloads list 1001 and the shared-file list 1002 over the system's transfer host.
    std::unique_ptr<TransferLists> transferLists_;
    QPointer<CSearchDlg> search_;
    // The programme guide, made hidden with the lists and shown beside this window.
    QPointer<CTodayProgramDlg> guide_;
    TodayFilmCommand TodayFilm();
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
    // The sound settings dialog of command 32804 (at most one).
    QPointer<CSoundSettingsDlg> soundDlg_;

    bool initialising_ = false;
    bool closing_ = false;
    bool destroyed_ = false;
};
