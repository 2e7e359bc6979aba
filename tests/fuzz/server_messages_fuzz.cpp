// libFuzzer target: the server's message handlers. The input is the message stream of a session
// that has greeted and logged in as user 1 (client kClient), beside user 2 (kPeer) who sits in
// room kRoom; every message goes through ServerCore::Receive as the TCP reader hands it on, the
// clock moving on and ticking between messages. The session ends with the input.
#include <cstdlib>

#include "server/ServerCore.h"
#include "tests/fuzz/FuzzScenario.h"

namespace {

struct Link : SessionLink {
    std::string address;
    explicit Link(std::string a) : address(std::move(a)) {}
    void Send(const OutMsg& m) override {
        // What the server sends must frame as one message.
        auto h = ServerMsgHeader::Unpack(*m);
        if (!h || h->length + kServerMsgHeaderSize != m->size()) std::abort();
    }
    void Close() override {}
    std::string RemoteAddress() const override { return address; }
};

std::vector<uint8_t> Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0,
                            std::string_view text = {}) {
    auto p = MakeServerMsgHeader(code, a1, a2, text).Packed();
    return {p.begin(), p.end()};
}

struct World {
    AccountStore store;
    std::unique_ptr<ServerCore> core;
    ServerCore::Clock::time_point now = ServerCore::Clock::now();
    Link peerLink{"127.0.0.2"};
    std::vector<int> users;
    uint64_t peer = 0;

    World() {
        std::string error;
        if (!store.Open(":memory:", true, error)) std::abort();
        ServerConfig cfg;
        if (!ParseServerConfig(R"({"rooms":[{"id":7,"name":"r"},{"id":8,"name":"s"}]})", cfg,
                               error))
            std::abort();
        core = std::make_unique<ServerCore>(cfg, store, [](std::string_view) {});
        for (const char* nick : {"fuzz", "peer"}) {
            UserInfo u;
            u.nickname = nick;
            u.password = fuzz::kPassword;
            // The answer to a registration carries the new user id.
            struct Catch : Link {
                int id = 0;
                Catch() : Link("127.0.0.3") {}
                void Send(const OutMsg& m) override { id = ServerMsgHeader::Unpack(*m)->arg1; }
            } c;
            uint64_t s = core->Connect(&c, now);
            core->Receive(s, Header(MSG_GREETING, 1), {}, now);
            core->Receive(s, Header(MSG_REGISTER, 1), u.Packed(), now);
            core->Disconnect(s, now);
            users.push_back(c.id);
        }
        peer = LogIn(&peerLink, fuzz::kPeer, users[1]);
        core->Receive(peer, Header(MSG_ENTER_ROOM, fuzz::kPeer, fuzz::kRoom), {}, now);
        core->Receive(peer, Header(MSG_ROOM_ENTERED, fuzz::kPeer, fuzz::kRoom), {}, now);
    }

    uint64_t LogIn(SessionLink* link, uint32_t cn, int userId) {
        uint64_t s = core->Connect(link, now);
        core->Receive(s, Header(MSG_GREETING, static_cast<int32_t>(cn)), {}, now);
        core->Receive(s, Header(MSG_LOGIN, static_cast<int32_t>(cn), userId, fuzz::kPassword),
                      {}, now);
        return s;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    // The peer's keep-alive, so that the idle limit never closes it.
    world.core->Receive(world.peer,
                        Header(MSG_LOGIN, fuzz::kPeer, world.users[1], fuzz::kPassword), {},
                        world.now);
    Link link{"127.0.0.1"};
    const uint64_t session = world.LogIn(&link, fuzz::kClient, world.users[0]);
    std::span<const uint8_t> rest(data, size);
    while (auto m = fuzz::NextMsg(rest)) {
        // The reader hands on exactly the length the header states.
        if (m->payload.size() != m->header.length) break;
        world.core->Receive(session, m->headerBytes, m->payload, world.now);
        world.now += std::chrono::milliseconds(300);
        world.core->Tick(world.now);
    }
    world.core->Disconnect(session, world.now);
    return 0;
}
