/*
 * Keeps one chat window per friend, whose text lives in an HTML page on disk: whatever is to be
 * shown goes through `AddLine`, which appends to the page and reloads it. Notices from the session
 * are queued by `OnFriendMsg` and worked off later by `ProcessFriendMsgs`; those that ask for
 * something carry links with a one-time token, which `BeforeNavigate2WebFriend` redeems before it
 * sends the answer and acts on it. File transfers, camera and voice, and the film each sit in an
 * object of their own that calls back into the window. The session tables and the queue have
 * separate locks, held only for short lookups and copies. Closing hides the window; destruction
 * follows a fixed order.
 */
#include "client/friends/FriendChatDlg.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/chat/ChatEditorTools.h"
#include "client/chat/ChatSanitizer.h"
#include "client/chat/ChatText.h"
#include "client/chat/HtmlEdCtrl.h"
#include "client/chat/WebBrowse.h"
#include "client/friends/FriendChatFiles.h"
#include "client/friends/FriendMedia.h"
#include "client/friends/FriendMovieDlg.h"
#include "client/friends/FriendMovieSession.h"
#include "client/platform/Automation.h"
#include "client/platform/MessageBox.h"
#include "client/platform/Profile.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaBroadcast.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "client/session/SessionTables.h"
#include "common/ErrorLog.h"
#include "common/Gbk.h"

namespace {

QString U(const std::string& utf8) { return QString::fromStdString(utf8); }

// Whether a notice's text is a file name (plain) rather than chat HTML.
bool PlainNoticeText(uint16_t code) {
    return code == MSG_FILE_OFFER || code == MSG_FILE_ACCEPTED || code == MSG_FILE_REFUSED;
}

// The lines of the request codes carry links with a token.
bool HasLinks(uint16_t code) {
    return code == MSG_FILE_OFFER || code == MSG_FILM_OFFER || code == MSG_VIDEO_REQUEST ||
           code == MSG_AUDIO_REQUEST;
}

}  // namespace

CFriendChatDlg::CFriendChatDlg(const FriendLinks& links, const OnlineUser& friendRecord,
                               QWidget* owner)
    : QDialog(owner), links_(links), friend_(friendRecord) {
    setObjectName(QStringLiteral("143"));
    setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    UpdateCaption();
    // Notices arrive through this window of their own; the plain message handler is unused, as
    // only the record handler below has work to do.
    messages_ = std::make_unique<MessageWindow>(this, "CFriendChatDlg::WindowProc",
                                                [](unsigned, WParam, LParam) { return 0; });
    messages_->OnRecord(WM_CHAT_NOTICE, [this](const FriendMessage& m) {
        Guarded("CFriendChatDlg::OnFriendMsg", [&] { OnFriendMsg(m); });
    });
    // The order matters. The controls enable the send-file command only if `files_` exists, the
    // media needs the two picture frames the controls create, and the film session is handed
    // `media_`.
    MakeFiles();
    BuildControls();
    BuildMedia();
    BuildMovie();

    // The page: <program folder>/<own user id>/ChatBk_<friend user id>.HTM, emptied.
    const std::string folder = AppConfig::Instance().ProfileFolder() + "/" +
                               std::to_string(links_.tables ? links_.tables->OwnUserId() : 0);
    QDir().mkpath(U(folder));
    page_.Open(folder + "/ChatBk_" + std::to_string(friend_.userId) + ".HTM");
    page_.Append("");
    pane_->Navigate(U("file://" + page_.Path() + "#last"));
    const QSize video = NominalVideoSize(videoMode_);
    // The video column stacks two pictures, so the heights follow twice the picture height.
    // `SetVideoSizeMode` uses the same 130 for the minimum, and the two must stay equal.
    resize(560, 2 * video.height() + 170);
    setMinimumHeight(2 * video.height() + 130);
}

CFriendChatDlg::~CFriendChatDlg() {
    // Closed first, so that no further notice is delivered while the parts it would reach are
    // being taken down.
    messages_->Close();
    movie_.reset();  // its film sound goes out through the voice
    // Stopped explicitly instead of relying on the pointer being released: `media_` is shared and
    // was also handed to the film session.
    if (media_) {
        media_->SetLevelHandler({});  // the meter goes with the window
        media_->Stop();
    }
    files_.reset();  // its progress windows tell the friend while the chat is whole
}

void CFriendChatDlg::MakeFiles() {
    if (!links_.files) return;
    // The hooks call back into this window through `this`, which holds because the window owns
    // `files_` and destroys it in its destructor. Names go out already escaped for HTML, unlike
    // what `DisplayName` returns.
    FriendChatFiles::Hooks hooks;
    hooks.displayName = [this] { return EscapeHtml(DisplayName()); };
    hooks.addLine = [this](const std::string& html) { AddLine(html); };
    hooks.removeLine = [this](const std::string& token) { page_.RemoveLine(token); };
    hooks.sendToFriend = [this](uint16_t code, std::span<const uint8_t> payload) {
        SendToFriend(code, payload);
    };
    // Returns a copy made under the lock, or nothing if the friend has left the table, so the
    // caller never holds a reference into shared data.
    hooks.friendRecord = [this]() -> std::optional<OnlineUser> {
        if (!links_.tables) return std::nullopt;
        std::lock_guard guard(links_.tables->lock);
        auto f = links_.tables->friends.find(friend_.userId);
        if (f == links_.tables->friends.end()) return std::nullopt;
        return f->second;
    };
    hooks.openFolder = links_.openFolder;
    files_ = std::make_unique<FriendChatFiles>(*links_.files, friend_.userId, std::move(hooks), this);
}

// The nickname as the table has it now, in UTF-8, or the user id as text when the friend is
// missing or has no nickname. The result is not escaped, so callers that build HTML pass it
// through `EscapeHtml`. It takes the tables' lock itself; call it without holding that lock.
std::string CFriendChatDlg::DisplayName() const {
    if (links_.tables) {
        std::lock_guard guard(links_.tables->lock);
        auto f = links_.tables->friends.find(friend_.userId);
        if (f != links_.tables->friends.end() && !f->second.nickname.empty())
            return Gbk::ToUtf8(f->second.nickname);
    }
    return std::to_string(friend_.userId);
}

void CFriendChatDlg::UpdateCaption() {
    setWindowTitle(QStringLiteral("好友聊天 - ") + U(DisplayName()));
}

void CFriendChatDlg::BuildControls() {
    auto* bar = new QMenuBar(this);
    bar->setObjectName(QStringLiteral("146"));
    menuBar_ = bar;
    auto command = [this](QMenu* menu, int id, const char* text, std::function<void()> fn,
                          const char* where) {
        QAction* a = menu->addAction(QString::fromUtf8(text));
        Automation::SetCommandId(a, id);
        if (fn)
            connect(a, &QAction::triggered, this, [fn, where] { Guarded(where, fn); });
        else
            a->setEnabled(false);  // its feature is not part of the client yet
        return a;
    };
    auto info = [this] { OpenFriendInfo(); };
    QMenu* file = bar->addMenu(QStringLiteral("文件(&F)"));
    // Stays empty without file support, and `command` turns an empty function into a disabled
    // entry. The microphone entry works the same way and thereby keeps `OnMenuMicrophone` from
    // running without sound settings.
    std::function<void()> sendFile;
    if (files_) sendFile = [this] { files_->OnMenuTransfile(); };
    command(file, kCmdSendFile, "发送文件", sendFile, "CFriendChatDlg::OnMenuTransfile");
    command(file, kCmdClose, "关闭", nullptr, "");  // no action in the chat window
    QMenu* media = bar->addMenu(QStringLiteral("视频(&V)"));
    auto video = [this] { OnMenuVideo(); };
    auto audio = [this] { OnMenuAudio(); };
    auto askVideo = [this] { OnMenuRequestVideo(); };
    auto askAudio = [this] { OnMenuRequestAudio(); };
    // The camera and voice entries exist in two menus. Both copies are collected so that
    // `RefreshMediaCommands` can switch their texts together.
    cameraCommands_.push_back(
        command(media, kCmdCamera, "打开视频", video, "CFriendChatDlg::OnMenuVideo"));
    command(media, kCmdAskVideo, "请求对方视频", askVideo, "CFriendChatDlg::OnMenuRequestVideo");
    voiceCommands_.push_back(
        command(media, kCmdVoice, "打开语音", audio, "CFriendChatDlg::OnMenuAudio"));
    command(media, kCmdAskAudio, "请求对方语音", askAudio, "CFriendChatDlg::OnMenuRequestAudio");
    // `movie_` does not exist yet at this point; the lambda reads it only when the entry is
    // triggered.
    command(media, kCmdFilmWindow, "电影窗口", [this] { movie_->ToggleWindow(); },
            "CFriendChatDlg::OnMenuMovieWnd");
    std::function<void()> microphone;
    if (links_.soundSettings) microphone = [this] { OnMenuMicrophone(); };
    command(media, kCmdMicrophone, "麦克风设置", microphone, "CFriendChatDlg::OnMenuMicrophone");
    QMenu* help = bar->addMenu(QStringLiteral("帮助(&H)"));
    command(help, kCmdFriendInfo, "好友资料", info, "CFriendChatDlg::OnMenuFriendInfo");
    command(help, kCmdAbout, "关于...", nullptr, "");

    pane_ = new CWebBrowse(this);
    pane_->setObjectName(QString::number(kPane));
    pane_->SetBeforeNavigate2([this](const QString& url) {
        Guarded("CFriendChatDlg::BeforeNavigate2WebFriend", [&] { BeforeNavigate2WebFriend(url); });
    });
    editor_ = new CHtmlEdCtrl(this);
    editor_->setObjectName(QString::number(kEditor));
    connect(editor_, &CHtmlEdCtrl::sendRequested, this, [this] {
        Guarded("CFriendChatDlg::OnBnClickedButtonSend", [&] { OnBnClickedButtonSend(); });
    });
    connect(editor_, &CHtmlEdCtrl::nextLineRequested, this,
            [this] { Guarded("CFriendChatDlg::OnNextLine", [&] { OnNextLine(); }); });

    remoteVideo_ = new QLabel(this);
    remoteVideo_->setObjectName(QString::number(kRemoteVideo));
    localVideo_ = new QLabel(this);
    localVideo_->setObjectName(QString::number(kLocalVideo));
    for (QLabel* picture : {remoteVideo_, localVideo_}) {
        picture->setFrameShape(QFrame::Box);
        picture->setStyleSheet(QStringLiteral("background: black"));
    }

    auto button = [this](QWidget* parent, int id, const QString& text) {
        auto* b = new QPushButton(text, parent);
        b->setObjectName(QString::number(id));
        return b;
    };
    send_ = button(this, kSend, QStringLiteral("发送(&S)"));
    close_ = button(this, kClose, QStringLiteral("关闭(&C)"));
    connect(send_, &QPushButton::clicked, this, [this] {
        Guarded("CFriendChatDlg::OnBnClickedButtonSend", [&] { OnBnClickedButtonSend(); });
    });
    connect(close_, &QPushButton::clicked, this, [this] { close(); });

    // The small arrows: the friend's media and the own ones.
    askMenu_ = new QMenu(this);
    command(askMenu_, kCmdAskVideo, "请求对方视频", askVideo, "CFriendChatDlg::OnMenuRequestVideo");
    command(askMenu_, kCmdAskAudio, "请求对方语音", askAudio, "CFriendChatDlg::OnMenuRequestAudio");
    command(askMenu_, kCmdFriendInfo, "好友资料", info, "CFriendChatDlg::OnMenuFriendInfo");
    ownMenu_ = new QMenu(this);
    cameraCommands_.push_back(
        command(ownMenu_, kCmdCamera, "打开视频", video, "CFriendChatDlg::OnMenuVideo"));
    voiceCommands_.push_back(
        command(ownMenu_, kCmdVoice, "打开语音", audio, "CFriendChatDlg::OnMenuAudio"));
    askMenuButton_ = button(this, kAskMenu, QStringLiteral("▾"));
    ownMenuButton_ = button(this, kOwnMenu, QStringLiteral("▴"));
    connect(askMenuButton_, &QPushButton::clicked, this,
            [this] { askMenu_->popup(QCursor::pos()); });
    connect(ownMenuButton_, &QPushButton::clicked, this,
            [this] { ownMenu_->popup(QCursor::pos()); });

    tools_ = new QWidget(this);
    int x = 0;
    // Lays the buttons out from left to right, 70 wide at a step of 72: x is 0, 72, 144, 216. The
    // click handler copies `fn` and `where`, because the lambda's own references end with this
    // method.
    auto tool = [&](int id, const char* text, std::function<void()> fn, const char* where) {
        QPushButton* b = button(tools_, id, QString::fromUtf8(text));
        b->setGeometry(x, 0, 70, 22);
        x += 72;
        connect(b, &QPushButton::clicked, this, [fn, where] { Guarded(where, fn); });
    };
    quickMenu_ = new QMenu(this);
    // A reply's command id is the first id plus its index in `kQuickReplies`; `SendQuickReply`
    // reverses this, so the ids have to stay consecutive.
    for (int k = 0; k < 5; ++k) {
        int id = kQuickReplyFirst + k;
        QAction* a = quickMenu_->addAction(QString::fromUtf8(kQuickReplies[k]));
        Automation::SetCommandId(a, id);
        connect(a, &QAction::triggered, this, [this, id] {
            quickMenu_->close();
            Guarded("CFriendChatDlg::OnQuickReply", [&] { SendQuickReply(id); });
        });
    }
    tool(kFaces, "表情", [this] { ShowFacePicker(); }, "CFriendChatDlg::OnBnClickedButtonFace");
    tool(kQuickReply, "快捷回复", [this] { quickMenu_->popup(QCursor::pos()); },
         "CFriendChatDlg::OnBnClickedButtonQuick");
    tool(kFont, "字体", [this] { ChooseFont(); }, "CFriendChatDlg::OnBnClickedButtonFont");
    tool(kBackground, "背景", [this] { ShowBackgroundPicker(); },
         "CFriendChatDlg::OnBnClickedButtonBackground");
    // The quick replies are commands of the window as well as of the menu.
    for (int k = 0; k < 5; ++k) {
        int id = kQuickReplyFirst + k;
        Automation::AddCommand(this, id, [this, id] { SendQuickReply(id); });
    }
}

void CFriendChatDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    Layout();
}

void CFriendChatDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    // The film window stays against the chat's left edge.
    CFriendMovieDlg* film = movie_ ? movie_->Window() : nullptr;
    // Kept on the screen's left side: with the chat at x 200 and a film window 320 wide, it lands
    // at 0 instead of -120 and overlaps the chat.
    if (film && film->isVisible()) film->move(std::max(0, x() - film->width()), y());
}

void CFriendChatDlg::Layout() {
    // Places everything by hand: the pictures in a column at the right, and the page, tool row,
    // editor and buttons to the left of it. With a window 560 wide and pictures 176 wide, the
    // column starts at 374 and the page is 354 wide, leaving 10 on either side.
    const int W = width(), H = height();
    const int top = menuBar_->sizeHint().height();
    menuBar_->setGeometry(0, 0, W, top);
    const QSize video = NominalVideoSize(videoMode_);
    const int kVideoW = video.width(), kVideoH = video.height();
    const int right = W - kVideoW - 10;
    remoteVideo_->setGeometry(right, top + 10, kVideoW, kVideoH);
    askMenuButton_->setGeometry(W - 26, top + 12 + kVideoH, 16, 16);
    localVideo_->setGeometry(right, H - 10 - kVideoH, kVideoW, kVideoH);
    ownMenuButton_->setGeometry(W - 26, H - 28 - kVideoH, 16, 16);
    // The drawing widgets fill their frames but are not laid out by them, so a new picture size
    // has to be applied to both.
    for (CVideoWnd* picture : {remotePicture_, localPicture_})
        if (picture) picture->setGeometry(0, 0, kVideoW, kVideoH);
    const int left = 10, paneW = right - 20;
    const int editorH = 70, bottom = 34;
    // Counted from the bottom edge, the page ends at H - 134, the tools span H - 130 to H - 108,
    // the editor H - 104 to H - 34, and the buttons start at H - 30. Each gap is 4, so changing
    // one height means changing the offsets above it.
    pane_->setGeometry(left, top + 10, paneW, H - top - 10 - editorH - bottom - 30);
    tools_->setGeometry(left, H - editorH - bottom - 26, paneW, 22);
    editor_->setGeometry(left, H - editorH - bottom, paneW, editorH);
    send_->setGeometry(left + paneW - 80, H - 30, 80, 24);
    close_->setGeometry(left + paneW - 166, H - 30, 80, 24);
}

// ---------------------------------------------------------------- sending

uint32_t CFriendChatDlg::FriendClientNumber() const {
    // The friend table has the friend's present client number (it changes with every login).
    if (links_.tables) {
        std::lock_guard guard(links_.tables->lock);
        auto f = links_.tables->friends.find(friend_.userId);
        if (f != links_.tables->friends.end()) return f->second.clientNumber;
    }
    // The friend is no longer in the table: the number from the record the window was opened with
    // is used. It may be out of date, which is why sending a chat line checks it against the
    // online users.
    return friend_.clientNumber;
}

void CFriendChatDlg::SendToFriend(uint16_t code, std::span<const uint8_t> payload,
                                  const std::string& text) {
    // Without a session nothing goes out and the caller is not told; callers add their own line to
    // the page regardless.
    if (!links_.tables || !links_.sendServerMsg) return;
    links_.sendServerMsg(MakeServerMsgHeader(code, links_.tables->OwnUserId(), friend_.userId, text,
                                             links_.tables->clientNumber, FriendClientNumber()),
                         payload);
}

// Sends the editor's content and echoes it on the page. The checks run from the friend's state to
// the own connection to the text itself, and each failed one returns before the editor is emptied,
// so what was typed is not lost.
void CFriendChatDlg::OnBnClickedButtonSend() {
    if (!links_.tables) return;
    SessionTables& t = *links_.tables;
    const std::string name = EscapeHtml(DisplayName());
    // Fetched before the lock below is taken, since this lookup locks the tables itself.
    const uint32_t friendClient = FriendClientNumber();
    bool online = false;
    {
        std::lock_guard guard(t.lock);
        // Number 0 counts as offline even before the online table is asked.
        online = friendClient != 0 && t.onlineUsers.count(friendClient) > 0;
    }
    if (!online) {
        AddLine("<font color=red>" + name + " 已经下线！</font>\n");
        return;
    }
    if (t.connectionState.load() == kConnDisconnected) {
        ShowNotConnectedBox(this);
        return;
    }
    const std::optional<std::string> body = BodyToSend(editor_, this);
    if (!body) return;
    const std::string gbk = WireChatText(*body);
    // The chat text travels in the packed record, so the header's own text stays empty. Both carry
    // the same two user ids.
    FriendMessage m;
    m.code = MSG_FRIEND_CHAT;
    m.value1 = t.OwnUserId();
    m.value2 = friend_.userId;
    m.text = gbk;
    ServerMsgHeader h = MakeServerMsgHeader(MSG_FRIEND_CHAT, m.value1, m.value2, {},
                                            t.clientNumber, friendClient);
    if (links_.sendServerMsg) links_.sendServerMsg(h, m.Packed());
    // What the friend will see of it: the cut text, a tag cut in half shown as text.
    AddLine("你说：\n  " + SanitizeChatHtml(Gbk::ToUtf8(gbk)) + "\n");
    editor_->ClearDocument();
}

void CFriendChatDlg::OnNextLine() { editor_->PasteHtml(QStringLiteral("<br>")); }

void CFriendChatDlg::SendQuickReply(int id) {
    // Ids outside the five replies are ignored, which keeps the index below within
    // `kQuickReplies`.
    int k = id - kQuickReplyFirst;
    if (k < 0 || k >= 5) return;
    // Replaces whatever was being typed and then takes the ordinary way out, with its checks. If
    // sending is refused, the reply stays in the editor.
    editor_->setPlainText(QString::fromUtf8(kQuickReplies[k]));
    OnBnClickedButtonSend();
}

void CFriendChatDlg::OnFacePick(const QString& faceFile) { InsertFace(editor_, faceFile); }

void CFriendChatDlg::ShowFacePicker() {
    ShowFacePickerFor(this, editor_, "CFriendChatDlg::OnFacePick",
                      [this](const QString& face) { OnFacePick(face); });
}

void CFriendChatDlg::ShowBackgroundPicker() {
    ShowBackgroundPickerFor(this, this, "CFriendChatDlg::OnBackground", [this](int id) {
        background_ = id;
        TileBackground(this, id);
    });
}

void CFriendChatDlg::ChooseFont() { ChooseEditorFont(editor_, this); }

void CFriendChatDlg::OpenFriendInfo() {
    if (links_.openProfile) links_.openProfile(friend_.userId, this);
}

// ---------------------------------------------------------------- receiving

void CFriendChatDlg::AddLine(const std::string& html) {
    // The line is written to the file first and then shown by loading the page anew at its end, so
    // the file and the view agree. The text goes in as HTML: callers must already have escaped or
    // sanitized whatever came from the friend, nicknames included.
    page_.Append(LocalImageRefs(html, AppConfig::Instance().ProfileFolder()));
    pane_->Navigate(U("file://" + page_.Path() + "#last"));
}

void CFriendChatDlg::OnFriendMsg(const FriendMessage& m) {
    {
        // The session's thread and the window meet only at this queue, which has a lock of its own
        // so that adding a notice does not wait for the tables.
        std::lock_guard guard(queueLock_);
        queue_.push_back(m);
    }
    // Shown on a later turn: the session's thread waits only for the copy.
    QTimer::singleShot(0, this, [this] {
        Guarded("CFriendChatDlg::ProcessCinemaMsgThrd", [&] { ProcessFriendMsgs(); });
    });
}

size_t CFriendChatDlg::QueuedCount() const {
    std::lock_guard guard(queueLock_);
    return queue_.size();
}

void CFriendChatDlg::ProcessFriendMsgs() {
    // Showing a window or a line may let events run, and with them another scheduled drain. That
    // one returns at once, and its notices wait for the loop already running, which keeps the
    // lines in order.
    if (draining_) return;
    draining_ = true;
    // Clears the flag on return and on an exception alike. If it stayed set, no later notice would
    // ever be shown.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{draining_};
    for (;;) {
        FriendMessage m;
        {
            // Held only to take one notice out; showing it happens unlocked, so new ones can be
            // queued meanwhile.
            std::lock_guard guard(queueLock_);
            if (queue_.empty()) return;
            m = queue_.front();
            queue_.pop_front();
        }
        // Showing the window runs `showEvent` on the spot, so chat texts held back in the tables
        // are printed before this notice's line.
        if (NoticeShowsWindow(m.code) && !isVisible()) show();
        const std::string text = Gbk::ToUtf8(m.text);
        // The finished line is made by this client from its own job, links and all.
        if (m.code == MSG_FILE_FINISHED) {
            AddLine(text);
            continue;
        }
        // A file name is escaped whole, so "<b>.txt" appears literally; chat text keeps the markup
        // the sanitizer lets through.
        const std::string safe = PlainNoticeText(m.code) ? EscapeHtml(text) : SanitizeChatHtml(text);
        // Made only for lines with links. Each token stays open until its link is used, and the
        // number still open is reported by `DescribeState`.
        const std::string token = HasLinks(m.code) ? tokens_.Make() : std::string();
        std::string line = NoticeLine(m.code, EscapeHtml(DisplayName()), m.value2, safe, token,
                                      movie_->Active());
        if (!line.empty()) AddLine(line);
        // Told after the line is built, so `NoticeLine` has seen whether a film was active before
        // this notice. It runs even when the notice has no line to show.
        movie_->OnNotice(m.code);
    }
}

void CFriendChatDlg::BeforeNavigate2WebFriend(const QString& url) {
    std::optional<AnswerLink> link = ParseAnswerLink(url.toStdString());
    if (!link) return;
    switch (link->action) {
        // The offer is looked up before the token is taken, so a click on an offer no longer held
        // does not use the token up. `files_` also handles the answer itself, which is why the
        // general steps below are skipped.
        case LinkAction::AgreeTransFile:
        case LinkAction::RejectTransFile:
            // Only an offer still held, through the token of its own line.
            if (files_ && files_->HoldsOffer(static_cast<uint32_t>(link->number)) &&
                tokens_.Take(link->key))
                files_->Answer(*link);
            return;
        // Opening the folder of a received file answers nobody, so no token is needed and the link
        // keeps working.
        case LinkAction::BrowseDir:
            if (files_) files_->OnBrowseDir(link->dir);
            return;
        default:
            break;
    }
    // Only a request this window showed, once: a forged or replayed link does nothing.
    if (!tokens_.Take(link->key)) return;
    // The question is removed together with its links before the answered line is added; the
    // removal changes the page file and becomes visible through the reload in `AddLine`. Only then
    // do camera, voice and film react, so their own lines come below the answer.
    SendToFriend(AnswerCode(link->action));
    page_.RemoveLine(link->token);
    AddLine(AnsweredLine(*link, EscapeHtml(DisplayName())));
    ApplyMediaAnswer(link->action);
    movie_->OnAnswerLink(link->action, link->number);
}

// Prints the chat texts that were held in the tables for this friend.
void CFriendChatDlg::ShowPendingTexts() {
    if (!links_.tables) return;
    std::vector<FriendMessage> texts;
    {
        std::lock_guard guard(links_.tables->lock);
        auto p = links_.tables->pendingChats.find(friend_.userId);
        // Swapping leaves an empty list behind, so a text is shown only once, and the slow page
        // writing happens after the lock is released.
        if (p != links_.tables->pendingChats.end()) texts.swap(p->second);
    }
    const std::string name = EscapeHtml(DisplayName());
    for (const FriendMessage& m : texts)
        AddLine(name + "说：\n" + SanitizeChatHtml(Gbk::ToUtf8(m.text)) + "\n");
}

void CFriendChatDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (media_) media_->SetVisible(true);
    // The film window first, against the chat's left edge.
    movie_->SetVisible(true);
    // Placed before it is shown, so it does not first appear somewhere else; the position rule is
    // the one in `moveEvent`.
    CFriendMovieDlg* film = movie_->Window();
    film->move(std::max(0, x() - film->width()), y());
    film->show();
    Guarded("CFriendChatDlg::OnShowWindow", [&] { ShowPendingTexts(); });
}

void CFriendChatDlg::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (media_) media_->SetVisible(false);
    movie_->SetVisible(false);
}

void CFriendChatDlg::closeEvent(QCloseEvent* event) {
    // Hidden, not destroyed: the page and the registration stay for the next message.
    event->ignore();
    // Running transfers are asked about first, because hiding ends them. Cancelling leaves the
    // window, the transfers, the film and the media untouched.
    if (files_ && files_->HasProgressWindows()) {
        if (ShowMessageBox(this, QStringLiteral("文件未传输完，是否确定退出？"),
                           QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Question,
                           QStringLiteral("确认")) != QMessageBox::Ok)
            return;
        files_->CloseAll();
    }
    // The film goes before the media, as its sound is sent through the voice; this is the same
    // order as in the destructor.
    Guarded("CFriendChatDlg::ClearAll", [&] {
        movie_->ClearAll();
        ClearMedia();
    });
    hide();
}

void CFriendChatDlg::DescribeState(nlohmann::json& out) const {
    // Adds up both places where unshown text can wait: with 2 notices in this window's queue and 3
    // chats held in the tables, "pending_lines" is 5.
    size_t pending = QueuedCount();
    if (links_.tables) {
        std::lock_guard guard(links_.tables->lock);
        auto p = links_.tables->pendingChats.find(friend_.userId);
        if (p != links_.tables->pendingChats.end()) pending += p->second.size();
    }
    // This assignment replaces whatever `out` held, so the parts that add their own entries have
    // to come after it.
    out = {{"user_id", friend_.userId},
           {"visible", isVisible()},
           {"pending_lines", pending},
           {"title", windowTitle().toStdString()},
           {"open_requests", tokens_.Live()},
           {"transfers", nlohmann::json::array()}};
    if (files_) files_->Describe(out["transfers"]);
    movie_->Describe(out["film"]);
    if (media_) media_->Describe(out);
}

// ---------------------------------------------------------------- camera and voice

void CFriendChatDlg::BuildMedia() {
    // The pictures draw inside the two camera statics.
    auto picture = [](QLabel* holder) {
        // Starts at the small size; `Layout` sets the geometry again for the current mode.
        auto* w = new CVideoWnd(holder);
        w->setGeometry(QRect(QPoint(0, 0), NominalVideoSize(0)));
        return w;
    };
    remotePicture_ = picture(remoteVideo_);
    localPicture_ = picture(localVideo_);
    FriendMediaLinks m;
    m.sender = links_.mediaSender;
    m.soundOut = links_.soundOut;
    m.camera = links_.camera;
    m.soundSettings = links_.soundSettings;
    // By value: a socket thread may still ask while the window goes.
    m.peers = [tables = links_.tables, record = friend_] {
        FriendPeers p;
        p.friendRecord = record;
        if (!tables) return p;
        std::lock_guard guard(tables->lock);
        p.selfUser = static_cast<int16_t>(tables->OwnUserId());
        p.selfClient = tables->clientNumber;
        // Each step refines the record: first the one the window was opened with, then the friend
        // table's, then the online table's. The online lookup uses the client number found in the
        // step before, so swapping the two would search with the number of an old login.
        auto f = tables->friends.find(record.userId);
        if (f != tables->friends.end()) p.friendRecord = f->second;
        // The learned ports live in the online-user table.
        auto o = tables->onlineUsers.find(p.friendRecord.clientNumber);
        if (o != tables->onlineUsers.end()) p.friendRecord = o->second;
        return p;
    };
    // Shown without waiting for it: the camera is turned on from link and menu handlers.
    m.cameraFailed = [this](const std::string& error) {
        auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(),
                                    QString::fromStdString(error), QMessageBox::Ok, this);
        // Qt would otherwise guess from the content whether the text is markup.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    // Shared, because the film session keeps it as its voice and asks it for the peers.
    media_ = std::make_shared<FriendMedia>(std::move(m), remotePicture_, localPicture_);
    media_->Start();
}

void CFriendChatDlg::RefreshMediaCommands() {
    // Reads the actual state instead of remembering the last click, so the texts stay right when
    // the camera does not come on.
    const bool camera = media_ && media_->CameraOn(), voice = media_ && media_->VoiceOn();
    for (QAction* a : cameraCommands_)
        a->setText(QString::fromUtf8(camera ? "关闭视频" : "打开视频"));
    for (QAction* a : voiceCommands_)
        a->setText(QString::fromUtf8(voice ? "关闭语音" : "打开语音"));
}

void CFriendChatDlg::OnMenuVideo() {
    // `SetCamera` switches and returns the line for the page; the menu texts are renewed after it,
    // when the new state is known.
    AddLine(media_->SetCamera(!media_->CameraOn()));
    RefreshMediaCommands();
}

void CFriendChatDlg::OnMenuAudio() {
    AddLine(media_->SetVoice(!media_->VoiceOn()));
    RefreshMediaCommands();
}

void CFriendChatDlg::OnMenuRequestVideo() {
    // Only asks. The friend's answer comes back as a notice, and nothing on this side is switched.
    SendToFriend(MSG_VIDEO_REQUEST);
    AddLine("\n<font size=2>你对" + EscapeHtml(DisplayName()) + "提出了视频申请。</font>\n");
}

void CFriendChatDlg::OnMenuRequestAudio() {
    SendToFriend(MSG_AUDIO_REQUEST);
    AddLine("\n<font size=2>你对" + EscapeHtml(DisplayName()) + "提出了音频申请。</font>\n");
}

void CFriendChatDlg::OnMenuMicrophone() {
    // Built on first use and then kept, so the two connections below are made just once.
    if (!microphone_) {
        microphone_ = new CSoundSettingsDlg(*links_.soundSettings, SoundSettings::kMicrophone, this);
        // The slider sets the running capture's volume at once; the meter shows the voice's level.
        connect(microphone_, &CSoundSettingsDlg::volumeChanged, this,
                [this](int volume) { media_->SetCaptureVolume(volume); });
        // The handler holds a bare pointer to the dialog, which dies with this window; that is why
        // the destructor removes the handler first.
        media_->SetLevelHandler([dlg = microphone_](int peak) { dlg->OnLevel(peak); });
    }
    microphone_->ShowDialog();
}

// The menu handlers toggle, so they are called only if the state differs from the answer. Agreeing
// to video with the camera already on does nothing; without the test it would be turned off.
void CFriendChatDlg::ApplyMediaAnswer(LinkAction action) {
    const bool camera = media_->CameraOn(), voice = media_->VoiceOn();
    if ((action == LinkAction::AgreeVideo && !camera) ||
        (action == LinkAction::RejectVideo && camera))
        OnMenuVideo();
    if ((action == LinkAction::AgreeAudio && !voice) ||
        (action == LinkAction::RejectAudio && voice))
        OnMenuAudio();
}

// Switches off directly rather than through the menu handlers, so closing the window adds no lines
// to the page.
void CFriendChatDlg::ClearMedia() {
    if (media_->CameraOn()) media_->SetCamera(false);
    if (media_->VoiceOn()) media_->SetVoice(false);
    media_->ClearMediaData();
    RefreshMediaCommands();
}

// ---------------------------------------------------------------- film

std::shared_ptr<FriendMovie> CFriendChatDlg::Movie() const { return movie_->Media(); }

void CFriendChatDlg::BuildMovie() {
    FriendMovieSession::Hooks hooks;
    hooks.displayName = [this] { return EscapeHtml(DisplayName()); };
    hooks.addLine = [this](const std::string& html) { AddLine(html); };
    // Film messages carry their text in the header and leave the payload empty, the opposite of
    // the file hooks.
    hooks.sendToFriend = [this](uint16_t code, const std::string& text) {
        SendToFriend(code, {}, text);
    };
    hooks.sizeChanged = [this](int mode) { SetVideoSizeMode(mode); };
    hooks.soundSettings = links_.soundSettings;
    FriendMovieLinks m;
    m.sender = links_.mediaSender;
    m.soundOut = links_.soundOut;
    m.voice = media_;
    // Captures the shared pointer by value, so the media stays alive as long as this function may
    // be called.
    m.peers = [media = media_] { return media->Peers(); };
    movie_ = std::make_unique<FriendMovieSession>(std::move(hooks), std::move(m), this);
}

void CFriendChatDlg::SetVideoSizeMode(int mode) {
    // Any mode but 1 counts as the small size.
    videoMode_ = mode == 1 ? 1 : 0;
    media_->SetSizeMode(videoMode_);
    const QSize video = NominalVideoSize(videoMode_);
    setMinimumHeight(2 * video.height() + 130);
    // The window only grows: returning to small pictures lowers the minimum but keeps the present
    // height. `Layout` is called directly because the picture size has changed even when the
    // window's has not, and then no resize event would come.
    if (height() < minimumHeight()) resize(width(), minimumHeight());
    Layout();
}
