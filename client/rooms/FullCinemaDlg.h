#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/rooms/FullCinemaLogic.h"
#include "client/rooms/RoomWindow.h"

class CRealPlayer;
class CTransFile;
class QLabel;
class QTimer;

// The window of a full-screen room (dialog 209 "电影院"): nothing is streamed. The token holder
// plays a film file in the embedded player and offers the file itself; every member downloads
// it in ordered mode and plays the partly downloaded file once its first 5013 packs are there.
// Chat, members, token queue and administration are those of RoomWindow.
//
// Threads: the window's (handlers, token list, film offer, playback), MonitorReceiveThrd,
// StartPlayThrd and the chat part's ProcessCinemaMsgThrd. The film transfer is a shared_ptr
// under its own small lock: a thread keeps the job it copied alive while the window's thread
// drops it.
class CFullCinemaDlg : public RoomWindow {
    Q_OBJECT
public:
    static constexpr int kBtnFile = 1002, kBtnFullScreen = 1067, kPlayer = 1142;
    static constexpr int kWorkerCount = 3;
    static constexpr int kTimerMs = 5000;
    // How often the player learns how much of a download it may read.
    static constexpr int kFeedMs = 250;

    explicit CFullCinemaDlg(IRoomHost& host, QWidget* parent = nullptr);
    ~CFullCinemaDlg() override;

    bool EnterCinema(const RoomRecord& room) override;

    // ---- UI thread
    void LoadToken() override;
    void OnBnClickedButtonApply();
    // The holder's 1002, or the token's arrival with the film chosen at application.
    void OnBnClickedButtonFile();
    // 32975: the holder's film offer.
    void OnVideoTransFile(const FriendOffer& offer);
    // 32976: enough of the film is there.
    void OnPlayFile();
    void OnTimer();
    // 1067
    void OnBnClickedButtonFullScreen();
    // Player event 1013.
    void OnPlayStateChanged(int state);
    void ClearAll();

    // ---- the threads' single passes (their loops and the tests)
    // One pass of MonitorReceiveThrd; returns the pause before the next.
    int MonitorReceivePass();
    // One pass of StartPlayThrd; returns the pause before the next.
    int StartPlayPass();

    // ---- state, for tests and the automation
    CRealPlayer* Player() const { return player_; }
    QString StatusText() const;
    bool StatusVisible() const;
    bool Ready() const { return ready_; }
    int PlayRequest() const { return playRequest_; }
    int32_t BufferStart() const { return bufferStart_; }
    std::shared_ptr<CTransFile> FilmTransfer() const;
    bool TimerRunning() const;
    const std::string& RememberedFilm() const { return rememberedFilm_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void OnInitDialog();
    void BuildControls();
    void Layout() override;
    bool HandleWindowMsg(unsigned msg, WParam wParam, LParam lParam) override;
    // The offer is taken once the session's thread is let go: its confirmation may wait for
    // the user.
    void OnRoomFilm(const FriendOffer& offer) override;
    void OnSelfRemoved(bool heldToken) override;
    QString ApplyTextAfterRemoval() const override;
    // "撤销" of the holder: the player stops and 1049 goes out.
    void Withdraw();
    void SetFilmTransfer(std::shared_ptr<CTransFile> job);
    // The film in the external player, or the embedded one.
    void PlayPath(const std::string& path, bool memberSide);
    // The player learns how far the download holds data.
    void FeedPlayer();
    // The status line from a worker: applied on the window's thread.
    void PostStatus(const std::string& text);
    std::array<RoomWorker, kWorkerCount> Workers();

    CRealPlayer* player_ = nullptr;  // 1142
    QLabel* status_ = nullptr;       // the status line over the player's corner
    QTimer* timer_ = nullptr;        // timer 1
    QTimer* feed_ = nullptr;

    std::string rememberedFilm_;  // UTF-8
    mutable std::mutex filmLock_;
    std::shared_ptr<CTransFile> film_;
    std::atomic<bool> ready_{false};
    std::atomic<int> playRequest_{kPlayRequestNone};
    std::atomic<int32_t> bufferStart_{0};
    // The player failed on the film now played: the status line keeps saying so (UI thread).
    bool playFailed_ = false;
    // The film whose offer the user declined, and the one being asked about: their repeated
    // offers (the holder answers every member's 1085 too) are not asked again.
    uint32_t declinedOffer_ = 0;
    uint32_t askingOffer_ = 0;
    // MonitorReceiveThrd's count of the last pass, and the job it belongs to.
    uint32_t lastReceived_ = 0;
    bool haveLast_ = false;
    const CTransFile* lastJob_ = nullptr;
};
