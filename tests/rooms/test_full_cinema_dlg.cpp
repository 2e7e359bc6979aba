// The full-screen room against a fake main window: applying with a film, the token's film start,
// withdrawing, the status line and closing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "client/media/MediaPlayer.h"
#include "client/platform/QtGbk.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/FullCinemaDlg.h"
#include "tests/rooms/RoomTestKit.h"

namespace {

// The client number the fake host is built with. The tests place it in token lists, where coming
// first makes this client the holder, and look for it in the messages sent.
constexpr uint32_t kOwn = 500;

RoomRecord FullRoom(int id) {
    RoomRecord r;
    r.roomId = id;
    r.kind = 2;
    r.name = Gbk::FromUtf8("全屏厅");
    return r;
}

// Delivers a token list in the two steps the dialog needs: TakeTokenList hands it over, then
// LoadToken acts on it. The first number in `clients` becomes the holder and the rest queue behind
// it. The vector must not be longer than `list.entries`, because it is copied by index.
void SendTokens(CFullCinemaDlg& dlg, int roomId, std::vector<uint32_t> clients) {
    TokenList list;
    list.roomId = static_cast<int16_t>(roomId);
    for (size_t i = 0; i < clients.size(); ++i) {
        list.entries[i].clientNumber = clients[i];
        WriteTextField(list.entries[i].rest, Gbk::FromUtf8("片"));
    }
    dlg.TakeTokenList(list, 0);
    dlg.LoadToken();
}

// Waits through qWait, so timers and queued events keep running while the condition is polled.
// `done` is asked once more at the end, so a condition met in the last 20 ms still counts.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(20);
    return done();
}

// Fills the next film-name dialog and presses OK; a refusal's box is answered and its text kept,
// then the dialog is cancelled.
void AnswerMovieNameDlg(const QString& path, const QString& name, QString* refusal) {
    // The timer must be set before the click that opens the dialog: that click does not return
    // until the dialog is finished, so the answer has to come from its event loop. The captures
    // are copies because this function has returned by then; `refusal` must outlive the click.
    QTimer::singleShot(0, [=] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<CInputMovieNameDlg*>(w);
            if (!d || !d->isVisible()) continue;
            d->findChild<QLineEdit*>("1007")->setText(path);
            d->findChild<QLineEdit*>("1009")->setText(name);
            // Set up before OK is pressed, since a refusal's box would hold up the click below.
            AnswerNextBox(refusal);
            d->findChild<QPushButton*>("1")->click();
            // A refused dialog stays open and would keep the caller's click from returning. An
            // accepted one is already hidden and is left alone.
            if (d->isVisible()) d->reject();
            return;
        }
    });
}

// Gives each test its own host and a dialog that is already in room 20. `host` is declared before
// `dlg`, so it is destroyed after the dialog that was built on it.
class FullCinemaDlgTest : public ::testing::Test {
protected:
    FakeHost host{kOwn};
    std::unique_ptr<CFullCinemaDlg> dlg;

    void SetUp() override {
        dlg = std::make_unique<CFullCinemaDlg>(host);
        dlg->show();
        dlg->EnterCinema(FullRoom(20));
        // Drops what entering the room sent, so the tests see just the messages they cause
        // themselves.
        host.sent.clear();
    }
    QPushButton* Button(int id) { return dlg->findChild<QPushButton*>(QString::number(id)); }
};

}  // namespace

TEST_F(FullCinemaDlgTest, ApplyingChecksTheFilmAndSendsItsName) {
    QTemporaryDir dir;
    const QString film = dir.filePath("f.mpg");
    {
        QFile f(film);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
    // Each case passes the checks before its own and fails the next one: no path, no such file, a
    // name of spaces, then 17 characters where 16 are allowed.
    struct Case {
        QString path, name;
        const char* refusal;
    } cases[] = {
        {"", "名", "请选择您要播放的电影文件！"},
        {dir.filePath("missing.mpg"), "名", "电影文件不存在！"},
        {film, "   ", "电影名称不能空！"},
        {film, QString(17, 'x'), "电影名称太长！"},
    };
    for (const Case& c : cases) {
        QString refusal;
        AnswerMovieNameDlg(c.path, c.name, &refusal);
        Button(CFullCinemaDlg::kBtnApply)->click();
        EXPECT_EQ(refusal.toStdString(), c.refusal);
        // The sent list is not cleared between cases, so this also covers the cases before this
        // one.
        EXPECT_EQ(host.Last(MSG_APPLY_TOKEN), nullptr) << c.refusal;
    }
    QString none;
    // The spaces around both fields must go: the message carries the bare name and the remembered
    // path equals `film` exactly.
    AnswerMovieNameDlg("  " + film + " ", QString::fromUtf8(" 夜航 "), &none);
    Button(CFullCinemaDlg::kBtnApply)->click();
    EXPECT_TRUE(none.isEmpty());
    const Sent* apply = host.Last(MSG_APPLY_TOKEN);
    ASSERT_NE(apply, nullptr);
    EXPECT_EQ(apply->h.arg1, int32_t(kOwn));
    EXPECT_EQ(apply->h.arg2, 20);
    EXPECT_EQ(apply->h.text, Gbk::FromUtf8("夜航"));
    EXPECT_EQ(dlg->RememberedFilm(), film.toStdString());
}

// The film chosen at application is remembered until the token comes, then used up. That is why
// the remembered path is empty after the first list although the film is playing.
TEST_F(FullCinemaDlgTest, TheTokenStartsTheChosenFilmOnceAndWithdrawingStopsIt) {
    QTemporaryDir dir;
    const std::string film = MakeFilm(dir, 6);
    ASSERT_FALSE(film.empty());
    QString none;
    AnswerMovieNameDlg(QString::fromStdString(film), "film", &none);
    Button(CFullCinemaDlg::kBtnApply)->click();

    SendTokens(*dlg, 20, {kOwn, 600});
    EXPECT_EQ(dlg->TokenHolder(), kOwn);
    EXPECT_EQ(Button(CFullCinemaDlg::kBtnApply)->text().toStdString(), "撤销");
    EXPECT_FALSE(Button(CFullCinemaDlg::kBtnFile)->isEnabled()) << "the film started at once";
    EXPECT_TRUE(dlg->RememberedFilm().empty());
    CRealPlayer* player = dlg->Player();
    EXPECT_EQ(player->Source(), film);
    // Playback must be past 500 before the list is repeated. A restart would put the position back
    // near 0, and the check for more than 400 would catch it.
    ASSERT_TRUE(WaitFor([&] { return player->Position() > 500; }));
    // The same holder again: the film goes on.
    SendTokens(*dlg, 20, {kOwn, 600});
    EXPECT_GT(player->Position(), 400);

    // The button now reads 撤销, so this click withdraws and needs no dialog answer. The holder
    // drops to 0 and the player stops without a new token list.
    Button(CFullCinemaDlg::kBtnApply)->click();
    ASSERT_NE(host.Last(MSG_GIVE_UP_TOKEN), nullptr);
    EXPECT_EQ(dlg->TokenHolder(), 0u);
    EXPECT_EQ(player->GetPlayState(), 0);
}

TEST_F(FullCinemaDlgTest, AnotherHolderIsAskedForItsFilmOnlyAfterNobody) {
    SendTokens(*dlg, 20, {600, kOwn});
    const Sent* ask = host.Last(MSG_ASK_ROOM_FILM);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->h.sender, kOwn);
    EXPECT_EQ(ask->h.receiver, 600u);
    EXPECT_EQ(Button(CFullCinemaDlg::kBtnApply)->text().toStdString(), "申请")
        << "only the holder withdraws here";
    host.sent.clear();
    // The holder goes from 600 straight to 700 with no empty list between, so no second request
    // for a film may go out.
    SendTokens(*dlg, 20, {700, kOwn});
    EXPECT_EQ(host.Last(MSG_ASK_ROOM_FILM), nullptr);
    // Pressing 申请 while queued behind another holder opens the film dialog, not a withdrawal.
    QString none;
    // Empty fields get the dialog refused and cancelled, so the click returns without applying for
    // anything.
    AnswerMovieNameDlg("", "", &none);
    Button(CFullCinemaDlg::kBtnApply)->click();
    EXPECT_EQ(host.Last(MSG_GIVE_UP_TOKEN), nullptr);
}

TEST_F(FullCinemaDlgTest, AnOfferWithoutFilmWaitsAndClosingEndsThreadsAndTimer) {
    EXPECT_EQ(dlg->RunningWorkers(), CFullCinemaDlg::kWorkerCount);
    EXPECT_TRUE(dlg->TimerRunning());
    // A default offer names no film: the play request is left waiting and no transfer is created.
    dlg->OnVideoTransFile(FriendOffer{});
    EXPECT_EQ(dlg->PlayRequest(), kPlayRequestWaiting);
    EXPECT_EQ(dlg->FilmTransfer(), nullptr);

    dlg->close();
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_FALSE(dlg->TimerRunning());
    // The workers may still be finishing when close() returns, so their count is polled, while the
    // timer must have stopped already.
    EXPECT_TRUE(WaitFor([&] { return dlg->RunningWorkers() == 0; }));
    EXPECT_EQ(host.Last(MSG_LEAVE_ROOM)->h.arg2, 20);

    // The same dialog object is used again: entering the room must bring back the workers and the
    // timer that closing ended.
    dlg->show();
    dlg->EnterCinema(FullRoom(20));
    EXPECT_EQ(dlg->RunningWorkers(), CFullCinemaDlg::kWorkerCount);
    EXPECT_TRUE(dlg->TimerRunning());
}

TEST_F(FullCinemaDlgTest, TheRemovedHolderWithdrawsAndItsButtonDoesNothingUntilTheNextList) {
    // No film was chosen at application: the token asks for one, and the user cancels.
    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) d->reject();
    });
    // The file dialog opens while this list is being applied, so the timer that cancels it has to
    // be set first.
    SendTokens(*dlg, 20, {kOwn});
    ASSERT_EQ(dlg->TokenHolder(), kOwn);
    host.sent.clear();
    FriendMessage kicked;
    kicked.code = MSG_KICK_USER;
    kicked.value1 = static_cast<int32_t>(kOwn);
    dlg->ApplyNoticeEffect(kicked);
    QApplication::processEvents();
    const Sent* withdraw = host.Last(MSG_GIVE_UP_TOKEN);
    ASSERT_NE(withdraw, nullptr);
    EXPECT_EQ(withdraw->h.arg1, int32_t(kOwn));
    EXPECT_EQ(withdraw->h.arg2, 20);
    EXPECT_EQ(dlg->TokenHolder(), 0u);
    EXPECT_EQ(dlg->MemberCount(), 0u);
    // The withdrawal leaves the caption at 撤销 although nobody holds the token. A click in this
    // state must send nothing, neither a second withdrawal nor an application.
    EXPECT_EQ(Button(CFullCinemaDlg::kBtnApply)->text().toStdString(), "撤销");
    EXPECT_EQ(dlg->FilmOffer().fileId, 0u);

    host.sent.clear();
    Button(CFullCinemaDlg::kBtnApply)->click();
    EXPECT_TRUE(host.sent.empty());
}
