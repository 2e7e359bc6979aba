// Accounts: registration, login, keep-alive, versions, password and profile against the real server
// binary. Every test owns one loopback address (the number passed to TestAddress); keep them
// distinct across tests/server, tests run in parallel.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/server/ServerHarness.h"

namespace {

TEST(ServerAccounts, RegisterLoginKeepAliveAndRefusals) {
    std::string db = "/tmp/tolvane-server-accounts-" + std::to_string(getpid()) + ".db";
    {
        TestServer server(TestAddress(1), kTestConfig, db);
        TestClient c(server, 111111);

        // Refused registrations: empty nickname, empty password.
        for (auto [nick, pw] : {std::pair{"", "pw"}, std::pair{"nick", ""}}) {
            UserInfo u;
            u.nickname = nick;
            u.password = pw;
            c.Send(TestClient::Header(MSG_REGISTER, 111111), u.Packed());
            EXPECT_TRUE(c.Wait(MSG_REGISTER_REFUSED)) << nick << "/" << pw;
        }

        UserInfo u;
        u.nickname = G("张三");
        u.password = "s3cret-pass";
        u.sex = 1;
        u.age = 25;
        u.province = 3;
        u.city = 2;
        u.introduction = G("你好");
        c.Send(TestClient::Header(MSG_REGISTER, 111111), u.Packed());
        auto reg = c.Wait(MSG_REGISTER);
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->h.arg1, 10000);

        // Wrong password, unknown user: 1004 with a reason the client shows.
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "wrong"));
        auto bad = c.Wait(MSG_LOGIN_REFUSED);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->h.text, G("密码错误！"));
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 12345, "s3cret-pass"));
        ASSERT_TRUE(c.Wait(MSG_LOGIN_REFUSED));

        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "s3cret-pass"));
        auto ok = c.Wait(MSG_LOGIN);
        ASSERT_TRUE(ok);
        auto info = UserInfo::Unpack(ok->payload);
        EXPECT_EQ(info->userId, 10000);
        EXPECT_EQ(info->nickname, G("张三"));
        EXPECT_EQ(info->password, "");
        EXPECT_EQ(info->sex, 1);
        EXPECT_EQ(info->adminRoom, -1);  // from the configuration's admins
        auto ad = c.Wait(MSG_ADVERTISEMENT);
        ASSERT_TRUE(ad);
        EXPECT_EQ(ad->h.arg1, 400);
        EXPECT_EQ(ad->h.arg2, 300);
        EXPECT_EQ(PayloadText(*ad), "http://ads.example.test/");

        // The keep-alive is the same login again: answered, no second advertisement.
        c.Send(TestClient::Header(MSG_LOGIN, 111111, 10000, "s3cret-pass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN));
        EXPECT_TRUE(c.Quiet(MSG_ADVERTISEMENT));

        c.Send(TestClient::Header(MSG_VERSIONS, 0, 0, {}, 111111));
        auto v = c.Wait(MSG_VERSIONS);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->h.text, "4.0.0.5");
        EXPECT_EQ(PayloadText(*v), "4.5.0.2|http://example.test/get");

        // Password change: the current password is checked first.
        UserInfo change;
        change.userId = 10000;
        change.password = "not-it";
        c.Send(TestClient::Header(MSG_CHANGE_PASSWORD, 0, 0, "newpass"), change.Packed());
        EXPECT_TRUE(c.Quiet(MSG_CHANGE_PASSWORD));
        change.password = "s3cret-pass";
        c.Send(TestClient::Header(MSG_CHANGE_PASSWORD, 0, 0, "newpass"), change.Packed());
        EXPECT_TRUE(c.Wait(MSG_CHANGE_PASSWORD));

        // Profile change and query.
        UserInfo p = u;
        p.userId = 10000;
        p.password = "newpass";
        p.nickname = G("李四");
        c.Send(TestClient::Header(MSG_CHANGE_PROFILE), p.Packed());
        EXPECT_TRUE(c.Wait(MSG_CHANGE_PROFILE));
        c.Send(TestClient::Header(MSG_USER_PROFILE, 10000));
        auto prof = c.Wait(MSG_USER_PROFILE);
        ASSERT_TRUE(prof);
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->nickname, G("李四"));
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->introduction, G("你好"));
        EXPECT_EQ(UserInfo::Unpack(prof->payload)->password, "");
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(server.Log().find("s3cret-pass"), std::string::npos);
    }
    // The account survives a restart, with the new password; the file holds no password.
    {
        TestServer server(TestAddress(1), kTestConfig, db);
        TestClient c(server, 111112);
        c.Send(TestClient::Header(MSG_LOGIN, 111112, 10000, "s3cret-pass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN_REFUSED));
        c.Send(TestClient::Header(MSG_LOGIN, 111112, 10000, "newpass"));
        EXPECT_TRUE(c.Wait(MSG_LOGIN));
    }
    std::ifstream in(db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("newpass"), std::string::npos);
    EXPECT_EQ(bytes.find("s3cret-pass"), std::string::npos);
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());
}

}  // namespace
