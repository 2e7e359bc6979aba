#pragma once

#include <QDialog>
#include <QRect>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/guide/GuideLinks.h"

class CTodayMovieDlg;
class CTodayTVDlg;
class GuideHost;
class QTabWidget;

// Where the guide goes: the pair of the main window and the guide centred in `area`, the guide
// against the main window's right edge at the same top, each keeping its size. Returns the main
// window's new top-left; the guide's is that plus (main width, 0).
QPoint PlaceGuidePair(const QSize& mainFrame, const QSize& guideFrame, const QRect& area);

// The programme guide (dialog 225 "今日节目"): the tab control 1159 with the films page (223,
// "今日影视") and the TV page (226, "电视直播"). Made hidden by the main window when it starts;
// closing only hides it. The pages take their lists through the host while the guide exists.
class CTodayProgramDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDialogId = 225, kTab = 1159;

    CTodayProgramDlg(GuideLinks links, GuideHost& host, QWidget* parent);
    ~CTodayProgramDlg() override;

    // 123 of the transfer lists: 1128 with the film id, then the list asked again.
    void SetTodayMovie(uint32_t fileId);
    void GetTodayMovie();
    void GetTodayTV();

    CTodayMovieDlg* FilmPage() const { return films_; }
    CTodayTVDlg* StationPage() const { return stations_; }

    // The automation's "guide": today's films and the stations (texts in UTF-8).
    void DescribeState(nlohmann::json& out) const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    GuideLinks links_;
    GuideHost& host_;
    QTabWidget* tab_ = nullptr;
    CTodayMovieDlg* films_ = nullptr;
    CTodayTVDlg* stations_ = nullptr;
    std::shared_ptr<const CTodayProgramDlg*> stateHook_;
};
