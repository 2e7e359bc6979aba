#pragma once

// Drives the server core in process, without sockets: the clock is whatever the test passes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/ServerCore.h"

struct FakeLink : SessionLink {
    std::vector<std::vector<uint8_t>> sent;
    bool closed = false;
    void Send(const OutMsg& m) override { sent.push_back(*m); }
    void Close() override { closed = true; }
    std::string RemoteAddress() const override { return "127.0.0.1"; }
    bool Got(uint16_t code) const {
        for (auto& m : sent)
            if (ServerMsgHeader::Unpack(m)->code == code) return true;
        return false;
    }
    // The payload of the latest message of `code`; empty when none came.
    std::vector<uint8_t> Last(uint16_t code) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (ServerMsgHeader::Unpack(*it)->code == code) return {it->begin() + 40, it->end()};
        return {};
    }
};

inline std::vector<uint8_t> Header(uint16_t code, int32_t a1 = 0, int32_t a2 = 0,
                                   std::string_view text = {}, uint32_t sender = 0) {
    auto p = MakeServerMsgHeader(code, a1, a2, text, sender).Packed();
    return {p.begin(), p.end()};
}

struct CoreFixture : ::testing::Test {
    AccountStore store;
    std::unique_ptr<ServerCore> core;
    ServerCore::Clock::time_point t0 = ServerCore::Clock::now();
    std::vector<std::string> logLines;  // what the core logged, in order
    // Members of the configuration object besides room 7, each with a leading comma.
    virtual std::string ExtraConfig() const { return {}; }
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store.Open(":memory:", true, error)) << error;
        ServerConfig cfg;
        std::string text = R"({"rooms":[{"id":7,"name":"r"}])" + ExtraConfig() + "}";
        ASSERT_TRUE(ParseServerConfig(text, cfg, error)) << error;
        core = std::make_unique<ServerCore>(
            cfg, store, [this](std::string_view line) { logLines.emplace_back(line); });
    }
    // Alike lines of dropped messages are counted, not written one by one: a tick past the
    // summary interval writes the count with the last of them.
    void FlushSummaries() { core->Tick(t0 + std::chrono::seconds(11)); }
    // Registers the next user and logs it in on a new session of client `cn`.
    uint64_t LoggedIn(FakeLink& link, uint32_t cn, const char* nickname = "user") {
        uint64_t id = core->Connect(&link, t0);
        core->Receive(id, Header(MSG_GREETING, cn), {}, t0);
        UserInfo u;
        u.nickname = nickname;
        u.password = "pw";
        core->Receive(id, Header(MSG_REGISTER, cn), u.Packed(), t0);
        int userId = ServerMsgHeader::Unpack(link.sent.back())->arg1;
        core->Receive(id, Header(MSG_LOGIN, cn, userId, "pw"), {}, t0);
        EXPECT_TRUE(link.Got(MSG_LOGIN));
        return id;
    }
};
