// The dialog as a person uses it, through the automation interface of the real program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/converter/FilmKit.h"
#include "tests/e2e/Harness.h"

using namespace filmkit;
using e2e::ChildProcess;
using e2e::ControlClient;
using e2e::Ms;
using e2e::WaitFor;

namespace {

const char* const kWindow = "ConvertDialog";

// Starts the program afresh for each test, without a screen, and drives it by JSON requests over a
// socket in the test's own folder.
class PlovernControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("TOLVANE_BUILD_DIR");
        ASSERT_NE(build, nullptr);
        std::string error;
        socket_ = dir_ / "control.sock";
        ASSERT_TRUE(program_.Start(std::string(build) + "/converter/plovern",
                                   {"--headless", "--control", socket_}, dir_ / "plovern.log",
                                   error))
            << error;
        // The socket appears only some time after the start, so connecting is given 20 s; the
        // callback tells whether the program is still running.
        ASSERT_TRUE(control_.Connect(socket_, Ms(20000), [this] { return program_.Running(); }))
            << program_.Log();
    }

    // Returns the answer unchecked, so it can be polled for a window or text that is not there
    // yet. Do, in contrast, fails the test when the answer lacks a true "ok".
    json Get(const std::string& id, const char* window = kWindow) {
        return control_.Request({{"cmd", "get"}, {"window", window}, {"id", id}});
    }
    bool Do(json request) {
        json answer = control_.Request(request);
        EXPECT_TRUE(answer.value("ok", false)) << request.dump() << " -> " << answer.dump();
        return answer.value("ok", false);
    }
    bool Click(const std::string& id, const char* window = kWindow) {
        return Do({{"cmd", "click"}, {"window", window}, {"id", id}});
    }
    bool Set(const std::string& id, const std::string& text) {
        return Do({{"cmd", "set"}, {"window", kWindow}, {"id", id}, {"text", text}});
    }
    // The message box that comes up: its text, after it is answered with OK.
    std::string AnswerBox() {
        json box;
        bool open = WaitFor(
            [&] {
                box = control_.Request({{"cmd", "msgbox"}});
                return box.value("open", false);
            },
            Ms(10000));
        EXPECT_TRUE(open) << "no message box";
        if (!open) return {};
        Do({{"cmd", "answer"}, {"button", "OK"}});
        // Waits until the box is gone, so that a following call cannot pick up the same one. An
        // answer without "open" counts as still open.
        EXPECT_TRUE(WaitFor(
            [&] { return !control_.Request({{"cmd", "msgbox"}}).value("open", true); }, Ms(10000)));
        return box.value("text", "");
    }
    // Both parts are needed: after a failed conversion 1005 stays disabled until 1009 is clicked,
    // so the percentage alone would not show that a new start is possible.
    bool Idle() {
        json start = Get("1005");
        return start.value("enabled", false) && Get("1007").value("text", "") == "0 %";
    }

    // Declared first and so destroyed last: the folder holds the socket and log that the program
    // and client use.
    TempDir dir_;
    std::string socket_;
    ChildProcess program_;
    ControlClient control_;
};

TEST_F(PlovernControlTest, ConvertsWithProgressAndShowsItsMessages) {
    // Long enough that the 1 s timer shows the progress moving.
    std::string film = dir_ / "film.avi";
    ASSERT_TRUE(MakeFilm(film, 120));

    json windows = control_.Request({{"cmd", "windows"}});
    ASSERT_EQ(windows["windows"].size(), 1u) << windows.dump();
    EXPECT_EQ(windows["windows"][0]["class"], kWindow);
    EXPECT_EQ(windows["windows"][0]["title"], "转换影片格式");
    json combo = Get("1008");
    ASSERT_GE(combo["items"].size(), 15u);
    // The same choice that DefaultProfileIndex makes for lists of 15 and of 17 entries. The test
    // never picks another, so the conversion below runs with it.
    EXPECT_EQ(combo["selected"], 14);
    EXPECT_TRUE(Idle());

    // The About box from the window menu.
    ASSERT_TRUE(Do({{"cmd", "command"}, {"window", kWindow}, {"id", 16}}));
    ASSERT_TRUE(WaitFor([&] { return Get("version", "AboutDialog").value("ok", false); },
                        Ms(10000)));
    EXPECT_EQ(Get("version", "AboutDialog")["text"], "Plovern Version 1.0.0.2");
    ASSERT_TRUE(Click("1", "AboutDialog"));

    // Browsing the source proposes the target beside it.
    ASSERT_TRUE(Click("1001"));
    // The file dialog may not be up yet when the click returns, so the path is offered again until
    // it is accepted.
    ASSERT_TRUE(WaitFor([&] { return control_.Request({{"cmd", "filedialog"}, {"path", film}})
                                  .value("ok", false); },
                        Ms(10000)));
    ASSERT_TRUE(WaitFor([&] { return Get("1002").value("text", "") == dir_ / "film.asf"; },
                        Ms(10000)));
    EXPECT_EQ(Get("1000")["text"], film);

    ASSERT_TRUE(Click("1005"));
    bool moved = WaitFor(
        [&] {
            json bar = Get("1004");
            // Bar and text must both have left zero in the same poll; the defaults make an answer
            // without these fields count as not moved.
            return bar.value("value", 0) > 0 && Get("1007").value("text", "0 %") != "0 %";
        },
        Ms(120000), Ms(100));
    EXPECT_TRUE(moved);
    // Holds only while the conversion is still running, which is another reason for the long film.
    EXPECT_FALSE(Get("1005").value("enabled", true));
    // The end: back to 0 % with 开始 enabled, and no message.
    ASSERT_TRUE(WaitFor([&] { return Idle(); }, Ms(300000), Ms(200)));
    EXPECT_EQ(Get("1004")["value"], 0);
    EXPECT_FALSE(control_.Request({{"cmd", "msgbox"}}).value("open", true));
    json probe = Probe(dir_ / "film.asf");
    json video = StreamOf(probe, "video");
    ASSERT_TRUE(video.is_object()) << probe.dump();
    EXPECT_EQ(video["codec_name"], "wmv2");
    // The width of the preselected profile, not the 320 of the source film.
    EXPECT_EQ(video["width"], 640);
    EXPECT_NEAR(Number(probe["format"], "duration"), 120, 1);

    // Not a film: the decoder message, no target, 开始 disabled until 停止.
    std::string notes = dir_ / "notes.avi", target = dir_ / "notes.asf";
    std::ofstream(notes) << "not a film\n";
    ASSERT_TRUE(Set("1000", notes));
    ASSERT_TRUE(Set("1002", target));
    ASSERT_TRUE(Click("1005"));
    EXPECT_EQ(AnswerBox(), "转换失败，缺少解码器！请下载对应的播放解码器。");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(Get("1005").value("enabled", true));
    ASSERT_TRUE(Click("1009"));
    ASSERT_TRUE(WaitFor([&] { return Idle(); }, Ms(10000)));

    // An empty source is asked for.
    ASSERT_TRUE(Set("1000", "  "));
    ASSERT_TRUE(Click("1005"));
    EXPECT_EQ(AnswerBox(), "请设置源文件！");
    ASSERT_TRUE(Do({{"cmd", "quit"}}));
    ASSERT_TRUE(program_.WaitExit(Ms(20000)));
    // The status is dereferenced below, so it must hold a value. A normal exit with code 0 rules
    // out a crash while closing.
    ASSERT_TRUE(program_.WaitStatus().has_value());
    EXPECT_TRUE(WIFEXITED(*program_.WaitStatus()));
    EXPECT_EQ(WEXITSTATUS(*program_.WaitStatus()), 0);
}

}  // namespace
