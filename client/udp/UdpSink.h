#pragma once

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
    // 1503: a relay went away. True when the UDP side dropped it from every list it keeps.
    virtual bool RemoveTransmitServer(const std::string& address) { return false; }
};
