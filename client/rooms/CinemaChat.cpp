/*
 * Builds the chat panel of a cinema room and carries chat lines in both directions. Received
 * records wait in a queue under roomLock_. A worker turns them into HTML, and ShowLine writes that
 * to a page and a feed under pageLock_, from which DrainPanes fills the browsers on the UI thread.
 * Outgoing text, quick replies and flowers meet in OnBnClickedButtonSend, which hands a record to
 * the host and echoes a line locally. EnterCinema has to open the pages before the panes take
 * lines.
 */
#include "client/rooms/CinemaChat.h"

#include <QAction>
#include <QFile>
#include <QFontDialog>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QThread>
#include <chrono>
#include <thread>
#include <utility>

#include "client/chat/BackgroundDlg.h"
#include "client/chat/ChatAssets.h"
#include "client/chat/ChatEditorTools.h"
#include "client/chat/ChatSanitizer.h"
#include "client/chat/ChatText.h"
#include "client/chat/FacePickerDlg.h"
#include "client/chat/HtmlEdCtrl.h"
#include "client/chat/WebBrowse.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/session/AccountRules.h"
#include "common/ErrorLog.h"
#include "uikit/TextFit.h"

namespace {

// Both the menu label and the picture's file name in SendFlower, so renaming an entry changes
// which .jpg is used. The position gives the command id: the first entry is 2001, the last 2012.
const char* const kFlowers[] = {"出水芙蓉", "纯洁的心", "粉霞满天", "风华绝代",
                                "佳节佳人", "蓝色幻想", "梦幻之心", "情深款款",
                                "天使",     "香草森林", "真的爱你", "最真的梦"};

// One tool bar button. The width is a starting value: TextFit::FitRow receives the buttons
// afterwards, and later layouts read the width from the button itself.
struct ToolButton {
    int id;
    const char* text;
    int width;
};
// Table order is the left to right order on the bar. An id here also needs a row in the handler
// table of BuildControls, or its button does nothing when clicked.
const ToolButton kToolButtons[] = {
    {ChatIds::kWhisper, "悄悄话", 64},      {ChatIds::kFaces, "表情", 52},
    {ChatIds::kQuickReply, "快捷回复", 76}, {ChatIds::kClear, "清屏", 52},
    {ChatIds::kSplit, "分屏", 52},          {ChatIds::kScroll, "滚屏", 52},
    {ChatIds::kFont, "字体", 52},           {ChatIds::kBackground, "背景", 52},
    {ChatIds::kFlowers, "鲜花", 52}};

QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

// The tool bar pictures (bitmaps 171..234), drawn here.
QIcon ToolPicture(int id) {
    // An id without a case below leaves the pixmap transparent, so the button gets an empty
    // picture and no error.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPen ink(QColor(40, 60, 120), 1.4);
    p.setPen(ink);
    switch (id) {
        case 171:  // whisper on: a closed mouth with a finger
        case 172:  // whisper off: a speech bubble
            p.setBrush(id == 171 ? QColor(250, 200, 80) : QColor(230, 240, 255));
            p.drawRoundedRect(QRectF(1.5, 2.5, 13, 9), 3, 3);
            p.drawLine(QPointF(5, 11.5), QPointF(3, 14.5));
            if (id == 171) p.drawLine(QPointF(8, 4), QPointF(8, 10));
            break;
        case 232:  // faces
            p.setBrush(QColor(255, 214, 64));
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            p.drawPoint(QPointF(5.5, 6));
            p.drawPoint(QPointF(10.5, 6));
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock. Starting at 200 and spanning 140 degrees draws the lower part of the
            // ellipse, a smile.
            p.drawArc(QRectF(4, 5, 8, 6.5), 200 * 16, 140 * 16);
            break;
        case 234:  // quick replies: a lightning bolt
            p.setBrush(QColor(255, 190, 40));
            p.drawPolygon(QPolygonF({QPointF(9, 1), QPointF(3, 9), QPointF(7.5, 9), QPointF(6, 15),
                                     QPointF(13, 6), QPointF(8.5, 6)}));
            break;
        case 231:  // clear: an eraser
            p.setBrush(QColor(240, 130, 150));
            p.drawRect(QRectF(2.5, 6.5, 11, 6));
            p.drawLine(QPointF(2, 14.5), QPointF(14, 14.5));
            break;
        case 181:  // split on / off: two panes or one
        case 178:
            p.setBrush(QColor(235, 242, 255));
            p.drawRect(QRectF(1.5, 1.5, 13, 13));
            if (id == 181) p.drawLine(QPointF(1.5, 9.5), QPointF(14.5, 9.5));
            break;
        case 180:  // scroll on / off: an arrow down, struck through when off
        case 179:
            p.drawLine(QPointF(8, 2), QPointF(8, 13));
            p.drawLine(QPointF(4, 9), QPointF(8, 13));
            p.drawLine(QPointF(12, 9), QPointF(8, 13));
            if (id == 179) {
                p.setPen(QPen(QColor(200, 30, 30), 1.6));
                p.drawLine(QPointF(2, 14), QPointF(14, 2));
            }
            break;
        case 233:  // font: "A"
            p.drawLine(QPointF(3, 14), QPointF(8, 2));
            p.drawLine(QPointF(13, 14), QPointF(8, 2));
            p.drawLine(QPointF(5, 10), QPointF(11, 10));
            break;
        case 230:  // background: a little picture
            p.setBrush(QColor(180, 220, 255));
            p.drawRect(QRectF(1.5, 2.5, 13, 11));
            p.setBrush(QColor(90, 170, 90));
            p.drawPolygon(QPolygonF({QPointF(2, 13), QPointF(7, 7), QPointF(11, 13)}));
            break;
        case 229: {  // flower
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(230, 60, 110));
            // Five petals of radius 3, set 72 degrees apart on a circle of radius 4 around (8, 7).
            // The first is centred at (12, 7).
            for (int k = 0; k < 5; ++k) {
                double a = 2 * 3.14159265 * k / 5;
                p.drawEllipse(QPointF(8 + 4 * std::cos(a), 7 + 4 * std::sin(a)), 3, 3);
            }
            p.setBrush(QColor(250, 210, 40));
            p.drawEllipse(QPointF(8, 7), 2, 2);
            break;
        }
    }
    return QIcon(pm);
}

// "#USER?12" (any case) -> 12; the text after '?' must be a number.
bool UserLinkNumber(const QString& url, uint32_t& number) {
    // Upper case makes the match ignore case and also turns an exponent "e" into the "E" that the
    // character check below accepts.
    QString upper = url.toUpper();
    int at = upper.indexOf(QStringLiteral("#USER"));
    if (at < 0) return false;
    int q = upper.indexOf(QLatin1Char('?'), at);
    if (q < 0) return false;
    QString text = upper.mid(q + 1).trimmed();
    if (text.isEmpty()) return false;
    int dots = 0;
    for (QChar c : text) {
        if (c == QLatin1Char('.')) ++dots;
        bool ok = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') ||
                  c == QLatin1Char('+') || c == QLatin1Char('-') || c == QLatin1Char('E');
        if (!ok) return false;
    }
    if (dots > 1) return false;
    bool ok = false;
    // The number is read as a double, so "1E3" gives 1000 and "12.7" gives 12, because the cast
    // drops the fraction.
    double v = text.toDouble(&ok);
    // Keeps the value within 0 to 4294967295. Casting a double outside the range of uint32_t is
    // undefined behaviour.
    if (!ok || v < 0 || v > 4294967295.0) return false;
    // Written on success alone; on a false return the caller's variable keeps its old value.
    number = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// A null roomLock falls back to ownLock_, so the queue code can dereference roomLock_ without a
// check. BuildControls has to come first in the body, since the calls after it use the browsers it
// creates.
CinemaChat::CinemaChat(CinemaChatHost host, std::recursive_mutex* roomLock, QWidget* parent)
    : QWidget(parent), host_(std::move(host)), roomLock_(roomLock ? roomLock : &ownLock_) {
    setObjectName(QStringLiteral("CinemaChat"));
    BuildControls();
    // The panes show the blank pages until a cinema is entered.
    pubBrowser_->Navigate(U(AppConfig::Instance().ProfilePath("background/BLANK.HTM")));
    priBrowser_->Navigate(U(AppConfig::Instance().ProfilePath("background/ChatBk.htm")));
    // With a parent this calls host_.backgroundChanged before the constructor has returned, so
    // that callback must not rely on the caller already holding a pointer to this object.
    if (parent) SetBackground(background_);
}

// No thread is stopped here. Whoever runs ProcessCinemaMsgThrd must set its stop flag and wait for
// it to end before the widget is destroyed, because the loop uses the members.
CinemaChat::~CinemaChat() = default;

// Creates the widgets, wires them to the command methods and ends with a first layout. Later code
// finds the tool buttons by object name, so the numeric names set here must stay equal to the ids.
void CinemaChat::BuildControls() {
    auto frame = [this](int id) {
        auto* f = new QFrame(this);
        f->setObjectName(QString::number(id));
        f->setFrameShape(QFrame::StyledPanel);
        return f;
    };
    auto pubFrame = frame(1076), priFrame = frame(1074), editFrame = frame(1075);
    pubBrowser_ = new CWebBrowse(pubFrame);
    pubBrowser_->setObjectName(QString::number(ChatIds::kPublicPane));
    priBrowser_ = new CWebBrowse(priFrame);
    priBrowser_->setObjectName(QString::number(ChatIds::kPrivatePane));
    pubBrowser_->SetBeforeNavigate2([this](const QString& url) { BeforeNavigate2(url); });
    priBrowser_->SetBeforeNavigate2([this](const QString& url) { BeforeNavigate2(url); });

    editor_ = new CHtmlEdCtrl(editFrame);
    editor_->setObjectName(QString::number(ChatIds::kEditor));
    connect(editor_, &CHtmlEdCtrl::sendRequested, this, [this] {
        Guarded("CCinemaDlg::OnBnClickedButtonSend", [&] { OnBnClickedButtonSend(); });
    });
    connect(editor_, &CHtmlEdCtrl::nextLineRequested, this,
            [this] { Guarded("CCinemaDlg::OnNextLine", [&] { OnNextLine(); }); });

    toolBar_ = new QFrame(this);
    toolBar_->setObjectName(QString::number(ChatIds::kToolBar));
    bottomStrip_ = new QFrame(this);
    bottomStrip_->setObjectName(QStringLiteral("1095"));

    // The returned lambda copies its captures, because the locals of this function are gone by the
    // time of a click. The where text is a string literal and outlives it.
    auto guardedSlot = [this](const char* where, void (CinemaChat::*fn)()) {
        return [this, where, fn] { Guarded(where, [&] { (this->*fn)(); }); };
    };
    // A null fn marks a button that opens a menu and runs no method directly.
    struct Handler {
        int id;
        const char* where;
        void (CinemaChat::*fn)();
    };
    const Handler handlers[] = {
        {ChatIds::kWhisper, "CCinemaDlg::OnBnClickedButtonWhisper", &CinemaChat::ToggleWhisper},
        {ChatIds::kFaces, "CCinemaDlg::OnBnClickedButtonFace", &CinemaChat::ShowFacePicker},
        {ChatIds::kQuickReply, "CCinemaDlg::OnBnClickedButtonQuick", nullptr},
        {ChatIds::kClear, "CCinemaDlg::OnBnClickedButtonClear", &CinemaChat::ClearPanes},
        {ChatIds::kSplit, "CCinemaDlg::OnBnClickedButtonSplit", &CinemaChat::ToggleSplit},
        {ChatIds::kScroll, "CCinemaDlg::OnBnClickedButtonScroll", &CinemaChat::ToggleScroll},
        {ChatIds::kFont, "CCinemaDlg::OnBnClickedButtonFont", &CinemaChat::ChooseFont},
        {ChatIds::kBackground, "CCinemaDlg::OnBnClickedButtonBackground",
         &CinemaChat::ShowBackgroundPicker},
        {ChatIds::kFlowers, "CCinemaDlg::OnBnClickedButtonFlower", nullptr},
    };

    // Both menus are built before the button loop, which copies the menu pointers into its click
    // handlers. Built later, the buttons would hold null.
    quickMenu_ = new QMenu(this);
    for (int k = 0; k < 5; ++k) {
        // The id encodes the position: the third reply has k = 2 and id 110, and SendQuickReply
        // subtracts the base to get 2 back.
        int id = ChatIds::kQuickReplyFirst + k;
        QAction* a = quickMenu_->addAction(QString::fromUtf8(kQuickReplies[k]));
        Automation::SetCommandId(a, id);
        connect(a, &QAction::triggered, this, [this, id] {
            // The menu is put away before the send, which may bring up a message box.
            quickMenu_->close();
            Guarded("CCinemaDlg::OnQuickReply", [&] { SendQuickReply(id); });
        });
    }
    flowerMenu_ = new QMenu(this);
    // The count must match the length of kFlowers and the range check in SendFlower.
    for (int k = 0; k < 12; ++k) {
        int id = ChatIds::kFlowerFirst + k;
        QAction* a = flowerMenu_->addAction(QString::fromUtf8(kFlowers[k]));
        Automation::SetCommandId(a, id);
        connect(a, &QAction::triggered, this, [this, id] {
            flowerMenu_->close();
            Guarded("CCinemaDlg::OnFlower", [&] { SendFlower(id); });
        });
    }

    for (const ToolButton& t : kToolButtons) {
        auto* b = new QPushButton(QString::fromUtf8(t.text), toolBar_);
        b->setObjectName(QString::number(t.id));
        b->setFixedSize(t.width, 20);
        b->setIconSize(QSize(16, 16));
        b->setFlat(true);
        for (const Handler& h : handlers) {
            if (h.id != t.id) continue;
            if (h.fn) {
                connect(b, &QPushButton::clicked, this, guardedSlot(h.where, h.fn));
            } else {
                // Any null handler other than the quick reply one ends up with the flower menu, so
                // a further menu button needs its own choice here.
                QMenu* menu = t.id == ChatIds::kQuickReply ? quickMenu_ : flowerMenu_;
                connect(b, &QPushButton::clicked, this, [this, menu] { PopupMenuAtCursor(menu); });
            }
        }
    }

    targetField_ = new QLabel(this);
    targetField_->setObjectName(QString::number(ChatIds::kTargetField));
    // Matches the initial target_ of 0, which stands for everyone.
    SetTargetField(QStringLiteral("所有人"));

    send_ = new QPushButton(QStringLiteral("发送(&S)"), this);
    send_->setObjectName(QString::number(ChatIds::kSend));
    connect(send_, &QPushButton::clicked, this,
            guardedSlot("CCinemaDlg::OnBnClickedButtonSend", &CinemaChat::OnBnClickedButtonSend));

    UpdateToolPictures();
    std::vector<QWidget*> tools;
    // First placing by the table widths: the buttons start at x = 1, 65, 117 and so on. LayoutChat
    // places them again by their actual widths.
    int x = 1;
    for (const ToolButton& t : kToolButtons)
        if (auto* b = toolBar_->findChild<QPushButton*>(QString::number(t.id))) {
            b->move(x, 2);
            x += t.width;
            tools.push_back(b);
        }
    TextFit::FitRow(tools);
    // A starting size until the room sends its own. It dereferences the panes, editor, tool bar
    // and send button, so it must stay after their creation.
    LayoutChat(1000, 700);
}

// Takes the rightmost button edge and adds one pixel to balance the left margin. With the table
// widths, which add up to 504, that is 1 + 504 + 1 = 506.
int CinemaChat::ToolRowWidth() const {
    int right = 1;
    for (const ToolButton& t : kToolButtons)
        if (auto* b = toolBar_->findChild<QPushButton*>(QString::number(t.id)))
            right = std::max(right, b->x() + b->width());
    return right + 1;
}

// Positions are written in room coordinates and shifted by place() into this widget's own. Keep
// the origin (ox, oy) equal to this widget's place in the room, or the children move against the
// room's other controls.
void CinemaChat::LayoutChat(int W, int H) {
    constexpr int ox = 500, oy = 10;
    const int w = std::max(W - 510, 100);
    setGeometry(ox, oy, w, std::max(H - 50, 100));
    // Sizes are held at 1 or more for a very small room. For H = 700 the tool bar's room position
    // (500, 525) becomes (0, 515) in this widget.
    auto place = [&](QWidget* widget, int x, int y, int width, int height) {
        widget->setGeometry(x - ox, y - oy, std::max(width, 1), std::max(height, 1));
    };
    // Resizes direct children alone, so widgets inside a browser or the editor keep their own
    // layout. The one pixel inset leaves the frame's border visible.
    auto fill = [](QWidget* frame) {
        for (QWidget* child : frame->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(frame->rect().adjusted(1, 1, -1, -1));
    };
    QWidget* pubFrame = pubBrowser_->parentWidget();
    QWidget* priFrame = priBrowser_->parentWidget();
    QWidget* editFrame = editor_->parentWidget();
    // For H = 700 and a split screen the public pane spans y 10 to 425 and the private one 435 to
    // 515. Without the split the public pane is 505 high and ends at the same 515, so the controls
    // below stay where they are.
    place(pubFrame, 500, 10, W - 510, split_ ? H - 285 : H - 195);
    place(priFrame, 500, H - 265, W - 510, 80);
    priFrame->setVisible(split_);
    place(toolBar_, 500, H - 175, W - 510, 40);
    int x = 1;
    for (const ToolButton& t : kToolButtons) {
        if (auto* b = toolBar_->findChild<QPushButton*>(QString::number(t.id))) {
            b->move(x, 2);
            x += b->width();
        }
    }
    place(targetField_, 500, H - 152, 100, 16);
    // The field overlaps the lower part of the tool bar (y 548 to 564 against 525 to 565 for H =
    // 700), so it must be on top to be seen.
    targetField_->raise();
    place(editFrame, 500, H - 135, W - 510, 70);
    place(bottomStrip_, 500, H - 65, W - 510, 25);
    place(send_, W - 60, H - 62, 50, 20);
    send_->raise();
    // Comes after the frames have their new sizes, since fill() reads them. The private pane is
    // filled even while hidden.
    fill(pubFrame);
    fill(priFrame);
    fill(editFrame);
}

// Has to run after a change of whisper_, split_ or scroll_, because the icons of those buttons are
// picked from the flags here.
void CinemaChat::UpdateToolPictures() {
    auto icon = [this](int id, int picture) {
        if (auto* b = toolBar_->findChild<QPushButton*>(QString::number(id)))
            b->setIcon(ToolPicture(picture));
    };
    icon(ChatIds::kWhisper, whisper_ ? 171 : 172);
    icon(ChatIds::kFaces, 232);
    icon(ChatIds::kQuickReply, 234);
    icon(ChatIds::kClear, 231);
    icon(ChatIds::kSplit, split_ ? 181 : 178);
    icon(ChatIds::kScroll, scroll_ ? 180 : 179);
    icon(ChatIds::kFont, 233);
    icon(ChatIds::kBackground, 230);
    icon(ChatIds::kFlowers, 229);
}

// Changes the label alone. Callers set target_ themselves, and the two must be kept in step.
void CinemaChat::SetTargetField(const QString& name) {
    targetField_->setText(QStringLiteral("你对 ") + name + QStringLiteral(" 说"));
}

// ---- pages

void CinemaChat::EnterCinema(const QString& cinemaName) {
    // One file-name form of the cinema name goes into the picture and both pages, which keeps the
    // three files together.
    std::string name = CinemaFileName(cinemaName.toStdString());
    Profile& profile = AppConfig::Instance().GetProfile();
    // Each cinema has its own pane picture, made from the default one the first time.
    QString picture = U(profile.Path("background/img/Big_" + name + ".jpg"));
    // An existing picture is left alone, so entering the same cinema again keeps its own picture.
    if (!QFile::exists(picture))
        QFile::copy(U(profile.Path("background/img/bkBigImg.jpg")), picture);
    {
        // One lock covers opening and emptying both pages, so the message thread cannot add a line
        // in between that would then be wiped.
        std::lock_guard guard(pageLock_);
        pubPage_.Open(profile.Path("background/Bk_" + name + ".HTM"));
        pubPage_.SetBackground("Big_" + name + ".jpg");
        priPage_.Open(profile.Path("background/ChatBk_" + name + ".htm"));
        pubPage_.ClearBody();
        priPage_.ClearBody();
        pubPage_.Append("");
        priPage_.Append("");
    }
    editor_->ClearDocument();
    // Navigate takes pageLock_ itself, and std::mutex is not recursive, so the block above must
    // end first or this would deadlock.
    Navigate(false);
    Navigate(true);
}

// The lock is held from reading the path to the browser call. A line from the message thread
// therefore enters page and feed together, either before the feed is emptied or after the load was
// requested.
void CinemaChat::Navigate(bool privatePane) {
    std::lock_guard guard(pageLock_);
    const std::string& path = (privatePane ? priPage_ : pubPage_).Path();
    // No page has been opened yet, so the blank page stays.
    if (path.empty()) return;
    PaneFeed& feed = privatePane ? priFeed_ : pubFeed_;
    // Without this, waiting lines would show twice, once from the loaded file and once from the
    // next drain.
    feed.lines.clear();
    feed.reset = false;
    (privatePane ? priBrowser_ : pubBrowser_)->Navigate(U("file://" + path + "#last"));
}

// May run on any thread. Page and feed change under the same lock, which keeps the file and the
// waiting lines in the same order.
void CinemaChat::ShowLine(const std::string& html, bool privatePane) {
    std::string local = LocalImageRefs(html, AppConfig::Instance().ProfileFolder());
    bool post = false;
    {
        std::lock_guard guard(pageLock_);
        ChatPage& page = privatePane ? priPage_ : pubPage_;
        page.Append(local);
        PaneFeed& feed = privatePane ? priFeed_ : pubFeed_;
        // Before the first cinema the panes show the blank pages, which take no lines.
        if (!local.empty() && !page.Path().empty()) feed.lines.push_back(ChatPage::PageLine(local));
        // One line is added per call, so dropping one is enough to get back to the limit. After a
        // drop the pane's old lines no longer join up with the feed, and reset has them cleared.
        if (feed.lines.size() > ChatPage::kMaxLines) {
            feed.lines.pop_front();
            feed.reset = true;
        }
        // Just the first line since the last complete drain posts a call; later ones find
        // drainPosted_ set and rely on that call. This keeps a burst from flooding the event
        // queue.
        post = !drainPosted_;
        drainPosted_ = true;
    }
    // On the UI thread the drain runs at once, including lines other threads left earlier, so the
    // order holds. A drain still posted then finds little or nothing to do.
    if (QThread::currentThread() == thread())
        DrainPanes();
    else if (post)
        QMetaObject::invokeMethod(
            this, [this] { Guarded("CCinemaDlg::AddPubMsg", [&] { DrainPanes(); }); },
            Qt::QueuedConnection);
}

void CinemaChat::DrainPanes() {
    // The limit is per pane, so one call moves up to 200 lines. A feed of 101 lines would take two
    // calls.
    constexpr size_t kLinesPerCall = 100;
    for (bool privatePane : {false, true}) {
        QString html;
        bool reset = false;
        {
            // Held just while lines are taken out. The slower browser calls below run without it,
            // so the message thread can go on adding lines.
            std::lock_guard guard(pageLock_);
            PaneFeed& feed = privatePane ? priFeed_ : pubFeed_;
            // Reads and clears the flag in one step, so one overflow clears the pane once.
            reset = std::exchange(feed.reset, false);
            for (size_t k = 0; k < kLinesPerCall && !feed.lines.empty(); ++k) {
                html += U(feed.lines.front());
                feed.lines.pop_front();
            }
        }
        CWebBrowse* pane = privatePane ? priBrowser_ : pubBrowser_;
        if (reset) pane->ClearLines();
        if (!html.isEmpty()) pane->AppendHtml(html, ChatPage::kMaxLines);
    }
    {
        std::lock_guard guard(pageLock_);
        // A line added during the browser calls saw drainPosted_ still true and posted nothing.
        // Looking at the feeds again under the lock catches it; clearing the flag unchecked would
        // leave that line waiting for the next one.
        drainPosted_ = !pubFeed_.lines.empty() || !priFeed_.lines.empty();
        if (!drainPosted_) return;
    }
    // Posting in place of looping lets other window events run in between. Since this object is
    // the context, Qt drops the call if the widget is destroyed first.
    QMetaObject::invokeMethod(
        this, [this] { Guarded("CCinemaDlg::AddPubMsg", [&] { DrainPanes(); }); },
        Qt::QueuedConnection);
}

void CinemaChat::AddPubMsg(const std::string& html) { ShowLine(html, false); }
void CinemaChat::AddPriMsg(const std::string& html) { ShowLine(html, true); }
// With the split off the private pane is hidden, so the line goes to the public one.
void CinemaChat::ShowOwnOrSplit(const std::string& html) { ShowLine(html, split_); }

// This and the next three getters return copies made under the lock, since the message thread may
// change the page as soon as it is released.
std::string CinemaChat::PublicBody() const {
    std::lock_guard guard(pageLock_);
    return pubPage_.Body();
}
std::string CinemaChat::PrivateBody() const {
    std::lock_guard guard(pageLock_);
    return priPage_.Body();
}
std::string CinemaChat::PublicPath() const {
    std::lock_guard guard(pageLock_);
    return pubPage_.Path();
}
std::string CinemaChat::PrivatePath() const {
    std::lock_guard guard(pageLock_);
    return priPage_.Path();
}

// Empties the page files and then reloads them. Records still in the queue are not touched and
// appear afterwards.
void CinemaChat::ClearPanes() {
    {
        std::lock_guard guard(pageLock_);
        pubPage_.ClearBody();
        priPage_.ClearBody();
        pubPage_.Append("");
        priPage_.Append("");
    }
    Navigate(false);
    Navigate(true);
}

// ---- the message queue

void CinemaChat::OnCinemaMsg(const FriendMessage& message) {
    // The lock is recursive, so a caller already holding the room lock may push.
    std::lock_guard guard(*roomLock_);
    queue_.push_back(message);
}

void CinemaChat::ClearQueue() {
    // A record ProcessNextMsg has already taken out is still shown.
    std::lock_guard guard(*roomLock_);
    queue_.clear();
}

void CinemaChat::ProcessCinemaMsgThrd(const std::atomic<bool>& stop) {
    // The flag is read once per turn, so a stop takes effect after the record in hand or after the
    // rest of a 200 ms sleep.
    while (!stop) {
        bool shown = false;
        Guarded("CCinemaDlg::ProcessCinemaMsgThrd", [&] { shown = ProcessNextMsg(); });
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool CinemaChat::ProcessNextMsg() {
    FriendMessage m;
    {
        // Released before the line is built, so the host callbacks and the page work run without
        // this method holding the room lock.
        std::lock_guard guard(*roomLock_);
        if (queue_.empty()) return false;
        m = queue_.front();
        queue_.pop_front();
    }
    bool privatePane = false;
    std::string line = BuildQueueLine(m, privatePane);
    ShowLine(line, privatePane);
    // Comes after the line was built, so the name is looked up before the notice changes the
    // member lists.
    if ((m.code == MSG_TOKEN_REFUSED || m.code == MSG_KICK_USER) && host_.applyNotice)
        host_.applyNotice(m);
    return true;
}

// Builds the HTML for one record and chooses its pane. Here value1 is the client the line is about
// and value2 the one addressed, with 0 for everyone.
std::string CinemaChat::BuildQueueLine(const FriendMessage& m, bool& privatePane) const {
    const uint32_t own = host_.ownClientNumber ? host_.ownClientNumber() : 0;
    // Client numbers travel as signed fields. The cast restores the unsigned number that
    // OnBnClickedButtonSend put in.
    const uint32_t n = static_cast<uint32_t>(m.value1), t = static_cast<uint32_t>(m.value2);
    auto name = [this](uint32_t c) {
        // The name goes into HTML, so its markup characters are escaped. Without a lookup callback
        // the number itself is shown.
        return EscapeHtml(host_.findUserName ? host_.findUserName(c) : std::to_string(c));
    };
    auto link = [&](uint32_t c) {
        // The form UserLinkNumber reads back: client 12 becomes '#USER?12', and a click on it
        // selects 12 in BeforeNavigate2.
        return "<a href='#USER?" + std::to_string(c) + "'>" + name(c) + "</a>";
    };
    // Decoded first and sanitized second, so the sanitizer works on the text that will be
    // displayed.
    const std::string text = SanitizeChatHtml(Gbk::ToUtf8(m.text));
    // Read once, because the UI thread may toggle split_ while the line is being built.
    const bool split = split_;
    privatePane = false;
    switch (m.code) {
        case MSG_ROOM_ENTERED:
        case MSG_LEAVE_ROOM:
            privatePane = split && n == t;
            return link(n) + (m.code == MSG_ROOM_ENTERED ? " 进入电影院\n" : " 退出电影院\n");
        case MSG_TOKEN_REFUSED:
            if (n == own) {
                privatePane = split;
                return "你的申请被拒绝\n理由：" + text + "\n";
            }
            return link(n) + " 的申请被拒绝\n理由：" + text + "\n";
        case MSG_KICK_USER:
            if (n == own) {
                privatePane = split;
                return "你被剔出电影院\n理由：" + text + "\n";
            }
            return link(n) + " 被剔出电影院\n理由：" + text + "\n";
        case MSG_ROOM_CHAT:
            // The check against 0 matters while the own number is 0: a line to everyone also has t
            // = 0 and would otherwise read as addressed to this user.
            if (t == own && t != 0) {
                privatePane = split;
                return link(n) + (m.flag ? "悄悄地对你说：" : "对你说：") + text + "\n";
            }
            if (t != 0) return link(n) + "对" + link(t) + "说：" + text + "\n";
            return link(n) + "对 所有人 说：" + text + "\n";
        default:
            return text;
    }
}

// ---- chat target

void CinemaChat::OnMemberSelected(uint32_t clientNumber, const QString& rowText,
                                  bool fromTokenList) {
    // Selecting oneself changes nothing; the earlier target stays.
    if (host_.ownClientNumber && clientNumber == host_.ownClientNumber()) return;
    target_ = clientNumber;
    QString text = rowText;
    // A token row such as "abc<<x>>" is cut to "abc" for the label. The target comes from
    // clientNumber, so the cut affects the display alone.
    if (fromTokenList) {
        int cut = text.indexOf(QStringLiteral("<<"));
        if (cut >= 0) text = text.left(cut);
    }
    SetTargetField(text);
}

void CinemaChat::BeforeNavigate2(const QString& url) {
    uint32_t number = 0;
    // Addresses without a user link, such as the pane loading its own page at "#last", end here
    // and leave the target as it was.
    if (!UserLinkNumber(url, number)) return;
    target_ = number;
    SetTargetField(U(host_.findUserName ? host_.findUserName(number) : std::to_string(number)));
    // The target is set first, so the host already sees the new ChatTarget() when it opens the
    // menu.
    if (host_.openMemberMenu) host_.openMemberMenu(number);
}

// ---- sending

void CinemaChat::OnBnClickedButtonSend() {
    // Callbacks left empty count as a passed check. The editor is cleared at the very end of this
    // method, so a refusal on the way does not clear the typed text.
    if (host_.loggedIn && !host_.loggedIn()) {
        ShowMessageBox(this, QStringLiteral("您还没有登录，请先登录后发言！"), QMessageBox::Ok,
                       QMessageBox::Information, QStringLiteral("未登录"));
        return;
    }
    if (host_.connected && !host_.connected()) {
        ShowNotConnectedBox(this);
        return;
    }
    // Both are copied once, so the header, the record and the echoed line agree on target and
    // whisper.
    const uint32_t target = target_;
    const bool whisper = whisper_;
    // Target 0 means everyone and has no member entry, so it is left out of the check.
    if (whisper && target != 0 && host_.isMember && !host_.isMember(target)) {
        ShowOwnOrSplit("<font color=red>" + std::to_string(target) + " 已经退出电影院！</font>\n");
        return;
    }
    const std::optional<std::string> body = BodyToSend(editor_, this);
    if (!body) return;
    // Checks the whole body before WireChatText cuts it, so a word that the cut would have removed
    // still stops the message.
    if (ForbiddenWords::Shared().Contains(*body)) {
        ShowMessageBox(this, QStringLiteral("有不文明或受禁止语言！"), QMessageBox::Ok,
                       QMessageBox::Warning, QStringLiteral("警告"));
        return;
    }
    std::string gbk = WireChatText(*body);
    const uint32_t own = host_.ownClientNumber ? host_.ownClientNumber() : 0;

    ServerMsgHeader h;
    h.code = MSG_ROOM_CHAT;
    h.arg1 = host_.roomId ? host_.roomId() : 0;
    h.sender = own;
    // The target goes out twice: here in the header and again in value2, which BuildQueueLine
    // reads when it words a line.
    h.receiver = target;
    FriendMessage m;
    m.value1 = static_cast<int32_t>(own);
    m.value2 = static_cast<int32_t>(target);
    m.flag = whisper ? 1 : 0;
    m.text = gbk;
    auto payload = m.Packed();
    if (host_.sendServerMsg) host_.sendServerMsg(h, payload);

    // What the others will see of it: the cut text, with a tag cut in half shown as text.
    std::string text = SanitizeChatHtml(Gbk::ToUtf8(gbk));
    auto name = [this](uint32_t c) {
        return EscapeHtml(host_.findUserName ? host_.findUserName(c) : std::to_string(c));
    };
    // The echo words target 0 as spoken to everyone even with whisper on. Otherwise the name is a
    // link like those in received lines.
    std::string line;
    if (target == 0)
        line = "你对所有人说：" + text + "\n";
    else if (whisper)
        line = "你悄悄地对<a href='#USER?" + std::to_string(target) + "'>" + name(target) +
               "</a>说：" + text + "\n";
    else
        line = "你对<a href='#USER?" + std::to_string(target) + "'>" + name(target) + "</a>说：" +
               text + "\n";
    ShowOwnOrSplit(line);
    editor_->ClearDocument();
}

void CinemaChat::OnNextLine() { editor_->PasteHtml(QStringLiteral("<br>")); }

void CinemaChat::OnFacePick(const QString& faceFile) { InsertFace(editor_, faceFile); }

// Replaces whatever was in the editor and then takes the normal send path, so the login,
// connection and word checks and the current target and whisper setting apply.
void CinemaChat::SendQuickReply(int id) {
    int k = id - ChatIds::kQuickReplyFirst;
    // Ids 108 to 112 give 0 to 4; 113 would index past the replies.
    if (k < 0 || k >= 5) return;
    editor_->setPlainText(QString::fromUtf8(kQuickReplies[k]));
    OnBnClickedButtonSend();
}

void CinemaChat::SendFlower(int id) {
    int k = id - ChatIds::kFlowerFirst;
    if (k < 0 || k >= 12) return;
    QString name = QString::fromUtf8(kFlowers[k]);
    // Emptied first because PasteHtml adds to what is there, and an unfinished message would go
    // out with the flower.
    editor_->clear();
    editor_->PasteHtml(QStringLiteral("送上一朵“") + name + QStringLiteral("”<img src=\"") +
                       U(FlowerImageFolder()) + name + QStringLiteral(".jpg\">"));
    OnBnClickedButtonSend();
}

// ---- tool bar

void CinemaChat::ToggleWhisper() {
    whisper_ = !whisper_;
    UpdateToolPictures();
}

void CinemaChat::ToggleSplit() {
    split_ = !split_;
    UpdateToolPictures();
    priBrowser_->parentWidget()->setVisible(split_);
    // The host is preferred since it lays out the whole room, including its own controls around
    // this panel. Without that callback the panel sizes itself from its parent.
    if (host_.relayout)
        host_.relayout();
    else if (QWidget* room = parentWidget())
        LayoutChat(room->width(), room->height());
}

void CinemaChat::ToggleScroll() {
    scroll_ = !scroll_;
    UpdateToolPictures();
}

void CinemaChat::ChooseFont() { ChooseEditorFont(editor_, this); }

// popup() returns at once, unlike exec(). The choice arrives later through the triggered
// connections made in BuildControls.
void CinemaChat::PopupMenuAtCursor(QMenu* menu) { menu->popup(QCursor::pos()); }

void CinemaChat::ShowFacePicker() {
    ShowFacePickerFor(this, editor_, "CCinemaDlg::OnFacePick",
                      [this](const QString& face) { OnFacePick(face); });
}

void CinemaChat::ShowBackgroundPicker() {
    ShowBackgroundPickerFor(this, window(), "CCinemaDlg::OnBackground",
                            [this](int id) { SetBackground(id); });
}

void CinemaChat::SetBackground(int bitmapId) {
    background_ = bitmapId;
    QWidget* room = window();
    // A widget without a parent is its own window; there is then no room to paint, but the number
    // is still stored and the host told.
    if (room && room != this) TileBackground(room, bitmapId);
    if (host_.backgroundChanged) host_.backgroundChanged(bitmapId);
}
