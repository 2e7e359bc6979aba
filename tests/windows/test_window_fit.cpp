// Every window of the client and of Plovern as a person sees it: on an X server of its own
// (Xvfb) under a real window manager (openbox), in the desktop's fonts. Each window is saved as
// <build>/screenshots/<class>.png (one picture per page of a tab or stacked page set), and no
// button, check box, radio button or label may show less than its whole text.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "client/chat/BackgroundDlg.h"
#include "client/chat/FacePickerDlg.h"
#include "client/friends/AddFriendSheet.h"
#include "client/friends/FriendChatDlg.h"
#include "client/friends/FriendHost.h"
#include "client/friends/FriendMovieDlg.h"
#include "client/guide/TodayProgramDlg.h"
#include "client/guide/TodayTVDlg.h"
#include "client/rooms/CinemaAdminDlgs.h"
#include "client/rooms/CinemaDlg.h"
#include "client/rooms/FullCinemaDlg.h"
#include "client/rooms/SoundSettingsDlg.h"
#include "client/session/IServerRequests.h"
#include "client/session/LoginDlg.h"
#include "client/session/ModifyPassDlg.h"
#include "client/session/RegisterDlg.h"
#include "client/session/UserInfoDlg.h"
#include "client/session/WaitingDlg.h"
#include "client/shell/OptionDlg.h"
#include "client/shell/PopAdsDlg.h"
#include "client/shell/TolvaneDlg.h"
#include "client/shell/VersionDlgs.h"
#include "client/transfer/SearchDlg.h"
#include "converter/ConvertDialog.h"
#include "tests/chat/ChatTestKit.h"
#include "tests/rooms/RoomTestKit.h"
#include "uikit/TextFit.h"

namespace {

// ---------------------------------------------------------------- the display

// Xvfb on the first free display it finds, and openbox managing it.
struct Display {
    // Zero means no such process: Spawn returns 0 when the fork fails, and Stop skips a zero and
    // sets one after reaping.
    pid_t server = 0, manager = 0;
    // Empty after a full start. Otherwise main falls back to the offscreen platform and each
    // window test skips or fails with this text.
    std::string problem;  // why there is no managed display
    // Set only when Xvfb is not installed, which skips the tests. Other problems, a missing
    // openbox included, leave it false and fail them.
    bool missingServer = false;

    // The child ends with this process, also when a test crashes.
    static pid_t Spawn(std::vector<std::string> args, int keepFd = -1) {
        // execvp wants a null-terminated array of writable char pointers. They point into args,
        // which is this function's own copy and so outlives the fork.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Read before the fork, so the child has the real parent's id to compare with.
        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The death signal covers only a parent that dies after prctl. If it died between fork
            // and prctl, the child already has another parent and must leave by itself.
            if (getppid() != parent) _exit(1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The program inherits nothing but keepFd. For Xvfb that is the write end of the pipe,
            // whose number stands on its command line.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != keepFd) close(fd);
            execvp(argv[0], argv.data());
            // Reached only if execvp fails. _exit skips the exit handlers and buffered output
            // copied from the test process, and it closes keepFd, so a reader of the pipe sees its
            // end.
            _exit(127);
        }
        return pid > 0 ? pid : 0;
    }
    static bool OnPath(const char* program) {
        // The shell's own lookup decides: exit status 0 means the program was found on PATH.
        std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }

    // Must run before the QApplication is built, because Qt reads DISPLAY and QT_QPA_PLATFORM
    // then. Each early return leaves its reason in problem, and whatever was already started stays
    // up until Stop.
    void Start() {
        if (!OnPath("Xvfb")) {
            missingServer = true;
            problem = "Xvfb is not installed (scripts/setup.sh installs it): windows not checked";
            return;
        }
        int fds[2];
        if (pipe(fds) != 0) return void(problem = "no pipe for Xvfb");
        // With -displayfd the server picks the display itself and writes its number and a newline
        // to that descriptor.
        server = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1600x1200x24",
                        "-nolisten", "tcp", "-noreset"},
                       fds[1]);
        // The parent must drop its write end: otherwise the pipe would stay open after a failed
        // Xvfb, and the loop below would wait out its timeout instead of reading the end of the
        // pipe.
        close(fds[1]);
        std::string number;
        // The 30000 ms limit below applies to each byte, not to the whole number.
        pollfd p{fds[0], POLLIN, 0};
        char c;
        // Xvfb writes the display's number once it accepts clients.
        while (server && poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        // Covers a failed fork (the loop never runs), a server that quit early and one that stayed
        // silent.
        if (number.empty()) return void(problem = "Xvfb did not start");
        // Reading "99" and a newline gives DISPLAY ":99". It is set before openbox is spawned,
        // which inherits it.
        setenv("DISPLAY", (":" + number).c_str(), 1);

        if (!OnPath("openbox")) return void(problem = "openbox is not installed (scripts/setup.sh)");
        // The process id keeps runs going on at the same time from seeing each other's marker
        // file.
        std::string ready = QDir::tempPath().toStdString() + "/tolvane-openbox-" +
                            std::to_string(getpid());
        // A marker left by an earlier process with the same id would make openbox look ready at
        // once.
        unlink(ready.c_str());
        manager = Spawn({"openbox", "--startup", "touch " + ready});
        // openbox runs its start-up command once it manages the screen.
        for (int i = 0; i < 600 && access(ready.c_str(), F_OK) != 0; ++i) usleep(50000);
        // The loop ends either on the marker or after 600 waits of 50 ms, about 30 seconds, so the
        // file is checked again to tell which.
        if (access(ready.c_str(), F_OK) != 0) return void(problem = "openbox did not start");
        unlink(ready.c_str());
        // Set last, so Qt is sent to the X server only when both programs are up.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
    }

    void Stop() {
        for (pid_t* pid : {&manager, &server})
            if (*pid > 0) {
                // openbox goes first, while the server it is a client of still runs. The waitpid
                // after the signal leaves no zombie and returns only when the process is gone.
                kill(*pid, SIGTERM);
                waitpid(*pid, nullptr, 0);
                *pid = 0;
            }
    }
};

Display& TheDisplay() {
    // One instance for the process: main fills it and the tests read its problem. It has no
    // destructor, so main must call Stop.
    static Display d;
    return d;
}

// ---------------------------------------------------------------- the check

std::string Describe(QWidget* control, const TextFit::TextRoom& r) {
    // The room is what Offenders has left after taking off the hidden part, so it can be smaller
    // than the control, or even negative.
    return "control " + control->objectName().toStdString() + " (" +
           control->metaObject()->className() + ") \"" + r.text.toStdString() + "\": text " +
           std::to_string(r.neededWidth) + "x" + std::to_string(r.neededHeight) + ", room " +
           std::to_string(r.width) + "x" + std::to_string(r.height);
}

// Waits until the window manager has framed and mapped the window and it has painted.
void ShowManaged(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    // The assertion ends only this helper. The test is marked failed but still goes on to measure
    // the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, 10000)) << "window never shown";
    // A frameless window's two rectangles stay equal, so waiting would cost the full 5 seconds.
    // The result is dropped because a window that never gets a frame can still be measured.
    if (!(window->windowFlags() & Qt::FramelessWindowHint))
        (void)QTest::qWaitFor([&] { return window->frameGeometry() != window->geometry(); }, 5000);
    QTest::qWait(150);  // the first paint after the frame arrives
}

void SavePicture(QWidget* window, const QString& name) {
    // main gives TOLVANE_BUILD_DIR a value before the tests run, so getenv does not return null
    // here.
    QString folder = QString::fromLocal8Bit(std::getenv("TOLVANE_BUILD_DIR")) + "/screenshots";
    QDir().mkpath(folder);
    QRect frame = window->frameGeometry();
    // Window 0 is the whole screen, so the picture has the frame in it, and also anything lying on
    // top. ShowManaged raises the window first for that reason.
    QPixmap shot = window->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                frame.height());
    EXPECT_TRUE(shot.save(folder + "/" + name + ".png")) << name.toStdString();
}

// How much of the control its parents leave on screen: a control that runs past the edge of its
// parent loses that part of its text room.
QSize ShownSize(QWidget* control, QWidget* window) {
    // All rectangles are in the window's coordinates so they can be intersected. A control 100
    // wide at x 60 in a parent 120 wide keeps 60.
    QRect shown(control->mapTo(window, QPoint(0, 0)), control->size());
    for (QWidget* p = control->parentWidget(); p && p != window; p = p->parentWidget())
        shown &= QRect(p->mapTo(window, QPoint(0, 0)), p->size());
    shown &= window->rect();
    // A control wholly outside its parents gives an empty intersection, reported as 0x0 so that
    // its whole size is subtracted from the room.
    return shown.isEmpty() ? QSize(0, 0) : shown.size();
}

// The text controls showing now (each page of every page set in turn), with what clips.
std::vector<std::string> Offenders(QWidget* window, const QString& name) {
    std::vector<std::string> out;
    // Controls outside the page sets stay visible on every page. This list keeps them from being
    // measured and reported again after each page change.
    std::vector<QWidget*> seen;
    auto measure = [&] {
        for (QWidget* c : window->findChildren<QWidget*>()) {
            // isVisibleTo leaves out controls on pages not in front. They are not marked as seen,
            // so they get their turn when eachPage brings their page up.
            if (c->window() != window || !c->isVisibleTo(window) || std::find(seen.begin(), seen.end(), c) != seen.end())
                continue;
            std::optional<TextFit::TextRoom> r = TextFit::Measure(c);
            if (!r) continue;
            seen.push_back(c);
            QSize shown = ShownSize(c, window);
            // The cut-off part comes off the text room: a control 80 wide with room for 70, of
            // which 50 shows, has 40 left.
            r->width -= c->width() - shown.width();
            r->height -= c->height() - shown.height();
            if (!r->Fits()) out.push_back(Describe(c, *r));
        }
    };
    measure();
    // A menu bar item cut by the edge of the window (items that do not fit go behind the bar's
    // extension button and have no place of their own).
    for (auto* bar : window->findChildren<QMenuBar*>()) {
        if (bar->window() != window || !bar->isVisibleTo(window)) continue;
        int limit = ShownSize(bar, window).width();
        auto* extension = bar->findChild<QWidget*>(QStringLiteral("qt_menubar_ext_button"));
        bool extended = extension && extension->isVisibleTo(window);
        for (QAction* a : bar->actions()) {
            // QRect::right() is the last pixel inside: an item at 0 that is 100 wide has right 99
            // and fits a bar showing 100. The message adds 1 to give the edge.
            QRect g = bar->actionGeometry(a);
            if (a->isVisible() && !g.isEmpty() && g.right() >= limit && !extended)
                out.push_back("menu bar " + bar->objectName().toStdString() + " item \"" +
                              a->text().toStdString() + "\" ends at " +
                              std::to_string(g.right() + 1) + ", bar shows " +
                              std::to_string(limit));
        }
    }
    // Taken before any page is changed, so the picture with the plain name shows the window as it
    // opens.
    SavePicture(window, name);
    // Counted across all page sets of the window, so two sets cannot overwrite each other's
    // pictures.
    int picture = 0;
    // A generic lambda, because QTabWidget and QStackedWidget offer the same page calls without
    // sharing a base class that declares them.
    auto eachPage = [&](auto* set) {
        int current = set->currentIndex();
        for (int i = 0; i < set->count(); ++i) {
            if (i == current) continue;
            // The short wait lets the new page be laid out and painted before it is measured and
            // photographed.
            set->setCurrentIndex(i);
            QTest::qWait(50);
            measure();
            SavePicture(window, name + "_" + QString::number(++picture));
        }
        // Puts the opening page back, so the next set is examined with the window in its first
        // state.
        set->setCurrentIndex(current);
    };
    // Windows it owns (the main window's guide) are checked on their own.
    for (auto* tabs : window->findChildren<QTabWidget*>())
        if (tabs->window() == window) eachPage(tabs);
    // A QTabWidget holds its pages in a QStackedWidget of its own. Turning that one too would
    // repeat the pages and bypass the tab bar.
    for (auto* stack : window->findChildren<QStackedWidget*>())
        if (stack->window() == window && !qobject_cast<QTabWidget*>(stack->parentWidget()))
            eachPage(stack);
    return out;
}

// ---------------------------------------------------------------- the windows

class QuietRequests : public IServerRequests {
public:
    UserInfo own;
    UserInfo OwnProfile() override { return own; }
    void SetOwnProfile(const UserInfo& p) override { own = p; }
    bool LoggedIn() override { return true; }
    std::string LoginError() override { return {}; }
    // Reports no reply at once, so no window waits for a server.
    bool WaitServerReply(int) override { return false; }
    void SendChangePassword(const std::string&, const UserInfo&) override {}
    void SendChangeProfile(const UserInfo&) override {}
    void SendGetUserInfo(int) override {}
    // Any id finds the own profile, so a window asking for some user's data gets a record.
    std::optional<UserInfo> FindProfile(int) override { return own; }
    void RemoveProfile(int) override {}
    void SetAccountWindow(const WindowHandle&) override {}
};

// What the windows stand on: one main window (it owns the client's parts) and quiet hosts.
struct Parts {
    CTolvaneDlg* main = new CTolvaneDlg;  // left to the process: its workers end with it
    FakeHost roomHost{500};
    QuietRequests requests;
    SessionTables friendTables;
    FriendLinks friendLinks;
    OptionData options;
    SoundSettings sound;
    Parts() {
        LogInTables(friendTables, 500);
        OnlineUser bob;
        bob.userId = 10002;
        bob.clientNumber = 2;
        bob.nickname = Gbk::FromUtf8("小明");
        // The same record goes under the user id here and under the client number in the next
        // table. The CFriendChatDlg entry looks up 10002 with operator[], which would add a blank
        // friend if this were missing.
        friendTables.friends[bob.userId] = bob;
        friendTables.onlineUsers[2] = bob;
        // A pointer into this same object, so a Parts must not be copied or moved. TheParts makes
        // one on the heap and keeps it there.
        friendLinks.tables = &friendTables;
        friendLinks.sendServerMsg = [](const ServerMsgHeader&, std::span<const uint8_t>) {
            return 0;
        };
    }
};

Parts& TheParts() {
    TestProfile();
    // Made on the first call, from inside a test, because its main window is a widget and needs
    // the QApplication. It is never deleted, so windows with owned set to false stay valid between
    // tests.
    static Parts* parts = new Parts;
    return *parts;
}

using Make = std::function<QWidget*(Parts&)>;
// The name serves as test name and picture name, so it must be unique and hold only letters,
// digits and underscores.
struct Window {
    const char* name;
    Make make;
    bool owned = true;  // false: the main window keeps it
};

// A room window as its administrator sees it: the administration buttons show.
template <class Dlg>
QWidget* RoomAsAdmin(Parts& p) {
    auto* dlg = new Dlg(p.roomHost);
    // The buttons are found by object name. An id that a dialog lacks is passed over, so one
    // template serves both room windows.
    for (const char* id : {"1038", "1127", "1139"})
        if (auto* b = dlg->template findChild<QPushButton*>(id)) b->setVisible(true);
    return dlg;
}

const std::vector<Window>& Windows() {
    // Holds makers rather than widgets: gtest reads this list while registering the tests, before
    // main has built the QApplication.
    static const std::vector<Window> all = {
        // shell
        {"CTolvaneDlg", [](Parts& p) -> QWidget* { return p.main; }, false},
        {"COptionDlg", [](Parts& p) -> QWidget* { return new COptionDlg(p.options); }},
        {"CAboutDlg", [](Parts&) -> QWidget* { return new CAboutDlg; }},
        {"CLowServerVerDlg", [](Parts&) -> QWidget* { return new CLowServerVerDlg; }},
        {"CLowClientVerDlg", [](Parts&) -> QWidget* { return new CLowClientVerDlg; }},
        {"CPopAdsDlg", [](Parts&) -> QWidget* { return new CPopAdsDlg; }},
        // session
        {"CLoginDlg",
         [](Parts& p) -> QWidget* {
             return new CLoginDlg(p.requests, TestProfile(), "PYRMOTAB");
         }},
        {"CRegisterDlg", [](Parts& p) -> QWidget* { return new CRegisterDlg(p.requests); }},
        {"CModifyPassDlg", [](Parts& p) -> QWidget* { return new CModifyPassDlg(p.requests); }},
        {"CUserInfoDlg", [](Parts& p) -> QWidget* { return new CUserInfoDlg(p.requests, 3); }},
        {"CWaitingDlg",
         [](Parts& p) -> QWidget* {
             return new CWaitingDlg(p.main->Session(), 1003, nullptr, [] { return true; });
         }},
        // rooms
        {"CCinemaDlg", RoomAsAdmin<CCinemaDlg>},
        {"CFullCinemaDlg", RoomAsAdmin<CFullCinemaDlg>},
        {"CSoundSettingsDlg",
         [](Parts& p) -> QWidget* {
             return new CSoundSettingsDlg(p.sound, SoundSettings::kMicrophone);
         }},
        {"CCinemaSetPassDlg", [](Parts&) -> QWidget* { return new CCinemaSetPassDlg; }},
        {"CInputCinemaPassDlg", [](Parts&) -> QWidget* { return new CInputCinemaPassDlg; }},
        {"CApplyCinemaAdminDlg",
         [](Parts&) -> QWidget* {
             return new CApplyCinemaAdminDlg(QString::fromUtf8("一号放映厅"), 2.5f);
         }},
        {"CAgreeCinemaAdminDlg",
         [](Parts&) -> QWidget* {
             return new CAgreeCinemaAdminDlg(QString::fromUtf8("一号放映厅"));
         }},
        {"CInputMovieNameDlg", [](Parts&) -> QWidget* { return new CInputMovieNameDlg; }},
        {"CNewVideoConfirmDlg", [](Parts&) -> QWidget* { return new CNewVideoConfirmDlg; }},
        // friends
        {"CFriendChatDlg",
         [](Parts& p) -> QWidget* {
             return new CFriendChatDlg(p.friendLinks, p.friendTables.friends[10002], nullptr);
         }},
        {"CAddFriendSheet",
         [](Parts& p) -> QWidget* { return new CAddFriendSheet(p.friendLinks, nullptr); }},
        {"CCauseDlg", [](Parts&) -> QWidget* { return new CCauseDlg(nullptr); }},
        {"CFriendMovieDlg",
         [](Parts&) -> QWidget* { return new CFriendMovieDlg(CFriendMovieDlg::Handlers{}, nullptr); }},
        {"CBroadBandDlg", [](Parts&) -> QWidget* { return new CBroadBandDlg(nullptr); }},
        {"CAgreeFriendDlg",
         [](Parts& p) -> QWidget* {
             return new CAgreeFriendDlg(p.friendLinks, 10003, Gbk::FromUtf8("一起看电影吧"),
                                        nullptr);
         }},
        // guide, search, chat pickers: the ones the main window makes
        {"CTodayProgramDlg", [](Parts& p) -> QWidget* { return p.main->Guide(); }, false},
        {"CNewTodayTvDlg", [](Parts&) -> QWidget* { return new CNewTodayTvDlg(nullptr); }},
        {"CSearchDlg",
         [](Parts& p) -> QWidget* {
             // The search window is asked for only after the command that opens it. A null result
             // would stop the test at its check of the maker's result.
             p.main->OnFilmSearch();
             return p.main->SearchWindow();
         },
         false},
        {"CFacePickerDlg", [](Parts&) -> QWidget* { return new CFacePickerDlg; }},
        {"CBackgroundDlg", [](Parts&) -> QWidget* { return new CBackgroundDlg; }},
        // Plovern
        {"ConvertDialog", [](Parts&) -> QWidget* { return new ConvertDialog; }},
        {"AboutDialog", [](Parts&) -> QWidget* { return new AboutDialog; }},
    };
    return all;
}

// gtest finds this by argument type, so it must stay in the namespace of Window. Without it a
// failing parameter would be printed as raw bytes.
void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

class WindowFit : public ::testing::TestWithParam<Window> {};

TEST_P(WindowFit, EveryTextFitsItsControl) {
    Display& d = TheDisplay();
    // A machine without Xvfb skips, while a display that should have come up and did not is a
    // failure on the next line.
    if (d.missingServer) GTEST_SKIP() << d.problem;
    ASSERT_TRUE(d.problem.empty()) << d.problem;
    const Window& w = GetParam();
    QWidget* window = w.make(TheParts());
    ASSERT_NE(window, nullptr) << w.name;
    ShowManaged(window);
    std::vector<std::string> offenders = Offenders(window, w.name);
    std::string list;
    for (const std::string& o : offenders) list += "\n  " + std::string(w.name) + ": " + o;
    // EXPECT rather than ASSERT, so the window is still hidden and deleted after a failure and
    // does not cover the next one's picture.
    EXPECT_TRUE(offenders.empty()) << offenders.size() << " clipped:" << list;
    window->hide();
    // Deleting a window the main window keeps would leave it with a dangling pointer.
    if (w.owned) delete window;
    // Lets Qt handle the events left by the hide before the next test shows its window on the same
    // screen.
    QApplication::processEvents();
}

// The generator ends each test's name with the window's name instead of an index, so a filter such
// as *CLoginDlg picks one window.
INSTANTIATE_TEST_SUITE_P(Windows, WindowFit, ::testing::ValuesIn(Windows()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The display comes up before the application, which then runs on it; listing the tests needs
// neither.
int main(int argc, char** argv) {
    // The last argument 0 keeps a value already in the environment, so a caller can send the
    // pictures elsewhere.
    setenv("TOLVANE_BUILD_DIR", TOLVANE_BUILD_DIR_DEFAULT, 0);
    ::testing::InitGoogleTest(&argc, argv);
    // Needs InitGoogleTest first, which reads the flag from the command line.
    if (!GTEST_FLAG_GET(list_tests)) TheDisplay().Start();
    // A QApplication that cannot reach its display ends the process. Offscreen lets it come up, so
    // the tests can report the problem themselves.
    if (!TheDisplay().problem.empty() || GTEST_FLAG_GET(list_tests))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int rc;
    {
        // The block destroys the application before Stop ends the X server: a Qt program that
        // loses its X connection is ended at once, and the test result would be lost.
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    TheDisplay().Stop();
    return rc;
}
