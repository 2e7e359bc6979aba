/*
 * Runs the add-friend wizard on the asking side and the request window on the asked side. The
 * first page fills `request_`, `SendSearch` empties the shared result area and sends the request,
 * and a timer then polls that area until a page of users can be read from it. A chosen row and a
 * typed reason become a friend request, and the last page only confirms it. `SetPage` ties the
 * buttons and the polling to the current page. The session tables are shared with other code, so
 * their lock is held just long enough to copy, look up or clear, never while a dialog is open.
 */
#include "client/friends/AddFriendSheet.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeWidget>

#include "client/platform/Automation.h"
#include "client/platform/MessageBox.h"
#include "client/platform/QtGbk.h"
#include "client/platform/ShellIcons.h"
#include "client/session/AccountRules.h"
#include "client/session/Regions.h"
#include "client/session/SessionTables.h"
#include "common/ErrorLog.h"
#include "common/Gbk.h"

namespace {

QString Q(const std::string& utf8) { return QString::fromStdString(utf8); }

// Names a control by its number and gives it its parent. Changing the parent hides a widget in Qt,
// so this belongs in construction, before the parent is shown; the children then appear together
// with it.
template <class W>
W* Control(QWidget* parent, int id, W* w) {
    w->setParent(parent);
    w->setObjectName(QString::number(id));
    return w;
}

void Box(QWidget* parent, const std::string& text) { ShowMessageBox(parent, Q(text)); }

// The user id is kept as data on a row's first column, so the selection is read back without
// parsing the displayed text.
constexpr int kUserIdRole = Qt::UserRole + 1;

}  // namespace

// ---------------------------------------------------------------- page 1

CAddFriendPage1::CAddFriendPage1(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("107"));
    online = Control(this, 1039, new QRadioButton(QStringLiteral("看谁在线上")));
    exact = Control(this, 1040, new QRadioButton(QStringLiteral("精确查找")));
    online->setGeometry(20, 10, 160, 22);
    exact->setGeometry(20, 36, 160, 22);
    auto* group = new QButtonGroup(this);
    group->addButton(online);
    group->addButton(exact);
    auto label = [this](const char* text, int x, int y) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setGeometry(x, y, 60, 22);
    };
    label("号码：", 40, 66);
    number = Control(this, 1041, new QLineEdit);
    number->setGeometry(100, 66, 120, 22);
    label("昵称：", 240, 66);
    nickname = Control(this, 1009, new QLineEdit);
    nickname->setGeometry(300, 66, 120, 22);
    nickname->setMaxLength(20);
    auto combo = [this](int id, int x, int y) {
        auto* c = Control(this, id, new QComboBox);
        c->setGeometry(x, y, 120, 22);
        return c;
    };
    label("性别：", 40, 100);
    sex = combo(1034, 100, 100);
    label("年龄：", 240, 100);
    age = combo(1044, 300, 100);
    label("省份：", 40, 134);
    province = combo(1045, 100, 134);
    label("城市：", 240, 134);
    city = combo(1046, 300, 134);
    // `Form` hands on row indexes, not texts, so the order of the entries in these boxes is part
    // of the search's meaning. Row 0 is the open condition in each of them; inserting or sorting
    // entries would change what is searched for.
    for (const char* s : {"不限", "男", "女"}) sex->addItem(QString::fromUtf8(s));
    for (const char* s : {"不限", "0-15岁", "16-22岁", "23-30岁", "31-40岁", "41以上"})
        age->addItem(QString::fromUtf8(s));
    province->addItem(QStringLiteral("不限"));
    for (const std::string& p : Provinces()) province->addItem(Q(p));
    city->addItem(QStringLiteral("不限"));
    // Connected after the provinces are filled in: the first addItem moves the current row from -1
    // to 0, which would otherwise already run the handler.
    connect(province, &QComboBox::currentIndexChanged, this, [this](int row) {
        Guarded("CAddFriendPage1::OnCbnSelchangeComboProvince", [&] { OnProvinceChanged(row); });
    });
    // Only the number and the nickname follow the mode. The boxes below stay enabled in online
    // mode too, although `OnWizardNext` does not read the form then.
    auto exactMode = [this](bool on) {
        number->setEnabled(on);
        nickname->setEnabled(on);
    };
    connect(exact, &QRadioButton::toggled, this, exactMode);
    exact->setChecked(true);
    exactMode(true);
}

// Rebuilds the city list from scratch, so a city of the former province cannot stay chosen. Row 0
// (and -1, no row) leaves only the open entry; the province box has that extra entry in front, so
// `Cities` gets 1 for the first province.
void CAddFriendPage1::OnProvinceChanged(int row) {
    city->clear();
    city->addItem(QStringLiteral("不限"));
    if (row > 0)
        for (const std::string& c : Cities(row)) city->addItem(Q(c));
}

// Copies the fields as they stand, texts in UTF-8 and the boxes as row numbers. Nothing is checked
// here; `FillExactSearch` gets the form and returns the refusal, if there is one.
SearchForm CAddFriendPage1::Form() const {
    SearchForm f;
    f.number = number->text().toStdString();
    f.nickname = nickname->text().toStdString();
    f.sexRow = sex->currentIndex();
    f.ageRow = age->currentIndex();
    f.provinceRow = province->currentIndex();
    f.cityRow = city->currentIndex();
    return f;
}

bool CAddFriendPage1::OnlineMode() const { return online->isChecked(); }

// ---------------------------------------------------------------- page 2

CAddFriendPage2::CAddFriendPage2(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("138"));
    list = Control(this, 1047, new QTreeWidget);
    list->setGeometry(10, 10, 360, 200);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setHeaderLabels({QStringLiteral("号码"), QStringLiteral("昵称"), QStringLiteral("年龄"),
                           QStringLiteral("来自")});
    const int widths[] = {80, 100, 50, 100};
    for (int c = 0; c < 4; ++c) list->setColumnWidth(c, widths[c]);
    // Makes the list emit customContextMenuRequested; the sheet, which owns the menu, listens for
    // it.
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    prev = Control(this, 1005, new QPushButton(QStringLiteral("上页")));
    next = Control(this, 1038, new QPushButton(QStringLiteral("下页")));
    prev->setGeometry(380, 10, 60, 24);
    next->setGeometry(380, 40, 60, 24);
}

// ---------------------------------------------------------------- the sheet

CAddFriendSheet::CAddFriendSheet(const FriendLinks& links, QWidget* parent)
    : QDialog(parent), links_(links) {
    setWindowTitle(QStringLiteral("添加好友"));
    pages_ = new QStackedWidget(this);
    pages_->setGeometry(0, 0, 460, 230);
    page1_ = new CAddFriendPage1(pages_);
    page2_ = new CAddFriendPage2(pages_);
    page3_ = new QWidget(pages_);
    page3_->setObjectName(QStringLiteral("139"));
    auto* note = new QLabel(
        QStringLiteral("您已经要求添加该用户为好友，\n\n您可以按“上一步”添加其他用户。"), page3_);
    note->setGeometry(30, 30, 400, 100);
    pages_->addWidget(page1_);
    pages_->addWidget(page2_);
    pages_->addWidget(page3_);

    auto button = [this](int id, const char* text, int x) {
        auto* b = Control(this, id, new QPushButton(QString::fromUtf8(text)));
        b->setGeometry(x, 240, 90, 26);
        return b;
    };
    back_ = button(kBack, "< 上一步(&B)", 80);
    // Next and finish lie on the same spot (x 175). `SetPage` shows exactly one of them, finish on
    // the last page and next on the two before it.
    next_ = button(kNext, "下一步(&N) >", 175);
    finish_ = button(kFinish, "完成", 175);
    cancel_ = button(kCancel, "取消", 280);
    setFixedSize(460, 280);
    connect(back_, &QPushButton::clicked, this,
            [this] { Guarded("CAddFriendSheet::OnWizardBack", [&] { OnWizardBack(); }); });
    connect(next_, &QPushButton::clicked, this,
            [this] { Guarded("CAddFriendSheet::OnWizardNext", [&] { OnWizardNext(); }); });
    connect(finish_, &QPushButton::clicked, this, [this] { accept(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(page2_->next, &QPushButton::clicked, this, [this] {
        Guarded("CAddFriendPage2::OnBnClickedButtonNext", [&] { OnBnClickedButtonNext(); });
    });
    connect(page2_->prev, &QPushButton::clicked, this, [this] {
        Guarded("CAddFriendPage2::OnBnClickedButtonPrev", [&] { OnBnClickedButtonPrev(); });
    });
    // Created stopped; `SetPage` starts it on entering the result page and stops it on the others.
    timer_ = new QTimer(this);
    timer_->setInterval(kPollMs);
    connect(timer_, &QTimer::timeout, this,
            [this] { Guarded("CAddFriendPage2::OnTimer", [&] { OnTimer(); }); });
    auto* menu = new QMenu(this);
    QAction* info = menu->addAction(QStringLiteral("查看资料"));
    Automation::SetCommandId(info, kCmdShowInfo);
    connect(info, &QAction::triggered, this,
            [this] { Guarded("CAddFriendPage2::OnShowInfo", [&] { OnShowInfo(); }); });
    connect(page2_->list, &QTreeWidget::customContextMenuRequested, this,
            [this, menu](const QPoint& at) { menu->popup(page2_->list->mapToGlobal(at)); });

    // The request starts zeroed with every condition open.
    request_ = SearchRequest{};
    // Has to come last: `SetPage` touches the wizard buttons, the result list and the timer made
    // above.
    SetPage(0);
}

int CAddFriendSheet::CurrentPage() const { return pages_->currentIndex(); }

void CAddFriendSheet::SetPage(int page) {
    pages_->setCurrentIndex(page);
    // The wizard buttons of each page; the sheet has no Help button.
    back_->setEnabled(page > 0);
    next_->setVisible(page < 2);
    finish_->setVisible(page == 2);
    // Entering the result page, also from paging or by going back from the last page, empties the
    // list and polls again. Going back sends no new search: the next tick refills the list from
    // the area if the results are still there.
    if (page == 1) {
        page2_->list->clear();
        timer_->start();
    } else {
        timer_->stop();
    }
}

// Sends `request_` as it stands, so the callers set the conditions or the paging key first.
// Without tables nothing is sent, as there would be nowhere to read an answer from.
void CAddFriendSheet::SendSearch() {
    if (!links_.tables) return;
    {
        std::lock_guard guard(links_.tables->lock);
        // Cleared before the request goes out; otherwise the next tick could take the previous
        // page for the answer to this search.
        links_.tables->searchResults.fill(0);
    }
    ServerMsgHeader h;
    h.code = MSG_SEARCH_USERS;
    if (links_.sendServerMsg) links_.sendServerMsg(h, request_.Packed());
}

// Returns 0 when no row is chosen. Qt tracks the current row and the selected rows separately, so
// a current row alone does not count as a choice.
int CAddFriendSheet::ChosenUserId() const {
    QTreeWidgetItem* item = page2_->list->currentItem();
    if (!item || !item->isSelected()) return 0;
    return item->data(0, kUserIdRole).toInt();
}

void CAddFriendSheet::OnWizardNext() {
    switch (CurrentPage()) {
        case 0: {
            if (page1_->OnlineMode()) {
                // Online mode writes its conditions straight into the request, while an exact
                // search can be refused. A refusal leaves the wizard on this page with nothing
                // sent.
                FillOnlineSearch(request_);
            } else if (std::string refusal = FillExactSearch(page1_->Form(), request_);
                       !refusal.empty()) {
                Box(this, refusal);
                return;
            }
            SendSearch();
            SetPage(1);
            return;
        }
        case 1: {
            // Taken once, before any dialog opens, so the check and the request are about the same
            // user whatever happens to the list meanwhile. With no row selected it is 0, which
            // `AddFriendRefusal` receives like another id.
            const int chosen = ChosenUserId();
            bool isFriend = false;
            int own = 0;
            if (links_.tables) {
                own = links_.tables->OwnUserId();
                // The lock ends with this block. The message box and the reason dialog below run
                // their own event loops, and holding it there would block other threads that need
                // the tables for as long as the user thinks.
                std::lock_guard guard(links_.tables->lock);
                isFriend = links_.tables->friends.count(chosen) > 0;
            }
            if (std::string refusal = AddFriendRefusal(chosen, own, isFriend); !refusal.empty()) {
                Box(this, refusal);
                return;
            }
            CCauseDlg cause(this);
            // Cancelling the reason dialog keeps the result page and its selection, and no request
            // is sent.
            if (cause.exec() != QDialog::Accepted) return;
            // The input field limits characters, but this limit applies to the GBK form, where a
            // Chinese character takes two bytes: 20 of them are already 40 bytes.
            const std::string reason =
                CutGbk(Gbk::FromQString(cause.Reason()), SearchRequest::kNicknameSize);
            // The reason travels in the header's text, so the payload is empty.
            if (links_.sendServerMsg)
                links_.sendServerMsg(MakeServerMsgHeader(MSG_FRIEND_REQUEST, own, chosen, reason),
                                     {});
            SetPage(2);
            return;
        }
        default:
            return;
    }
}

// On the first page this does nothing, the same rule that disables the button in `SetPage`.
void CAddFriendSheet::OnWizardBack() {
    if (CurrentPage() > 0) SetPage(CurrentPage() - 1);
}

// One poll: copies the raw area under the lock and parses the copy after releasing it, so the
// session side is held up only for the copying. As long as no page can be read, the timer simply
// keeps running.
void CAddFriendSheet::OnTimer() {
    if (!links_.tables) return;
    std::array<uint8_t, 720> area;
    {
        std::lock_guard guard(links_.tables->lock);
        area = links_.tables->searchResults;
    }
    std::optional<SearchPage> page = ReadSearchPage(area);
    if (!page) return;
    // One request brings one page, so polling ends with the first one read, even if it has no
    // rows. The next search or page turn starts it again through `SetPage`.
    timer_->stop();
    QTreeWidget* list = page2_->list;
    list->clear();
    for (const SearchRow& r : page->rows) {
        auto* item = new QTreeWidgetItem(
            {QString::number(r.userId), Q(r.nickname), QString::number(r.age), Q(r.from)});
        item->setData(0, kUserIdRole, r.userId);
        // Icons 197 and 198 are drawn as the friend folder's online and offline pictures.
        item->setIcon(0, ShellIcon(r.marked ? kTrayIconId : kFirstShellIcon));
        list->addTopLevelItem(item);
    }
    // Moved only after the loop, which still reads the rows. The paging buttons compute their key
    // from this page.
    page2_->shown = std::move(*page);
}

// The key comes from the page last received, not from one still awaited: a second click before the
// answer arrives starts from the same page again. The other search conditions in `request_` stay
// as they were. The old results are cleared and the new request sent before `SetPage` restarts the
// polling.
void CAddFriendSheet::OnBnClickedButtonNext() {
    request_.pagingKey = NextPageKey(page2_->shown);
    SendSearch();
    SetPage(1);
}

void CAddFriendSheet::OnBnClickedButtonPrev() {
    request_.pagingKey = PrevPageKey(page2_->shown);
    SendSearch();
    SetPage(1);
}

// The id is 0 when no row is selected, so the context menu may be opened over an empty part of the
// list.
void CAddFriendSheet::OnShowInfo() {
    const int chosen = ChosenUserId();
    if (chosen <= 0) {
        Box(this, "请选择用户！");
        return;
    }
    if (links_.openProfile) links_.openProfile(chosen, this);
}

// ---------------------------------------------------------------- the reason

CCauseDlg::CCauseDlg(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("140"));
    setWindowTitle(QStringLiteral("添加理由"));
    reason_ = Control(this, 1050, new QLineEdit);
    reason_->setMaxLength(20);
    reason_->setGeometry(20, 20, 260, 24);
    auto* ok = Control(this, 1, new QPushButton(QStringLiteral("确定")));
    auto* cancel = Control(this, 2, new QPushButton(QStringLiteral("取消")));
    ok->setGeometry(60, 60, 80, 26);
    cancel->setGeometry(160, 60, 80, 26);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    setFixedSize(300, 100);
}

// The sheet reads this after exec has returned. Closing only hides the dialog, and the caller
// still holds it, so the text is still there.
QString CCauseDlg::Reason() const { return reason_->text(); }

// ---------------------------------------------------------------- the request window

CAgreeFriendDlg::CAgreeFriendDlg(const FriendLinks& links, int requester,
                                 const std::string& reasonGbk, QWidget* owner)
    : QDialog(owner), links_(links), requester_(requester) {
    setObjectName(QStringLiteral("141"));
    setWindowTitle(QStringLiteral("批准好友"));
    // Qt deletes the window once it is closed, accepted or rejected, so it has to be created with
    // new, and a pointer to it must not be used after that.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* text = Control(this, 1051, new QLabel);
    // The reason is the requester's own text: shown as text, never as markup.
    text->setTextFormat(Qt::PlainText);
    text->setText(Q(AgreeText(requester, Gbk::ToUtf8(reasonGbk))));
    text->setGeometry(20, 15, 260, 80);
    auto* ok = Control(this, 1, new QPushButton(QStringLiteral("接受")));
    auto* no = Control(this, 2, new QPushButton(QStringLiteral("拒绝")));
    auto* info = Control(this, 1005, new QPushButton(QStringLiteral("查看资料")));
    ok->setGeometry(20, 105, 80, 26);
    no->setGeometry(110, 105, 80, 26);
    info->setGeometry(200, 105, 80, 26);
    connect(ok, &QPushButton::clicked, this,
            [this] { Guarded("CAgreeFriendDlg::OnBnClickedOk", [&] { OnBnClickedOk(); }); });
    connect(no, &QPushButton::clicked, this, [this] {
        Guarded("CAgreeFriendDlg::OnBnClickedCancel", [&] { OnBnClickedCancel(); });
    });
    // Looking at the profile is not an answer: the window stays open and the request undecided.
    connect(info, &QPushButton::clicked, this, [this] {
        Guarded("CAgreeFriendDlg::OnBnClickedButtonInfo", [&] {
            if (links_.openProfile) links_.openProfile(requester_, this);
        });
    });
    setFixedSize(300, 145);
    // The close box, as the system menu's close command (SC_CLOSE) names it.
    Automation::AddCommand(this, kCmdSystemClose, [this] { close(); });
}

// Lets only the first answer out, since one dismissal can pass through several handlers. The close
// box runs `closeEvent`, which answers "0"; QDialog's own closeEvent then calls `reject` on a
// visible dialog, which would answer "0" a second time. After 接受 the same flag keeps a later "0"
// from following the "1".
void CAgreeFriendDlg::Answer(const char* yes) {
    if (answered_) return;
    answered_ = true;
    if (links_.tables && links_.sendServerMsg)
        links_.sendServerMsg(
            MakeServerMsgHeader(MSG_FRIEND_ANSWER, links_.tables->OwnUserId(), requester_, yes),
            {});
}

void CAgreeFriendDlg::OnBnClickedOk() {
    // The answer comes before the dialog closes; the other way round, a reject during closing
    // could get in first.
    Answer("1");
    QDialog::accept();
}

void CAgreeFriendDlg::OnBnClickedCancel() {
    Answer("0");
    QDialog::reject();
}

// Escape and the close box reject, as the 拒绝 button does.
void CAgreeFriendDlg::reject() {
    Guarded("CAgreeFriendDlg::OnBnClickedCancel", [&] { Answer("0"); });
    QDialog::reject();
}

void CAgreeFriendDlg::closeEvent(QCloseEvent* event) {
    Guarded("CAgreeFriendDlg::OnClose", [&] { Answer("0"); });
    QDialog::closeEvent(event);
}
