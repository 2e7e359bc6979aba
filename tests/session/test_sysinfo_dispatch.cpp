#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/ErrorLog.h"
#include "tests/session/SessionTestKit.h"

namespace {

// A sink whose token-list act fails, as a broken window would.
class ThrowingSink : public TestSink {
public:
    std::atomic<int> calls{0};
    void ProcessTokenList(const TokenList&, int32_t) override {
        ++calls;
        throw std::runtime_error("boom");
    }
};

struct DispatchFixture : ::testing::Test {
    QTemporaryDir dir;
    SessionTables tables;
    ThrowingSink sink;
    CSysInfoSocketClient session{tables, sink.Hosts()};

    DispatchFixture() {
        sink.session = &session;
        sink.roomVisible = true;
        sink.roomId = 3;
        ErrorLog::SetFolder(dir.path().toStdString());
    }
    ~DispatchFixture() override {
        sink.CloseAll();
        ErrorLog::SetFolder("");
    }
    static std::string Log() {
        std::ifstream in(ErrorLog::Path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The length rule and the catch guard hold the same way for every row: a short record is
// dropped before its handler, a failing handler is logged under its row's name and the next
// message is handled as usual.
TEST_F(DispatchFixture, ShortPayloadsAreDroppedAndAFailingHandlerIsLoggedByName) {
    TokenList list;
    list.roomId = 3;
    auto bytes = list.Packed();
    session.Dispatch(MakeServerMsgHeader(MSG_TOKEN_LIST),
                     std::span<const uint8_t>(bytes).first(bytes.size() - 1));
    EXPECT_EQ(sink.calls.load(), 0);

    session.Dispatch(MakeServerMsgHeader(MSG_TOKEN_LIST), bytes);
    EXPECT_EQ(sink.calls.load(), 1);
    EXPECT_NE(Log().find("\r\nCSysInfoSocketClient::ProcessTokenList:boom"), std::string::npos)
        << Log();

    OnlineUser u;
    u.clientNumber = 77;
    auto user = u.Packed();
    session.Dispatch(MakeServerMsgHeader(MSG_USER_DETAILS),
                     std::span<const uint8_t>(user).first(user.size() - 1));
    session.Dispatch(MakeServerMsgHeader(MSG_USER_DETAILS, 0, 0, "", 0), user);
    std::lock_guard g(tables.lock);
    EXPECT_EQ(tables.onlineUsers.size(), 1u);
    EXPECT_EQ(tables.onlineUsers.count(77), 1u);
}

// A host taken out of the session (as the main window does before it destroys one) gets no
// more calls; with no hosts at all every code is still read and dropped.
TEST(SessionHostsTest, MissingHostsDropTheirMessages) {
    SessionTables tables;
    TestSink sink;
    sink.roomVisible = true;
    CSysInfoSocketClient session{tables, sink.Hosts()};
    FriendMessage chat;
    chat.text = "hello";
    session.Dispatch(MakeServerMsgHeader(MSG_ROOM_CHAT), chat.Packed());
    SessionHosts hosts = session.Hosts();
    hosts.rooms = nullptr;
    session.SetHosts(hosts);
    session.Dispatch(MakeServerMsgHeader(MSG_ROOM_CHAT), chat.Packed());
    EXPECT_EQ(sink.room.Count(WM_ROOM_NOTICE), 1);

    session.SetHosts({});
    for (const auto& row : CSysInfoSocketClient::DispatchTable()) {
        std::vector<uint8_t> payload(ExpectedPayload(row.code, MsgDir::ToClient).size);
        session.Dispatch(MakeServerMsgHeader(row.code, 1, 1, "10.0.0.9"), payload);
    }
    EXPECT_EQ(sink.main.Messages().size(), 0u);
    sink.CloseAll();
}

}  // namespace
