/*
 * Builds the guide window around a films page and a TV page, and sends the guide's requests to the
 * server. The constructor gives the pages' window handles to the host, which is how incoming
 * records find them, and the destructor takes them back. List requests are passed on to the page
 * concerned, and closing the window stops both pages. The state for automation is read straight
 * from the pages' own records.
 */
#include "client/guide/TodayProgramDlg.h"

#include <QCloseEvent>
#include <QTabWidget>

#include "client/guide/GuideHost.h"
#include "client/guide/GuideLogic.h"
#include "client/guide/TodayMovieDlg.h"
#include "client/guide/TodayTVDlg.h"
#include "client/platform/Automation.h"
#include "client/platform/QtGbk.h"
#include "common/Gbk.h"
#include "common/ErrorLog.h"

// Returns 0 without sending when no send function is set; a missing selfClient puts 0 in the
// header as the client id.
int GuideLinks::Send(uint16_t code, int32_t arg1, std::span<const uint8_t> payload) const {
    if (!sendServerMsg) return 0;
    return sendServerMsg(GuideHeader(code, selfClient ? selfClient() : 0, arg1), payload);
}

// For a main window of 800x600, a guide of 526x626 and an area of 1920x1040 at (0,0), the pair is
// 1326 wide and 626 high, so the result is (297, 207). A pair wider than the area gives an x left
// of it.
QPoint PlaceGuidePair(const QSize& mainFrame, const QSize& guideFrame, const QRect& area) {
    const int width = mainFrame.width() + guideFrame.width();
    const int height = std::max(mainFrame.height(), guideFrame.height());
    return {area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2};
}

CTodayProgramDlg::CTodayProgramDlg(GuideLinks links, GuideHost& host, QWidget* parent)
    : QDialog(parent), links_(std::move(links)), host_(host) {
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("今日节目"));
    setWindowFlag(Qt::Window);
    setModal(false);
    tab_ = new QTabWidget(this);
    tab_->setObjectName(QString::number(kTab));
    tab_->setGeometry(8, 8, 510, 610);
    films_ = new CTodayMovieDlg(links_, tab_);
    stations_ = new CTodayTVDlg(links_, tab_);
    tab_->addTab(films_, QStringLiteral("今日影视"));
    tab_->addTab(stations_, QStringLiteral("电视直播"));
    tab_->setCurrentIndex(0);
    resize(526, 626);
    // Must follow the making of both pages, whose message windows supply the handles.
    host_.SetPages(films_->Handle(), stations_->Handle());

    // The provider stays registered after the window is gone, so it holds only a weak pointer to
    // this hook. Once the destructor resets the hook, lock() fails and the provider adds nothing.
    stateHook_ = std::make_shared<const CTodayProgramDlg*>(this);
    Automation::AddStateProvider(
        [weak = std::weak_ptr<const CTodayProgramDlg*>(stateHook_)](nlohmann::json& out) {
            if (auto p = weak.lock(); p && *p) (*p)->DescribeState(out);
        });
}

CTodayProgramDlg::~CTodayProgramDlg() {
    // The handles are withdrawn while the pages still exist; as child widgets they are deleted
    // later, by the base class.
    host_.SetPages({}, {});
    stateHook_.reset();
}

void CTodayProgramDlg::SetTodayMovie(uint32_t fileId) {
    links_.Send(MSG_SET_TODAY_FILM, static_cast<int32_t>(fileId));
    // Asked after the change is sent, so that the answer can include the new film.
    GetTodayMovie();
}

void CTodayProgramDlg::GetTodayMovie() { films_->GetTodayMovie(); }

void CTodayProgramDlg::GetTodayTV() { stations_->GetTodayTV(); }

void CTodayProgramDlg::closeEvent(QCloseEvent* event) {
    Guarded("CTodayProgramDlg::OnClose", [&] {
        films_->Close();
        stations_->Close();
    });
    QDialog::closeEvent(event);
}

void CTodayProgramDlg::DescribeState(nlohmann::json& out) const {
    nlohmann::json films = nlohmann::json::array(), stations = nlohmann::json::array();
    for (const FriendOffer& f : films_->Films())
        films.push_back({{"file_id", f.fileId},
                         {"name", Gbk::ToUtf8(f.fileName)},
                         {"size", f.fileSize}});
    for (const StationRecord& s : stations_->Stations())
        stations.push_back({{"id", s.stationId},
                            {"name", Gbk::ToUtf8(s.name)},
                            {"address", Gbk::ToUtf8(s.address)}});
    out["guide"] = {{"films", films}, {"stations", stations}, {"visible", isVisible()}};
}
