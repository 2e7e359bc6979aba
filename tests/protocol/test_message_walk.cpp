// One walk of the message table against both sides: every code a client sends is handled (or
// dropped on purpose) by the server, every code the server sends has a row in the client's
// dispatch table, and neither side handles a code that is never sent its way.
#include <gtest/gtest.h>

#include <algorithm>

#include "client/session/SysInfoSocketClient.h"
#include "tests/server/CoreHarness.h"

namespace {

using MessageWalk = CoreFixture;

template <class Codes>
bool In(const Codes& codes, uint16_t c) {
    return std::find(codes.begin(), codes.end(), c) != codes.end();
}

TEST_F(MessageWalk, EveryCodeOneSideSendsIsHandledOrIgnoredOnTheOther) {
    const std::vector<uint16_t> serverHandled = core->HandledCodes();
    const std::span<const uint16_t> serverIgnored = ServerCore::IgnoredCodes();
    std::vector<uint16_t> clientHandled, clientIgnored;
    uint16_t last = 0;
    for (const auto& row : CSysInfoSocketClient::DispatchTable()) {
        EXPECT_LT(last, row.code) << "client rows in ascending order, each code once";
        last = row.code;
        (row.handler ? clientHandled : clientIgnored).push_back(row.code);
        if (row.handler)
            EXPECT_EQ(std::string(row.where).rfind("CSysInfoSocketClient::", 0), 0u) << row.code;
    }

    for (const MsgInfo& m : MsgCatalogue()) {
        SCOPED_TRACE(m.name);
        const bool toServer = m.toServer.kind != PayloadKind::Unused;
        const bool toClient = m.toClient.kind != PayloadKind::Unused;
        EXPECT_TRUE(toServer || toClient) << "a row that nobody sends";
        const bool sh = In(serverHandled, m.code), si = In(serverIgnored, m.code);
        EXPECT_EQ(toServer, sh || si) << "server: sent by clients <=> handled or ignored";
        EXPECT_FALSE(sh && si) << "server: handled and ignored";
        const bool ch = In(clientHandled, m.code), ci = In(clientIgnored, m.code);
        EXPECT_EQ(toClient, ch || ci) << "client: sent by the server <=> handled or ignored";
    }
    for (uint16_t c : serverHandled) EXPECT_NE(FindMsg(c), nullptr) << c;
    for (const auto* codes : {&clientHandled, &clientIgnored})
        for (uint16_t c : *codes) EXPECT_NE(FindMsg(c), nullptr) << c;
}

}  // namespace
