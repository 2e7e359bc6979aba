// The error log before and after the profile folder is known.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ErrorLog.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each case starts with the folder not known, in a fresh current folder where an entry that
// goes astray would show up.
struct ErrorLogTest : ::testing::Test {
    fs::path root, current, profile, before;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "tolvane-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        current = root / "current";
        profile = root / "profile";
        fs::create_directories(current);
        fs::create_directories(profile);
        before = fs::current_path();
        fs::current_path(current);
        ErrorLog::SetFolder("");
    }
    void TearDown() override {
        ErrorLog::SetFolder("");
        fs::current_path(before);
        fs::remove_all(root);
    }
    std::string Log() const { return ReadFile(profile / "log.txt"); }
};

TEST_F(ErrorLogTest, EntriesBeforeTheFolderIsKnownLandInItsLogInOrder) {
    ErrorLog::Write("CTolvaneApp::InitInstance:early");
    ErrorLog::Write("CTolvaneApp::InitInstance");
    EXPECT_EQ(ErrorLog::Path(), "");
    EXPECT_FALSE(fs::exists(current / "log.txt"));
    EXPECT_FALSE(fs::exists(profile / "log.txt"));

    ErrorLog::SetFolder(profile.string());
    EXPECT_EQ(ErrorLog::Path(), (profile / "log.txt").string());
    ErrorLog::Write("CTolvaneDlg::OnTimer:late");
    EXPECT_EQ(Log(),
              "\r\nCTolvaneApp::InitInstance:early\r\nCTolvaneApp::InitInstance"
              "\r\nCTolvaneDlg::OnTimer:late");

    // Known again later (a trailing slash is fine): the log is appended to, never truncated, and
    // what was held is written once only.
    ErrorLog::SetFolder("");
    ErrorLog::Write("A::B:again");
    ErrorLog::SetFolder(profile.string() + "/");
    ErrorLog::SetFolder(profile.string());
    EXPECT_EQ(Log(),
              "\r\nCTolvaneApp::InitInstance:early\r\nCTolvaneApp::InitInstance"
              "\r\nCTolvaneDlg::OnTimer:late\r\nA::B:again");
    EXPECT_FALSE(fs::exists(current / "log.txt"));
}

TEST_F(ErrorLogTest, HeldEntriesAreBoundedAndTheLossIsNoted) {
    struct Case {
        const char* what;
        size_t entries;
        size_t entrySize;
        size_t kept;
    } cases[] = {
        {"by count", ErrorLog::kHeldEntries + 5, 10, ErrorLog::kHeldEntries},
        {"by size", 5, ErrorLog::kHeldBytes / 2, 1},
    };
    for (const Case& c : cases) {
        fs::remove(profile / "log.txt");
        ErrorLog::SetFolder("");
        std::string expected;
        for (size_t i = 0; i < c.entries; ++i) {
            std::string text = "E::N:" + std::to_string(i);
            text.resize(c.entrySize, 'x');
            ErrorLog::Write(text);
            if (i < c.kept) expected += "\r\n" + text;
        }
        expected += "\r\nErrorLog::SetFolder:" + std::to_string(c.entries - c.kept) +
                    " earlier entries dropped";
        ErrorLog::SetFolder(profile.string());
        EXPECT_EQ(Log(), expected) << c.what;
        // Once known, nothing is held or dropped any more.
        ErrorLog::Write("F::G");
        EXPECT_EQ(Log(), expected + "\r\nF::G") << c.what;
    }
    EXPECT_FALSE(fs::exists(current / "log.txt"));
}

}  // namespace
