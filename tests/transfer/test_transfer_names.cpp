/*
 * Checks, with fixed inputs and no disk access, how a name from outside becomes a local download
 * path. SafeFileName reduces it to a bare name, NumberedFileName adds a counter and
 * ProgressFilePath derives the companion path. FreeDownloadPath asks a caller-supplied predicate
 * which paths are taken.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/transfer/TransferNames.h"

namespace {

TEST(TransferNamesTest, HostileNamesBecomePlainFileNames) {
    struct Case {
        std::string in, out;
    };
    // Both slash styles separate folders, so "dir/" leaves an empty name and gets the fallback. A
    // name ending in the progress extension, in either case tested, gains an underscore.
    const Case cases[] = {
        {"film.avi", "film.avi"},
        {"电影 第一集.rmvb", "电影 第一集.rmvb"},
        {"../../etc/passwd", "passwd"},
        {"..\\..\\Windows\\system.ini", "system.ini"},
        {"C:\\films\\a.avi", "a.avi"},
        {"/etc/shadow", "shadow"},
        {"dir/", "download"},
        {"..", "download"},
        {".", "download"},
        {"", "download"},
        {"...hidden.avi", "hidden.avi"},
        {" . .x", "x"},
        {".bashrc", "bashrc"},
        {"a\nb\tc\x7f.avi", "abc.avi"},
        {"\x1b[31mred.avi", "[31mred.avi"},
        {"trailing.avi  ", "trailing.avi"},
        {"x.TolvaneD", "x.TolvaneD_"},
        {"x.tolvaned", "x.tolvaned_"},
        {"x.TolvaneD_", "x.TolvaneD_"},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in), c.out) << c.in;
}

TEST(TransferNamesTest, LongNamesAreCutAtACharacterBoundary) {
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "长";  // 3 bytes each
    longName += ".avi";
    const std::string cut = SafeFileName(longName);
    EXPECT_LE(cut.size(), kMaxFileNameBytes);
    // The input is 604 bytes. A split character would leave a remainder, and so would a kept
    // ".avi" (3k + 4).
    EXPECT_EQ(cut.size() % 3, 0u);
    EXPECT_EQ(cut.substr(0, 3), "长");
    // Room is left for "(n)" and the progress extension within 255 bytes.
    EXPECT_LE(NumberedFileName(cut, 9999).size() + 9, 255u);
}

TEST(TransferNamesTest, ProgressFileBesideTheDataFile) {
    EXPECT_EQ(ProgressFilePath("/d/film.avi"), "/d/film.TolvaneD");
    EXPECT_EQ(ProgressFilePath("/d/a.b.c"), "/d/a.b.TolvaneD");
    EXPECT_EQ(ProgressFilePath("/d/noext"), "/d/noext.TolvaneD");
    // A dot in a folder name starts no extension.
    EXPECT_EQ(ProgressFilePath("/d.x/noext"), "/d.x/noext.TolvaneD");
}

TEST(TransferNamesTest, FreeNamesAreNumbered) {
    EXPECT_EQ(NumberedFileName("名称.ext", 1), "名称(1).ext");
    EXPECT_EQ(NumberedFileName("名称", 2), "名称(2)");
    std::set<std::string> taken = {"/d/a.avi", "/d/a(1).TolvaneD"};
    auto isTaken = [&](const std::string& p) { return taken.count(p) != 0; };
    // "a(1).avi" itself is free, but its progress path is taken, so the count reaches 2.
    EXPECT_EQ(FreeDownloadPath("/d/", "a.avi", isTaken), "/d/a(2).avi");
    EXPECT_EQ(FreeDownloadPath("/d/", "b.avi", isTaken), "/d/b.avi");
    // A stranger's progress file beside a free data path also moves the name on.
    EXPECT_EQ(FreeDownloadPath("/d/", "a(1).mkv", isTaken), "/d/a(1)(1).mkv");
}

}  // namespace
