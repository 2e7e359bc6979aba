/*
 * Runs the converter from its command line, mostly in process through RunScriptCommand with string
 * streams in place of the terminal, and once as the real program. An empty status means that the
 * arguments hold no script command; otherwise it is the exit code, with results in out and
 * progress and errors in err.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "converter/Conversion.h"
#include "converter/Profiles.h"
#include "converter/ScriptCommands.h"
#include "tests/converter/FilmKit.h"

using namespace filmkit;

namespace {

struct Result {
    std::optional<int> status;
    std::string out, err;
};

Result Plovern(std::vector<std::string> args) {
    std::ostringstream out, err;
    Result r;
    r.status = RunScriptCommand(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(ScriptCommandsTest, ListsAndAnswersWithoutTheDialog) {
    EXPECT_FALSE(Plovern({}).status.has_value());
    EXPECT_FALSE(Plovern({"--headless", "--control", "/tmp/x.sock"}).status.has_value());

    Result version = Plovern({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Plovern Version 1.0.0.2\n");

    Result list = Plovern({"--list-profiles"});
    EXPECT_EQ(list.status, 0);
    std::istringstream lines(list.out);
    std::string line;
    size_t n = 0;
    for (; std::getline(lines, line); ++n)
        EXPECT_EQ(line, std::to_string(n) + "\t" + ConvertProfiles()[n].name + "\t" +
                            ConvertProfiles()[n].description);
    // Catches a list that stops early, which the loop alone would let pass.
    EXPECT_EQ(n, ConvertProfiles().size());

    EXPECT_EQ(Plovern({"--help"}).status, 0);
    // A conversion without a target, a profile that is no number, and an unknown option: each has
    // to give status 1 and some text in err.
    for (auto args : std::vector<std::vector<std::string>>{
             {"--convert", "a.avi"}, {"--profile", "x"}, {"--bogus"}}) {
        Result bad = Plovern(args);
        EXPECT_EQ(bad.status, 1) << args[0];
        EXPECT_FALSE(bad.err.empty());
    }
}

TEST(ScriptCommandsTest, ConvertsWithStatusAndProgress) {
    TempDir dir;
    std::string film = dir / "film.mp4";
    ASSERT_TRUE(MakeFilm(film, 3));

    Result ok = Plovern({"--convert", film, dir / "film.wmv", "--profile", "11"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.err.find("progress 100.0 %\n"), std::string::npos) << ok.err;
    EXPECT_EQ(StreamOf(Probe(dir / "film.wmv"), "video").value("codec_name", ""), "wmv2");

    std::string notes = dir / "notes.avi";
    std::ofstream(notes) << "not a film\n";
    // Without --profile the call still gets as far as opening the source, as the decoder message
    // shows.
    Result bad = Plovern({"--convert", notes, dir / "notes.wmv"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "转换失败，缺少解码器！请下载对应的播放解码器。\n");
    EXPECT_FALSE(fs::exists(dir / "notes.wmv"));
}

// A write that fails half-way (the file size limit) ends with the running message, and the
// partly written target is removed.
TEST(ScriptCommandsTest, FailureWhileWritingRemovesThePartialTarget) {
    TempDir dir;
    std::string film = dir / "film.mp4", target = dir / "film.wmv";
    ASSERT_TRUE(MakeFilm(film, 10));
    std::string plovern = std::string(std::getenv("TOLVANE_BUILD_DIR")) + "/converter/plovern";
    int status = -1;
    // The size limit would normally kill the writer with XFSZ. Ignoring that signal, which lasts
    // across exec, turns it into a failed write that the program can report. A separate process
    // keeps the limit away from the test itself, and exec makes the status the program's own.
    std::string err = filmkit::Run("sh -c \"trap '' XFSZ; ulimit -f 100; exec '" + plovern +
                                       "' --convert '" + film + "' '" + target +
                                       "' --profile 14\" 2>&1",
                                   &status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(err.find("Failed to run the graph!"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
