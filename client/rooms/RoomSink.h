#pragma once

#include <cstdint>

#include "client/platform/WindowMessage.h"
#include "protocol/ServerMsg.h"

// The visible room window: the narrow/broadband room window when visible, else the full-screen
// one when visible. An empty window means none is visible.
struct RoomWindowRef {
    WindowHandle window;
    int roomId = 0;  // the room it shows
    int kind = 0;
};

// What the server session needs of the rooms (receiving thread; see IMainWindowSink). The
// defaults drop the message.
class IRoomSink {
public:
    virtual ~IRoomSink() = default;

    virtual RoomWindowRef VisibleRoomWindow() { return {}; }
    // The room window of a kind (0/1: the room window, 2: the full-screen one) when visible.
    virtual WindowHandle RoomWindowOfKind(int kind) { return {}; }
    // 1047 for the visible room: replace its play order, keep the slider value; the session
    // then posts WM_TOKEN_LIST to it.
    virtual void ProcessTokenList(const TokenList& list, int32_t sliderValue) {}
    // 1085: a member asks this client for the film record of the shown room.
    virtual void ProcessGetVideoTransFile(uint32_t askingClient) {}
    // The session is registered again after a lost connection (upkeep thread): a server that
    // restarted no longer has this client in the room its window shows.
    virtual void EnterRoomAgain() {}
};
