/*
 * Checks the conversions between GBK bytes and UTF-8 or QString: exact pairs in both directions,
 * replacement of what cannot be converted, and one round trip repeated on four threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "client/platform/QtGbk.h"

TEST(Gbk, ConvertsBothWays) {
    struct Case {
        const char* utf8;
        std::string gbk;
    } cases[] = {
        {"", ""},
        {"abc 123", "abc 123"},
        {"中文", "\xD6\xD0\xCE\xC4"},
        {"登录a",
         "\xB5\xC7\xC2\xBC"
         "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Gbk::FromUtf8(c.utf8), c.gbk) << c.utf8;
        EXPECT_EQ(Gbk::ToUtf8(c.gbk), c.utf8) << c.utf8;
    }
    EXPECT_EQ(Gbk::FromQString(QStringLiteral("中文")), "\xD6\xD0\xCE\xC4");
    EXPECT_EQ(Gbk::ToQString("\xD6\xD0\xCE\xC4"), QStringLiteral("中文"));
}

TEST(Gbk, UnconvertibleInputIsReplacedAndTheRestKept) {
    // A character GBK lacks, broken UTF-8, and UTF-8 cut short at the end.
    EXPECT_EQ(Gbk::FromUtf8("a\xF0\x9F\x98\x80"
                            "b"),
              "a?b");
    // Broken bytes are replaced one by one, so FF FE gives two question marks, while the complete
    // four-byte character above gives one and the cut-off E4 B8 below also gives one.
    EXPECT_EQ(Gbk::FromUtf8("a\xFF\xFE"
                            "b中"),
              "a??b\xD6\xD0");
    EXPECT_EQ(Gbk::FromUtf8("a\xE4\xB8"), "a?");
    // Bad GBK bytes and a lead byte cut short.
    EXPECT_EQ(Gbk::ToUtf8("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(Gbk::ToUtf8("\xD6\xD0\x81"), "中\xEF\xBF\xBD");
}

TEST(Gbk, ConcurrentConversionsDoNotInterfere) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The workers only count mismatches, in an atomic; the one check follows the
                // joins.
                if (Gbk::ToUtf8(Gbk::FromUtf8("影院中文abc")) != "影院中文abc") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}
