#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/platform/WindowMessage.h"
#include "protocol/ServerMsg.h"

// An advertisement request (1006): the page to show and the window's size.
struct Advertisement {
    std::string address;  // GBK
    int width = 0;
    int height = 0;
};

// The visible room window: the narrow/broadband room window when visible, else the full-screen
// one when visible. An empty window means none is visible.
struct RoomWindowRef {
    WindowHandle window;
    int roomId = 0;  // the room it shows
    int kind = 0;
};

// What the server session needs of the rest of the client: the windows it hands records to and
// the acts of other subsystems. The main window implements it. Every call except CloseMainWindow
// and OnCommand comes from the session's receiving thread or its upkeep thread, never with the
// main lock held; an implementation that touches widgets must hand the work to the UI thread.
// The defaults drop the message, which is what happens while a window does not exist.
class ISessionSink {
public:
    virtual ~ISessionSink() = default;

    // ---- windows
    virtual WindowHandle MainWindow() = 0;
    virtual RoomWindowRef VisibleRoomWindow() { return {}; }
    // The room window of a kind (0/1: the room window, 2: the full-screen one) when visible.
    virtual WindowHandle RoomWindowOfKind(int kind) { return {}; }
    // The open chat window of a friend.
    virtual WindowHandle ChatWindow(int userId) { return {}; }
    // The programme guide's films page (1129) or TV page (1131).
    virtual WindowHandle GuidePage(uint16_t code) { return {}; }

    // ---- acts of other subsystems
    // The UDP registration echoes of the fourteen media sockets.
    virtual void LoginAddr() {}
    // 1007: the server's version text and the payload text (newest client | address), GBK.
    virtual void ProcessVersions(const std::string& serverVersion, const std::string& text) {}
    // 1047 for the visible room: replace its play order, keep the slider value, post
    // WM_TOKEN_LIST to it.
    virtual void ProcessTokenList(const TokenList& list, int32_t sliderValue) {}
    // 1085: a member asks this client for the film record of the shown room.
    virtual void ProcessGetVideoTransFile(uint32_t askingClient) {}
    // 1087: the chat window of `userId` is open: show it, keep the offer, return true.
    virtual bool KeepFileOffer(int userId, const FriendOffer& offer) { return false; }
    // 1216-1218: when the chat window of `userId` is open and the offer is one of this client's
    // outgoing ones, show the window, fill `notice` and return true.
    virtual bool FileAnswerNotice(uint16_t code, int userId, const FriendOffer& offer,
                                  FriendMessage& notice) {
        return false;
    }
    // 1122, 1123, 1127: the transfer machinery.
    virtual void ProcessStartTransFile(std::span<const uint8_t> record) {}
    virtual void ProcessStopTransFile(std::span<const uint8_t> record) {}
    virtual void ProcessTransFinishedPer(uint32_t fileId, uint32_t partner, uint32_t percent) {}
    // 1173: room user counts for the folder and the tree.
    virtual void GetCinemaUserNumList(std::span<const uint8_t> payload) {}
    // 1301: a peer asks for a connection.
    virtual void ProcessTcpConnectUser(uint32_t peerClient, std::span<const uint8_t> request) {}
    // 1501 with a non-zero value.
    virtual void StartRelayRole() {}
    // 1503: a relay went away. True when the owner dropped it from every list it keeps.
    virtual bool RemoveTransmitServer(const std::string& address) { return false; }
    // Restart every running transfer job (after the UDP registration).
    virtual void RestartTransfers() {}
    // The connection was lost: empty the table of transfer progress reports.
    virtual void ClearTransferProgress() {}

    // ---- UI thread (waiting window)
    // A main-window command, for instance ID_RELOGIN.
    virtual void OnCommand(int id) {}
    // The user chose to quit while waiting: close the main window (the program ends).
    virtual void CloseMainWindow() {}
};
