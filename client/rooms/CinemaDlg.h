#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/platform/LocalFiles.h"
#include "client/platform/WindowMessages.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/CinemaRoom.h"
#include "client/rooms/RoomLogic.h"
#include "client/rooms/RoomWindow.h"
#include "client/session/SessionTables.h"
#include "protocol/ServerMsg.h"

class CinemaChat;
class CSoundSettingsDlg;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;


// The room window of the narrow-band and broadband cinemas (dialog 130 "电影院"). Created once
// by the main window, hidden on close, shown again for every entry. Server records reach it as
// window messages (SessionWindowMsgs.h) on its own thread; the session's receiving thread uses
// only the thread-safe members of RoomWindow. The room's state, workers and entry sequence are
// its CinemaRoom; the window keeps the controls and applies what the room reports.
class CCinemaDlg : public RoomWindow {
    Q_OBJECT
public:
    // Commands of dialog 130 beyond the shared ones.
    static constexpr int kBtnSound = 1023, kBtnCamera = 1006, kBtnFile = 1002, kBtnPlay = 1008,
                         kBtnStop = 1009, kBtnDownload = 1005, kBtnZoom = 1067;
    static constexpr int kWorkerCount = CinemaRoom::kWorkerCount;

    explicit CCinemaDlg(IRoomHost& host, QWidget* parent = nullptr);
    ~CCinemaDlg() override;

    bool EnterCinema(const RoomRecord& room) override;

    // ---- UI thread
    void OnRoomFilm(const FriendOffer& offer) override;
    void LoadToken() override;
    void OnBnClickedButtonApply();
    void OnBnClickedButtonDown();
    void ClearAll();
    void ClearMediaData();

    // ---- state, for tests and the automation state
    int CameraSlider() const { return room_->CameraSlider(); }
    // Timer 1, the trackbar's second.
    bool PlayTimerRunning() const;
    // The room's media side (socket threads hand it their packets).
    CinemaBroadcast* Broadcast() const { return broadcast_.get(); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnInitDialog();
    void BuildControls();
    void Layout() override;
    bool HandleWindowMsg(unsigned msg, WParam wParam, LParam lParam) override;
    void OnSelfRemoved(bool heldToken) override;
    void StopSoundRecording();
    void StopBroadcast();
    // The film and camera buttons of the holder, the trackbar and the film's end.
    void OnBnClickedButtonFile();
    void OnBnClickedButtonCamera();
    void OnBnClickedButtonPlay();
    void OnBnClickedButtonStop();
    void OnBnClickedButtonScale();
    void OnTrackbarMoved(int seconds);
    void OnGraphNotify();
    // 1023: the sound settings of the capture the source uses (film line or microphone).
    void OnBnClickedButtonSound();

    // The bodies of the room's workers: the media pipeline's and the chat part's.
    std::array<RoomWorker, kWorkerCount> Workers();

    int source_ = kSourceFilm;
    int videoWidth_ = 176, videoHeight_ = 144;

    // controls
    QWidget* frame_ = nullptr;     // 1131
    CVideoWnd* video_ = nullptr;   // 1003
    QSlider* trackbar_ = nullptr;  // 1004
    QTimer* playTimer_ = nullptr;  // timer 1: the trackbar follows a playing film
    // Destroyed before the controls it draws into; the workers that run its bodies are stopped
    // first (destructor).
    std::unique_ptr<CinemaBroadcast> broadcast_;
    // A dialog for each source's set of the host's sound settings (made on first use, children
    // of this window); the level meter shown is the one of the dialog opened last.
    std::array<CSoundSettingsDlg*, 2> soundDlgs_{};
    std::atomic<CSoundSettingsDlg*> meterDlg_{nullptr};
};
