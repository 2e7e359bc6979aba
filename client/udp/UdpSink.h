#pragma once

#include <cstdint>
#include <span>
#include <string>

// What the server session needs of the UDP side (receiving or upkeep thread, or the waiting
// window; see IMainWindowSink). The defaults drop the message.
class IUdpSink {
public:
    virtual ~IUdpSink() = default;

    // The UDP registration echoes of the fourteen media sockets.
    virtual void LoginAddr() {}
    // 1501 with a non-zero value.
    virtual void StartRelayRole() {}
    // The relay lists live with the UDP side alone: 1502 a relay appeared, 1503 one went away,
    // 1504 the server's list (any length; the UDP side reads its whole 16-byte slots).
    virtual void AddTransmitServer(const std::string& address) {}
    virtual void RemoveTransmitServer(const std::string& address) {}
    virtual void ProcessTransmitServerList(std::span<const uint8_t> payload) {}
    // The session is registered again after a lost connection (upkeep thread).
    virtual void OnReconnected() {}
};
