/*
 * Checks the profile folder's data files byte by byte and through round trips: user list, options,
 * sound input, friend profiles and file list. The tests build exact file contents with Bytes,
 * write or read them directly, and compare them with what the Save and Load calls produce. The
 * fixture gives each test its own temporary folder and points the global ErrorLog at it, so a
 * damaged file can also be checked by the line it logs. Numbers are stored low byte first, and
 * texts follow a length byte.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fstream>

#include "client/platform/Profile.h"
#include "common/ErrorLog.h"
#include "client/platform/LocalFiles.h"

namespace {

// Takes ints so that values above 127, such as 0xD6, can be listed without a narrowing error. Zero
// bytes are kept, since nothing here treats the list as a C string.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
}

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists. Binary mode leaves the "\r\n" of the log as it is.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Replaces earlier contents. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before a Load follows.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); }

class LocalFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path().toStdString();
        ErrorLog::SetFolder(folder);
    }
    // The log folder is global state; resetting it here, before the fixture's directory is
    // removed, keeps later tests from logging into a folder that is gone.
    void TearDown() override { ErrorLog::SetFolder(""); }
    std::string Log() { return ReadFile(JoinPath(folder, "log.txt")); }
    std::string File(const char* name) { return JoinPath(folder, name); }

    QTemporaryDir dir;
    std::string folder;
};

// lastAccount "1234", password "ENC", both flags, accounts 1234, 5, 99.
const std::string kUserList = Bytes({4, '1', '2', '3', '4', 3,   'E', 'N', 'C', 1, 1,   3,  0,
                                     0, 0,   4,   '1', '2', '3', '4', 1,   '5', 2, '9', '9'});

}  // namespace

TEST_F(LocalFilesTest, UserListIsWrittenAsTheFixture) {
    struct Case {
        const char* what;
        bool remember;
        std::string expected;
    } cases[] = {
        {"remembered", true, kUserList},
        // Without remembering, no password reaches the file whatever the record holds.
        {"not remembered", false, Bytes({4, '1', '2', '3', '4', 0,   0, 1,   3, 0,   0,
                                         0, 4,   '1', '2', '3', '4', 1, '5', 2, '9', '9'})},
    };
    for (const auto& c : cases) {
        UserListData data;
        data.lastAccount = " 1234 ";  // as typed
        data.password = "ENC";
        data.rememberPassword = c.remember;
        data.autoLogin = true;
        // Five entries come down to three: "5 " and " 5" trim to the same account and the empty
        // one drops out. The set then orders them as text, 1234, 5, 99, which fixes their order in
        // the file.
        data.accounts = {"99", " 5", "5 ", "1234 ", ""};  // blanks make no new accounts
        ASSERT_TRUE(data.Save(folder)) << c.what;
        EXPECT_EQ(ReadFile(File("UserList.dat")), c.expected) << c.what;

        UserListData back;
        ASSERT_TRUE(back.Load(folder)) << c.what;
        EXPECT_EQ(back.lastAccount, "1234");
        // Automatic login survives without remembering; only the password is dropped.
        EXPECT_EQ(back.password, c.remember ? "ENC" : "");
        EXPECT_EQ(back.rememberPassword, c.remember);
        EXPECT_TRUE(back.autoLogin);
        EXPECT_EQ(back.accounts, (std::set<std::string>{"1234", "5", "99"}));
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(LocalFilesTest, MissingOrEmptyUserListChangesNothing) {
    UserListData data;
    data.lastAccount = "7";
    UserListData before = data;
    EXPECT_FALSE(data.Load(folder));
    WriteFile(File("UserList.dat"), "");
    EXPECT_FALSE(data.Load(folder));
    // Both failed loads must leave the record as it was, including the account set beforehand.
    EXPECT_EQ(data, before);

    EXPECT_TRUE(RewriteUserListForRelogin(folder));
    EXPECT_EQ(ReadFile(File("UserList.dat")), "");  // left as it was, not filled in
}

TEST_F(LocalFilesTest, DamagedUserListKeepsWhatWasRead) {
    // Cut inside the second account text.
    std::string damaged = kUserList.substr(0, kUserList.size() - 2);
    // The full list has 25 bytes. The 23 left end with the length byte 2 of account 99 and none of
    // its characters, so 1234 and 5 are the accounts that can still be read.
    WriteFile(File("UserList.dat"), damaged);
    UserListData data;
    // Damage is not a failed load: the result is true and the log tells of the problem.
    ASSERT_TRUE(data.Load(folder));
    EXPECT_EQ(data.lastAccount, "1234");
    EXPECT_EQ(data.password, "ENC");
    EXPECT_TRUE(data.rememberPassword);
    EXPECT_TRUE(data.autoLogin);
    EXPECT_EQ(data.accounts, (std::set<std::string>{"1234", "5"}));
    EXPECT_EQ(Log(), "\r\nCLoginDlg::OnInitDialog:attempt to read past the end of the archive");

    // Log in again must not write half a file back.
    EXPECT_TRUE(RewriteUserListForRelogin(folder));
    EXPECT_EQ(ReadFile(File("UserList.dat")), damaged);
}

TEST_F(LocalFilesTest, LogInAgainTurnsOffAutomaticLogin) {
    struct Case {
        bool remember;
        std::string passwordAfter;
    } cases[] = {{true, "ENC"}, {false, ""}};
    for (const auto& c : cases) {
        // Built by hand: a file that holds a password although remembering is off.
        std::string file = kUserList;
        // Index 9 is the remember flag: five bytes of account and four of password come before it.
        file[9] = c.remember ? 1 : 0;
        WriteFile(File("UserList.dat"), file);
        ASSERT_TRUE(RewriteUserListForRelogin(folder));
        UserListData data;
        ASSERT_TRUE(data.Load(folder));
        EXPECT_FALSE(data.autoLogin);
        EXPECT_EQ(data.rememberPassword, c.remember);
        EXPECT_EQ(data.password, c.passwordAfter);
        EXPECT_EQ(data.lastAccount, "1234");
        EXPECT_EQ(data.accounts.size(), 3u);
    }
}

TEST_F(LocalFilesTest, WritersReportFilesTheyCannotCreate) {
    // The parent folders do not exist either, so the writers have to report the failure in their
    // result.
    const std::string nowhere = folder + "/no/such/folder";
    EXPECT_FALSE(UserListData().Save(nowhere));
    EXPECT_FALSE(OptionData().Save(nowhere));
    EXPECT_FALSE(AudioInputData().Save(nowhere));
    EXPECT_FALSE(SaveFileList(nowhere, {}));
    // The user id must not be 0 here, because a guest's save succeeds without writing a file.
    EXPECT_FALSE(SaveFriendProfiles(nowhere, 5, {}));
}

TEST_F(LocalFilesTest, OptionsDefaultsAndTheDownFolder) {
    const std::string down = folder + "/down/";
    {
        // First run: the defaults, and a down folder to receive into.
        OptionData o;
        // False only says that there was no file; the defaults and the down folder are still set
        // up.
        EXPECT_FALSE(o.Load(folder));
        EXPECT_EQ(o.downloadSpeed, 900);
        EXPECT_EQ(o.udpUploadSpeed, 5);
        EXPECT_EQ(o.tcpUploadSpeed, 10);
        EXPECT_EQ(o.downloadFolder, down);
        EXPECT_TRUE(QDir(QString::fromStdString(down)).exists());
        // Removed so that the next block proves that a load with an empty folder text creates it
        // again.
        QDir(QString::fromStdString(down)).removeRecursively();
    }
    {
        // Stored speeds with an empty folder text.
        WriteFile(File("Option.dat"), Bytes({100, 0, 0, 0, 7, 0, 0, 0, 20, 0, 0, 0, 0}));
        OptionData o;
        EXPECT_TRUE(o.Load(folder));
        EXPECT_EQ(o.downloadSpeed, 100);
        EXPECT_EQ(o.udpUploadSpeed, 7);
        EXPECT_EQ(o.tcpUploadSpeed, 20);
        EXPECT_EQ(o.downloadFolder, down);
        EXPECT_TRUE(QDir(QString::fromStdString(down)).exists());
    }
    {
        // Damaged after two speeds: those two stay, the rest keeps its defaults.
        WriteFile(File("Option.dat"), Bytes({100, 0, 0, 0, 7, 0, 0, 0, 20}));
        OptionData o;
        EXPECT_TRUE(o.Load(folder));
        EXPECT_EQ(o.downloadSpeed, 100);
        EXPECT_EQ(o.udpUploadSpeed, 7);
        EXPECT_EQ(o.tcpUploadSpeed, 10);
        EXPECT_EQ(o.downloadFolder, down);
        // The blocks share one log, so this exact match also shows that the earlier loads logged
        // nothing.
        EXPECT_EQ(Log(),
                  "\r\nCTolvaneApp::CTolvaneApp:attempt to read past the end of the archive");
    }
    {
        // A chosen folder is stored in GBK and read back as it was.
        OptionData o;
        o.downloadSpeed = 1500;
        o.downloadFolder = folder + "/电影/";
        ASSERT_TRUE(o.Save(folder));
        std::string bytes = ReadFile(File("Option.dat"));
        // The record holds UTF-8, six bytes for these two characters, while the file must hold the
        // four GBK bytes between the slashes.
        EXPECT_NE(bytes.find("/\xB5\xE7\xD3\xB0/"), std::string::npos);
        OptionData back;
        EXPECT_TRUE(back.Load(folder));
        EXPECT_EQ(back, o);
        EXPECT_TRUE(QDir(QString::fromStdString(o.downloadFolder)).exists());
    }
}

TEST_F(LocalFilesTest, AudioInputRoundTripAndDamage) {
    AudioInputData a;
    a.film = {1, 2, 3};
    a.microphone = {4, 5, -6};
    ASSERT_TRUE(a.Save(folder));
    // Two settings of three four-byte numbers each.
    EXPECT_EQ(ReadFile(File("audioinput.dat")).size(), 24u);
    AudioInputData back;
    EXPECT_TRUE(back.Load(folder));
    EXPECT_EQ(back, a);

    // Fourteen bytes are the whole film setting, 12 bytes, and half of the microphone's first
    // number. The microphone therefore keeps the 9, 9, 9 it held before the load.
    WriteFile(File("audioinput.dat"), ReadFile(File("audioinput.dat")).substr(0, 14));
    AudioInputData partial;
    partial.microphone = {9, 9, 9};
    EXPECT_TRUE(partial.Load(folder));
    EXPECT_EQ(partial.film, a.film);
    EXPECT_EQ(partial.microphone, (SoundInputSetting{9, 9, 9}));
}

TEST_F(LocalFilesTest, FriendProfiles) {
    UserInfo info;
    info.userId = 77;
    // Already GBK in memory, unlike the download folder, so these bytes go to the file unchanged.
    info.nickname = "\xD6\xD0";  // GBK
    info.password = "secret";
    info.sex = 1;
    info.age = -1;
    info.province = 35;
    info.city = 2;
    info.introduction = "hi";
    std::map<int, UserInfo> table{{77, info}};

    // A guest keeps no profiles file.
    EXPECT_TRUE(SaveFriendProfiles(folder, 0, table));
    EXPECT_FALSE(Exists(folder + "/0"));

    ASSERT_TRUE(SaveFriendProfiles(folder, 1234, table));
    // Count 1, id 77, then the two-byte nickname. A zero byte follows it and "secret" appears
    // nowhere. Sex takes one byte, while age, province and city take four each, so age -1 becomes
    // four 0xFF bytes.
    EXPECT_EQ(ReadFile(folder + "/1234/frd.dat"),
              Bytes({1,    0,    0,    0,  77, 0, 0, 0, 2, 0xD6, 0xD0, 0, 1,   0xFF,
                     0xFF, 0xFF, 0xFF, 35, 0,  0, 0, 2, 0, 0,    0,    2, 'h', 'i'}));

    std::map<int, UserInfo> loaded;
    ASSERT_TRUE(LoadFriendProfiles(folder, 1234, loaded));
    ASSERT_EQ(loaded.size(), 1u);
    const UserInfo& got = loaded.at(77);
    EXPECT_EQ(got.userId, 77);
    EXPECT_EQ(got.nickname, info.nickname);
    EXPECT_EQ(got.password, "");
    EXPECT_EQ(got.sex, 1);
    EXPECT_EQ(got.age, -1);
    EXPECT_EQ(got.province, 35);
    EXPECT_EQ(got.city, 2);
    EXPECT_EQ(got.introduction, "hi");

    std::map<int, UserInfo> none;
    EXPECT_FALSE(LoadFriendProfiles(folder, 999, none));
    // Loading for a guest answers false, although saving for one answers true.
    EXPECT_FALSE(LoadFriendProfiles(folder, 0, none));
    EXPECT_TRUE(none.empty());
}

TEST_F(LocalFilesTest, FileList) {
    // Count 0: no jobs.
    WriteFile(File("FileList.dat"), Bytes({0, 0, 0, 0}));
    std::vector<FileListEntry> entries;
    EXPECT_TRUE(LoadFileList(folder, entries));
    EXPECT_TRUE(entries.empty());

    // The first job uses an id with the top bit set and a size of 3000000000, above the signed
    // 32-bit maximum of 2147483647, so signed handling would show up in the round trip.
    std::vector<FileListEntry> jobs = {
        {0x80000001u, FileListEntry::kDownload, true, "电影一", folder + "/down/a.mpg",
         3000000000u},
        {42, FileListEntry::kShare, false, "b", "/films/b.wmv", 1024},
    };
    ASSERT_TRUE(SaveFileList(folder, jobs));
    std::string bytes = ReadFile(File("FileList.dat"));
    // Count 2, then id 0x80000001 as 1, 0, 0, 0x80, four zero bytes and 1 for the true flag. The
    // name starts at offset 13, its three characters taking six GBK bytes.
    EXPECT_EQ(bytes.substr(0, 13), Bytes({2, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0, 0, 1}));
    EXPECT_EQ(bytes.substr(13, 7), Bytes({6, 0xB5, 0xE7, 0xD3, 0xB0, 0xD2, 0xBB}));
    ASSERT_TRUE(LoadFileList(folder, entries));
    EXPECT_EQ(entries, jobs);

    // Damaged inside the second record: only the complete first one comes back.
    WriteFile(File("FileList.dat"), bytes.substr(0, bytes.size() - 3));
    // Emptied so that whatever is found afterwards comes from this load alone.
    entries.clear();
    EXPECT_TRUE(LoadFileList(folder, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], jobs[0]);
    EXPECT_EQ(Log(), "\r\nCTolvaneDlg::OnInitDialog:attempt to read past the end of the archive");
}
