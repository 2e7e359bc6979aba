#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/platform/WindowMessage.h"

class IFriendSink;
class IGuideSink;
class IRoomSink;
class ITransferSink;
class IUdpSink;

// An advertisement request (1006): the page to show and the window's size.
struct Advertisement {
    std::string address;  // GBK
    int width = 0;
    int height = 0;
};

// What the server session needs of the main window. Like every sink of the session, its calls
// come from the session's receiving thread or its upkeep thread, never with the main lock held,
// except CloseMainWindow and OnCommand (UI thread, from the waiting window); an implementation
// that touches widgets hands the work to the UI thread. The defaults drop the message, which is
// what happens while a window does not exist.
class IMainWindowSink {
public:
    virtual ~IMainWindowSink() = default;

    virtual WindowHandle MainWindow() { return {}; }
    // 1007: the server's version text and the payload text (newest client | address), GBK.
    virtual void ProcessVersions(const std::string& serverVersion, const std::string& text) {}
    // 1173: room user counts for the rooms folder and the tree.
    virtual void GetCinemaUserNumList(std::span<const uint8_t> payload) {}

    // ---- UI thread (waiting window)
    // A main-window command, for instance ID_RELOGIN.
    virtual void OnCommand(int id) {}
    // The user chose to quit while waiting: close the main window (the program ends).
    virtual void CloseMainWindow() {}
};

// The session's sinks, one per subsystem, set at start-up. A missing one drops its messages.
struct SessionHosts {
    IMainWindowSink* main = nullptr;
    IRoomSink* rooms = nullptr;          // client/rooms/RoomSink.h
    ITransferSink* transfers = nullptr;  // client/transfer/TransferSink.h
    IFriendSink* friends = nullptr;      // client/friends/FriendSink.h
    IGuideSink* guide = nullptr;         // client/guide/GuideSink.h
    IUdpSink* udp = nullptr;             // client/udp/UdpSink.h
};
