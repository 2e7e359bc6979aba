#pragma once

#include <cstdint>

#include "client/platform/WindowMessage.h"
#include "protocol/WireRecords.h"

// What the server session needs of the friends (receiving thread; see IMainWindowSink). The
// defaults drop the message.
class IFriendSink {
public:
    virtual ~IFriendSink() = default;

    // The open chat window of a friend.
    virtual WindowHandle ChatWindow(int userId) { return {}; }
    // 1087: the chat window of `userId` is open: show it, keep the offer, return true.
    virtual bool KeepFileOffer(int userId, const FriendOffer& offer) { return false; }
    // 1216-1218: when the chat window of `userId` is open and the offer is one of this client's
    // outgoing ones, show the window, fill `notice` and return true.
    virtual bool FileAnswerNotice(uint16_t code, int userId, const FriendOffer& offer,
                                  FriendMessage& notice) {
        return false;
    }
};
