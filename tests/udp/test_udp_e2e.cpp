// The UDP side of real clients beside the real server: registration of the fourteen ports, the
// relay role, and a client whose UDP the server ignores registering with that relay.
#include <gtest/gtest.h>

#include "tests/e2e/Harness.h"

using namespace e2e;

namespace {

bool AllPortsBound(const json& state) {
    if (!state.contains("udp_ports") || state["udp_ports"].size() != 14) return false;
    for (const json& p : state["udp_ports"])
        if (p.get<int>() == 0) return false;
    return true;
}

}  // namespace

TEST(UdpE2E, PortsRegisterAndOneClientRelaysForAnUnreachableOne) {
    Harness h;
    // The server hears nothing from client 3 over UDP; the relay role goes to any client whose
    // fourteen sockets it heard.
    ASSERT_TRUE(h.StartServer(R"({"relay_policy": "auto", "ignore_udp_from": [")" + HostAddress(3) +
                              R"("]})"));
    ClientOptions relayOptions, blockedOptions;
    relayOptions.host = 2;
    blockedOptions.host = 3;
    Client* relay = h.StartClient(relayOptions);
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(EnterAsGuest(relay)) << relay->Logs();

    // Registered: the server confirmed with 1005 (not blocked), every port bound.
    json state = relay->State();
    EXPECT_EQ(state["udp_address"], HostAddress(2));
    EXPECT_TRUE(AllPortsBound(state)) << state;
    EXPECT_EQ(state["udp_blocked"], false);
    EXPECT_EQ(state["udp_ports"][12], 9851);  // the relay's 9849 and 9850 stay free
    EXPECT_EQ(state["udp_ports"][0], 8950);
    ASSERT_TRUE(WaitFor([&] { return relay->State()["relay_role"] == 3; }, Ms(15000)))
        << relay->State() << relay->Logs();

    Client* blocked = h.StartClient(blockedOptions);
    ASSERT_NE(blocked, nullptr);
    ASSERT_TRUE(EnterAsGuest(blocked)) << blocked->Logs();
    json b = blocked->State();
    EXPECT_EQ(b["udp_blocked"], true) << b;
    // The relay was announced (1504 or 1502); the blocked client echoes to it until all its
    // sockets were heard and the relay's confirmation moves it to the confirmed list.
    ASSERT_TRUE(WaitFor(
        [&] {
            json s = blocked->State();
            return s["relay_confirmed"] == json::array({HostAddress(2)}) &&
                   s["relay_candidates"].empty();
        },
        Ms(20000)))
        << blocked->State();
    EXPECT_EQ(relay->State()["relay_registrations"], 1);
    // A blocked client is never granted the role.
    EXPECT_EQ(blocked->State()["relay_role"], 0);
}
