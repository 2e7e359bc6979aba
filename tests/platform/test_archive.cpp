/*
 * Checks the byte format that ArchiveWriter produces and ArchiveReader takes apart: little-endian
 * integers, one-byte flags, and strings behind a prefix that grows with their length. Expected
 * bytes are spelled out next to the round trips, so a change made alike on both sides still fails.
 * A reader moves forward through its bytes, so reads must follow the order of the writes, and a
 * value placed after a string shows that the string ended where it should. Reading too far throws
 * ArchiveError, while loading and saving files report failure through their return values.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>

#include "client/platform/Archive.h"
#include "common/ErrorLog.h"

namespace {
// Built byte by byte, because a string made from a plain literal would end at its first zero byte.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}
}  // namespace

TEST(Archive, StringPrefixesAtEveryLengthBoundary) {
    // Up to 254 the length is one byte. From 255 a 0xFF comes first and two bytes follow; from
    // 65534 two more 0xFF bytes lead to a four-byte length. 65534 cannot use the short form
    // because FE FF after 0xFF marks a wide string. 70000 is 0x11170, written 70 11 01 00.
    struct Case {
        size_t length;
        std::string prefix;
    } cases[] = {
        {0, Bytes({0x00})},
        {254, Bytes({0xFE})},
        {255, Bytes({0xFF, 0xFF, 0x00})},
        {65533, Bytes({0xFF, 0xFD, 0xFF})},
        {65534, Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00})},
        {70000, Bytes({0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        std::string text(c.length, 'x');
        // A different last character makes a string that is cut or shifted by one compare unequal.
        if (!text.empty()) text.back() = 'y';
        ArchiveWriter w;
        w.WriteString(text);
        w.WriteI32(7);
        ASSERT_EQ(w.Bytes().size(), c.prefix.size() + c.length + 4) << c.length;
        EXPECT_EQ(w.Bytes().substr(0, c.prefix.size()), c.prefix) << c.length;
        ArchiveReader r(w.Bytes());
        EXPECT_EQ(r.ReadString(), text) << c.length;
        EXPECT_EQ(r.ReadI32(), 7) << c.length;
        EXPECT_TRUE(r.AtEnd());
    }
}

TEST(Archive, IntegersAndFlagsAreLittleEndian) {
    ArchiveWriter w;
    w.WriteI32(0x12345678);
    w.WriteI32(-2);
    w.WriteU16(0xABCD);
    w.WriteFlag(true);
    w.WriteFlag(false);
    EXPECT_EQ(w.Bytes(), Bytes({0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xCD, 0xAB, 1, 0}));

    ArchiveReader r(w.Bytes() + Bytes({0x02}));
    EXPECT_EQ(r.ReadI32(), 0x12345678);
    EXPECT_EQ(r.ReadI32(), -2);
    EXPECT_EQ(r.ReadU16(), 0xABCD);
    EXPECT_TRUE(r.ReadFlag());
    EXPECT_FALSE(r.ReadFlag());
    EXPECT_TRUE(r.ReadFlag());  // any byte but 0 is true
}

TEST(Archive, ReadsTheWideFormAsGbk) {
    // "中a" as UTF-16LE behind the wide marker, then a plain string to show the position is right.
    ArchiveReader shortForm(Bytes({0xFF, 0xFE, 0xFF, 0x02, 0x2D, 0x4E, 0x61, 0x00, 0x01, 'z'}));
    // The literal is split because "a" is a hex digit and would be read as part of the escape
    // before it.
    EXPECT_EQ(shortForm.ReadString(),
              "\xD6\xD0"
              "a");
    EXPECT_EQ(shortForm.ReadString(), "z");

    // 300 characters need the 16-bit length after the marker.
    std::string wide = Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0x2C, 0x01});
    for (int i = 0; i < 300; ++i) wide += Bytes({'k', 0});
    ArchiveReader longForm(wide);
    EXPECT_EQ(longForm.ReadString(), std::string(300, 'k'));
    EXPECT_TRUE(longForm.AtEnd());
}

TEST(Archive, ReadingPastTheEndThrowsAndKeepsWhatWasRead) {
    // Lambdas without captures convert to the plain function pointer that Case stores.
    auto readI32 = [](ArchiveReader& r) { r.ReadI32(); };
    auto readString = [](ArchiveReader& r) { r.ReadString(); };
    struct Case {
        const char* what;
        std::string bytes;
        void (*read)(ArchiveReader&);
    } cases[] = {
        {"i32 cut short", Bytes({0x01, 0x02, 0x03}), readI32},
        {"string shorter than its prefix", Bytes({0x05, 'a', 'b'}), readString},
        {"16-bit length cut short", Bytes({0xFF, 0x10}), readString},
        {"2 GB claimed", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), readString},
        {"wide string cut short", Bytes({0xFF, 0xFE, 0xFF, 0x03, 0x61, 0x00}), readString},
        {"wide marker twice", Bytes({0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF}), readString},
    };
    for (const auto& c : cases) {
        ArchiveReader r(c.bytes);
        EXPECT_THROW(c.read(r), ArchiveError) << c.what;
    }
    // Five bytes hold one whole integer and one byte of the next, so the second read throws after
    // the first value has been assigned.
    ArchiveReader r(Bytes({0x07, 0x00, 0x00, 0x00, 0x01}));
    int32_t first = 0;
    EXPECT_THROW(
        {
            first = r.ReadI32();
            r.ReadI32();
        },
        ArchiveError);
    EXPECT_EQ(first, 7);
}

TEST(Archive, GuardLogsTheArchiveError) {
    QTemporaryDir dir;
    ErrorLog::SetFolder(dir.path().toStdString());
    // An empty archive makes the first read throw. Guarded catches it and logs the given name, a
    // colon and the error's text.
    Guarded("CLoginDlg::OnInitDialog", [] { ArchiveReader(std::string()).ReadByte(); });
    std::ifstream in(ErrorLog::Path(), std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(log, "\r\nCLoginDlg::OnInitDialog:attempt to read past the end of the archive");
    // The log folder is static and outlives this test, so it is moved away from the temporary
    // folder before that is deleted.
    ErrorLog::SetFolder("");
}

TEST(Archive, FileRoundTripAndFailures) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/a.dat";
    {
        // The inner scope closes this stream, so the old bytes are on disk before the archive is
        // saved over them.
        std::ofstream old(path, std::ios::binary);
        old << std::string(100, 'o');  // must be truncated, not overwritten in place
    }
    ArchiveWriter w;
    w.WriteString("hello");
    w.WriteI32(42);
    ASSERT_TRUE(w.SaveToFile(path));
    auto r = ArchiveReader::FromFile(path);
    ASSERT_TRUE(r.has_value());
    // One prefix byte, five letters and a four-byte integer; remains of the old content would
    // raise the number.
    EXPECT_EQ(r->Remaining(), 10u);
    EXPECT_EQ(r->ReadString(), "hello");
    EXPECT_EQ(r->ReadI32(), 42);

    EXPECT_FALSE(ArchiveReader::FromFile(dir.path().toStdString() + "/missing.dat").has_value());
    EXPECT_FALSE(w.SaveToFile(dir.path().toStdString() + "/no/such/folder/a.dat"));

    // An empty file is a valid archive with nothing in it, unlike a missing file, which gives no
    // value.
    ASSERT_TRUE(ArchiveWriter().SaveToFile(path));
    auto empty = ArchiveReader::FromFile(path);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->Empty());
}
