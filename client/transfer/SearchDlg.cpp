/*
 * Lets the user search for films by keyword and start downloading one from the results. A search
 * empties the table and results_ and sends a record through sendSearch_; AddTransFile then adds
 * one film per call to both. A row carries its file id, with which OnDownLoad finds the full offer
 * in results_ and passes it to the transfer lists. The button, the double click and the menu all
 * end in that same method, which acts on the selected row.
 */
#include "client/transfer/SearchDlg.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "client/platform/MessageBox.h"
#include "client/platform/QtGbk.h"
#include "client/transfer/TransferListCtrl.h"
#include "client/transfer/TransferLists.h"
#include "common/ErrorLog.h"
#include "uikit/TextFit.h"

namespace {

QString Q(const char* utf8) { return QString::fromUtf8(utf8); }
QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// The id is kept as item data, so no code has to parse it back from the displayed text.
constexpr int kFileIdRole = Qt::UserRole;

}  // namespace

CSearchDlg::CSearchDlg(TransferLists& lists,
                       std::function<void(const FilmSearchRecord&)> sendSearch, QWidget* parent)
    : QDialog(parent), lists_(lists), sendSearch_(std::move(sendSearch)) {
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QString());
    setModal(false);

    auto* label = new QLabel(Q("关键字："), this);
    label->setGeometry(10, 12, 60, 20);
    keyword_ = new QLineEdit(this);
    keyword_->setObjectName(QString::number(kEditKeyword));
    keyword_->setGeometry(70, 10, 200, 22);
    hidden_ = new QComboBox(this);
    hidden_->setObjectName(QString::number(kComboHidden));
    hidden_->hide();
    search_ = new QPushButton(Q("搜索"), this);
    search_->setObjectName(QString::number(kBtnSearch));
    search_->setGeometry(280, 10, 60, 22);
    download_ = new QPushButton(Q("下载"), this);
    download_->setObjectName(QString::number(kBtnDownload));
    download_->setGeometry(350, 10, 60, 22);
    TextFit::FitRow({label, keyword_, search_, download_});

    list_ = new QTreeWidget(this);
    list_->setObjectName(QString::number(kListResults));
    list_->setColumnCount(3);
    list_->setHeaderLabels({Q("编号"), Q("文件名称"), Q("大小")});
    list_->setRootIsDecorated(false);
    list_->setAllColumnsShowFocus(true);  // full-row select
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->header()->setDefaultAlignment(Qt::AlignLeft);
    list_->setColumnWidth(0, 80);
    list_->setColumnWidth(1, 300);
    list_->setColumnWidth(2, 80);
    list_->setGeometry(10, 40, 480, 300);
    // Qt emits customContextMenuRequested only under this policy; without it the menu connected
    // below would not open.
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    resize(500, 350);

    connect(search_, &QPushButton::clicked, this, [this] {
        Guarded("CSearchDlg::OnBnClickedButtonSearch", [&] { OnBnClickedButtonSearch(); });
    });
    connect(download_, &QPushButton::clicked, this,
            [this] { Guarded("CSearchDlg::OnDownLoad", [&] { OnDownLoad(); }); });
    // The clicked item and column are ignored: OnDownLoad works from the table's current, selected
    // row.
    connect(list_, &QTreeWidget::itemDoubleClicked, this,
            [this] { Guarded("CSearchDlg::OnDownLoad", [&] { OnDownLoad(); }); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        Guarded("CSearchDlg::OnNMRclickList", [&] { OnListContextMenu(pos); });
    });

    // The window searches once with its empty keyword when it opens.
    OnBnClickedButtonSearch();
}

void CSearchDlg::OnBnClickedButtonSearch() {
    list_->clear();
    // Rows and results_ are emptied together, as each row's id is looked up there. This happens
    // before sending, so that records arriving in answer are not wiped.
    results_.Clear();
    if (sendSearch_) sendSearch_(MakeFilmSearch(Gbk::FromQString(keyword_->text())));
}

void CSearchDlg::AddTransFile(std::span<const uint8_t> record) {
    std::optional<FriendOffer> film = FriendOffer::Unpack(record);
    // A record that cannot be unpacked, or that results_ does not take, adds no row. The film
    // enters results_ before its row exists, so a row can be resolved as soon as it is shown.
    if (!film || !results_.Add(*film)) return;
    auto* item = new QTreeWidgetItem(
        list_,
        {Q(FileIdText(film->fileId)), Gbk::ToQString(film->fileName), Q(SizeText(film->fileSize))});
    // Widened to 64 bits for the QVariant and narrowed again on reading; a 32-bit id passes
    // through unchanged.
    item->setData(0, kFileIdRole, static_cast<qulonglong>(film->fileId));
}

bool CSearchDlg::RowSelected() const {
    QTreeWidgetItem* item = list_->currentItem();
    // Qt keeps the current item and the selection apart, so an item can be current without being
    // selected; both are required here.
    return item && item->isSelected();
}

void CSearchDlg::OnDownLoad() {
    if (!RowSelected()) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    const uint32_t fileId =
        static_cast<uint32_t>(list_->currentItem()->data(0, kFileIdRole).toULongLong());
    const FriendOffer* film = results_.Find(fileId);
    if (!film) return;
    // The found offer belongs to results_, which a new search empties; the copy does not depend on
    // that while DownloadFilm runs.
    FriendOffer copy = *film;
    // Only this outcome is reported to the user; any other result passes without a message.
    if (lists_.DownloadFilm(copy) == DownloadResult::kAlreadyListed)
        ShowMessageBox(this, Q(kTextAlreadyListed));
}

void CSearchDlg::OnListContextMenu(const QPoint& pos) {
    // A right click on a row also selects it, so the menu acts on the row under the pointer. A
    // click on empty space leaves the earlier selection, and the menu then applies to that row.
    if (QTreeWidgetItem* item = list_->itemAt(pos)) list_->setCurrentItem(item);
    const bool selected = RowSelected();
    std::vector<MenuEntry> menu = SearchListMenu(selected);
    if (selected) menu = WithTodayFilmEntry(std::move(menu), todayFilm_.Offered());
    const int id = PopupMenuChoice(this, menu);
    // Both handlers check the selection again, since the rows may have changed while the menu was
    // open.
    if (id == kCmdDownLoad) OnDownLoad();
    if (id == kCmdSetTodayMovie)
        Guarded("CSearchDlg::OnSetTodayMovie", [&] { OnSetTodayMovie(); });
}

void CSearchDlg::OnSetTodayMovie() {
    if (!RowSelected()) {
        ShowMessageBox(this, Q(kTextChooseFile));
        return;
    }
    // The id comes straight from the row; unlike a download, this command does not need the offer
    // in results_.
    if (todayFilm_.Offered())
        todayFilm_.set(static_cast<uint32_t>(list_->currentItem()->data(0, kFileIdRole).toULongLong()));
}
