/*
 * Lists the stations the server sends and plays the chosen one in one of two embedded players or
 * hands it on as a web page. stations_ and list_ grow, change and shrink together, so a selected
 * row indexes both. OnPlay silences whatever was running, picks the player from the station's
 * address and shows only that one, and OnFullScreen later works on whichever player is visible.
 * Adding a station goes through a small dialog that accepts only input from which a record can be
 * made.
 */
#include "client/guide/TodayTVDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "client/guide/GuideListCtrl.h"
#include "client/media/MediaPlayer.h"
#include "client/platform/MessageBox.h"
#include "client/platform/QtGbk.h"
#include "common/Gbk.h"
#include "client/transfer/TransferListCtrl.h"
#include "common/ErrorLog.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// ---------------------------------------------------------------- new station

CNewTodayTvDlg::CNewTodayTvDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QString::number(kDialogId));
    setWindowTitle(Q("新电台"));
    auto* nameLabel = new QLabel(Q("名称"), this);
    nameLabel->setGeometry(10, 12, 40, 20);
    name_ = new QLineEdit(this);
    name_->setObjectName(QString::number(kEditName));
    name_->setGeometry(55, 10, 280, 22);
    auto* addressLabel = new QLabel(Q("地址"), this);
    addressLabel->setGeometry(10, 42, 40, 20);
    address_ = new QLineEdit(this);
    address_->setObjectName(QString::number(kEditAddress));
    address_->setGeometry(55, 40, 280, 22);
    auto* ok = new QPushButton(Q("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(175, 75, 75, 24);
    ok->setDefault(true);
    auto* cancel = new QPushButton(Q("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(260, 75, 75, 24);
    // accept is virtual, so the button reaches the override below and its checks, not the plain
    // QDialog version.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedSize(345, 110);
}

// Closes the dialog only when MakeNewStation returns a record; otherwise the refusal text is shown
// and the fields keep what was typed. An Accepted result therefore means station_ has been filled.
void CNewTodayTvDlg::accept() {
    NewStation made = MakeNewStation(Gbk::FromQString(name_->text()),
                                     Gbk::FromQString(address_->text()));
    if (!made.record) {
        ShowMessageBox(this, Q(made.refusal));
        return;
    }
    station_ = *made.record;
    QDialog::accept();
}

// ---------------------------------------------------------------- the page

CTodayTVDlg::CTodayTVDlg(GuideLinks links, QWidget* parent)
    : QWidget(parent), links_(std::move(links)) {
    setObjectName(QString::number(kDialogId));
    messages_ = std::make_unique<MessageWindow>(this, "CTodayTVDlg::WindowProc",
                                                [](unsigned, WParam, LParam) { return 0; });
    // Each message carries one record, so a list of ten stations arrives as ten calls of
    // AddStation.
    messages_->OnRecord(WM_TV_STATIONS, [this](std::span<const uint8_t> p) {
        Guarded("CTodayTVDlg::OnAddTodayTV", [&] { AddStation(p); });
    });

    list_ = new GuideListCtrl(kList, {Q("电台名称")}, {300}, this);
    list_->setGeometry(10, 10, 480, 140);
    message_ = new QLabel(Q(kTextNoStationChosen), this);
    message_->setObjectName(QString::number(kMessage));
    message_->setStyleSheet(QStringLiteral("color: white; background: #20406a;"));
    message_->setGeometry(10, 155, 480, 20);
    // Both players and the web frame share this rectangle; Show decides which one is seen.
    const QRect screen(10, 180, 480, 360);
    real_ = new CRealPlayer(this);
    real_->setObjectName(QString::number(kRealPlayer));
    real_->setGeometry(screen);
    media_ = new CMedia_player(this);
    media_->setObjectName(QString::number(kMediaPlayer));
    media_->setGeometry(screen);
    webFrame_ = new QLabel(this);
    webFrame_->setObjectName(QString::number(kWebFrame));
    webFrame_->setGeometry(screen);
    web_ = new QLabel(webFrame_);
    web_->setObjectName(QString::number(kWeb));
    web_->setGeometry(0, 0, screen.width(), screen.height());
    web_->setAlignment(Qt::AlignCenter);
    web_->setWordWrap(true);
    fullScreen_ = new QPushButton(Q("全屏"), this);
    fullScreen_->setObjectName(QString::number(kCmdFullScreen));
    fullScreen_->setGeometry(10, 545, 60, 22);
    // Without this call all three would be visible on top of each other before the first station
    // is chosen.
    Show(StationPlayer::kRealPlayer);

    connect(list_, &QTreeWidget::itemClicked, this,
            [this] { Guarded("CTodayTVDlg::OnPlay", [&] { OnPlay(); }); });
    list_->SetRightClick(
        [this](int row) { Guarded("CTodayTVDlg::OnNMRclickList", [&] { OnRightClick(row); }); });
    connect(fullScreen_, &QPushButton::clicked, this,
            [this] { Guarded("CTodayTVDlg::OnFullScreen", [&] { OnFullScreen(); }); });
}

// The players are child widgets and outlive this body, so they are stopped here; the message
// window closes first so that no record arrives during the teardown.
CTodayTVDlg::~CTodayTVDlg() {
    messages_->Close();
    real_->Stop();
    media_->Stop();
}

void CTodayTVDlg::Insert(const StationRecord& station) {
    stations_.push_back(station);
    new QTreeWidgetItem(list_, {Gbk::ToQString(station.name)});
}

void CTodayTVDlg::AddStation(std::span<const uint8_t> record) {
    std::optional<StationRecord> station = StationRecord::Unpack(record);
    if (!station) return;
    // A station that matches a known one replaces it in place, keeping its row; a negative result
    // means it is new and goes to the end.
    const int row = MatchingStation(stations_, *station);
    if (row < 0) {
        Insert(*station);
        return;
    }
    stations_[row] = *station;
    list_->topLevelItem(row)->setText(0, Gbk::ToQString(station->name));
}

// Emptying the list and the records together keeps the row numbers valid. What is playing goes on,
// as the players are not touched.
void CTodayTVDlg::GetTodayTV() {
    list_->clear();
    stations_.clear();
    links_.Send(MSG_TV_STATIONS);
}

// Exactly one of the three surfaces is shown. The full screen button goes away with the web page,
// which has no player to enlarge.
void CTodayTVDlg::Show(StationPlayer which) {
    real_->setVisible(which == StationPlayer::kRealPlayer);
    media_->setVisible(which == StationPlayer::kMediaPlayer);
    webFrame_->setVisible(which == StationPlayer::kWebPage);
    fullScreen_->setVisible(which != StationPlayer::kWebPage);
}

void CTodayTVDlg::OnPlay() {
    const int row = list_->SelectedRow();
    if (row < 0 || row >= int(stations_.size())) {
        ShowMessageBox(this, Q(kTextChooseStation));
        return;
    }
    // A copy, so the station stays whole even if the list is refilled during the calls below.
    const StationRecord station = stations_[row];
    message_->setText(QString::fromStdString(ChosenText(Gbk::ToUtf8(station.name))));
    // Everything is silenced before the choice, so going from one kind of station to another never
    // leaves the earlier one playing under a hidden widget.
    real_->Stop();
    media_->SetUrl("");
    web_->clear();
    const std::string address = Gbk::ToUtf8(station.address);
    const StationPlayer which = ChooseStationPlayer(address);
    Show(which);
    switch (which) {
        case StationPlayer::kRealPlayer:
            real_->SetSource(address);
            real_->Play();
            break;
        case StationPlayer::kWebPage: {
            const QString page = QString::fromStdString(WebPageOf(address));
            web_->setText(page);
            // The label shows the address in any case; opening it depends on the link having been
            // set.
            if (links_.openWebPage) links_.openWebPage(page);
            break;
        }
        case StationPlayer::kMediaPlayer:
            // Here only the address is set, with no Play call, unlike the other player above.
            media_->SetUrl(address);
            break;
    }
}

void CTodayTVDlg::OnAddStation() {
    CNewTodayTvDlg dlg(this);
    if (dlg.exec() != QDialog::Accepted) return;
    // The record is copied out of the dialog, and the packed bytes are kept in a local so that
    // they outlive the Send call that reads them.
    StationRecord station = dlg.Station();
    auto bytes = station.Packed();
    links_.Send(MSG_ADD_STATION, 0, bytes);
    // Shown at once; the list is then asked again so that the row carries the server's id,
    // without which it could not be removed.
    Insert(station);
    GetTodayTV();
}

void CTodayTVDlg::OnDelStation() {
    const int row = list_->SelectedRow();
    if (row < 0 || row >= int(stations_.size())) {
        ShowMessageBox(this, Q(kTextChooseStation));
        return;
    }
    // The id goes back as a 16-bit value.
    const int32_t id = static_cast<int16_t>(stations_[row].stationId);
    // The id has been taken from the record before the row is erased, and the view's item goes in
    // the same step so that rows and records stay aligned.
    links_.Send(MSG_DELETE_STATION, id);
    stations_.erase(stations_.begin() + row);
    delete list_->takeTopLevelItem(row);
}

void CTodayTVDlg::OnFullScreen() {
    // Visibility tells which player the last station uses. With the web page shown neither is
    // visible, and the method does nothing.
    MediaPlayer* player = real_->isVisible() ? static_cast<MediaPlayer*>(real_)
                          : media_->isVisible() ? static_cast<MediaPlayer*>(media_)
                                                : nullptr;
    if (!player) return;
    player->Pause();
    player->SetFullScreen(true);
    player->Play();
}

// Clears the web text as well as stopping the players, but keeps the station list and the
// selection for the next opening.
void CTodayTVDlg::Close() {
    real_->Stop();
    media_->Stop();
    web_->clear();
}

// The clicked row is not used; the commands work on the list's selected row. The ids are kept
// before the menu opens, so automation can read them while it is up.
void CTodayTVDlg::OnRightClick(int) {
    const std::vector<MenuEntry> menu = StationPageMenu(links_.Privileged());
    lastMenu_ = MenuIds(menu);
    switch (PopupMenuChoice(this, menu)) {
        case kCmdGuidePlay:
            Guarded("CTodayTVDlg::OnPlay", [&] { OnPlay(); });
            break;
        case kCmdAddStation:
            Guarded("CTodayTVDlg::OnAddStation", [&] { OnAddStation(); });
            break;
        case kCmdDeleteStation:
            Guarded("CTodayTVDlg::OnDelStation", [&] { OnDelStation(); });
            break;
        default:
            break;
    }
}

void CTodayTVDlg::AutomationDescribe(nlohmann::json& out) const {
    out["message"] = message_->text().toStdString();
    // isVisibleTo asks whether the widget would show if this page did, so the answer is right even
    // while the other tab is in front or the guide is closed.
    out["shown"] = real_->isVisibleTo(this)    ? "real"
                   : media_->isVisibleTo(this) ? "media"
                   : webFrame_->isVisibleTo(this) ? "web"
                                                  : "";
    out["web_page"] = web_->text().toStdString();
    out["last_menu"] = lastMenu_;
}
