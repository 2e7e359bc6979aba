#pragma once

#include <QWidget>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "client/guide/GuideLinks.h"
#include "client/guide/GuideLogic.h"
#include "client/platform/Automation.h"
#include "client/platform/WindowMessage.h"
#include "client/platform/WindowMessages.h"
#include "protocol/TransferRecords.h"

class CRealPlayer;
class CTransFile;
class GuideListCtrl;
class QLabel;
class QPushButton;
class QTimer;

// The guide's films page (dialog 223): today's films, the chosen one downloading in ordered mode
// and playing in the embedded player 1142 once its first 5,012 packs are in. Its status watch
// (MonitorReceiveThrd, 5 s), its start step (StartPlayThrd, 500 ms) and the nudge timer run on
// the UI thread: all they touch is the job's counters and this page.
class CTodayMovieDlg : public QWidget, public AutomationTarget {
    Q_OBJECT
public:
    static constexpr int kDialogId = 223;
    static constexpr int kList = 1155, kMessage = 1003, kPlayer = 1142;
    static constexpr int kMonitorMs = 5000, kStartMs = 500, kTimerMs = 5000;

    CTodayMovieDlg(GuideLinks links, QWidget* parent);
    ~CTodayMovieDlg() override;

    WindowHandle Handle() const { return messages_->Handle(); }

    // 32986: one film record.
    void AddTodayMovie(std::span<const uint8_t> record);
    // GetTodayMovie: the list and its records go, then 1129.
    void GetTodayMovie();
    // 124 or a click on a row.
    void OnPlay();
    // 127.
    void OnDelTodayMovie();
    // 1067.
    void OnFullScreen();
    // The guide closes: the job is forgotten (it goes on downloading), the player stops.
    void Close();

    // The passes of the workers and the timer.
    void MonitorReceiveThrd();
    void StartPlayThrd();
    void OnTimer();
    // 32976: the film starts playing.
    void OnPlayFile();

    const std::vector<FriendOffer>& Films() const { return films_; }
    CRealPlayer* Player() const { return player_; }
    QString MessageText() const;
    void AutomationDescribe(nlohmann::json& out) const override;

private:
    void OnRightClick(int row);

    GuideLinks links_;
    std::vector<int> lastMenu_;  // the commands of the last pop-up menu shown
    std::unique_ptr<MessageWindow> messages_;
    GuideListCtrl* list_ = nullptr;
    QLabel* message_ = nullptr;
    CRealPlayer* player_ = nullptr;
    QPushButton* fullScreen_ = nullptr;
    QTimer *monitor_ = nullptr, *start_ = nullptr, *timer_ = nullptr;

    std::vector<FriendOffer> films_;
    std::shared_ptr<CTransFile> job_;
    int playState_ = 0;  // 0 none, kFilmWaiting, kFilmPlaying
    FilmWatch watch_;
    // The player failed on the chosen film: the message line keeps saying so.
    bool playFailed_ = false;
};
