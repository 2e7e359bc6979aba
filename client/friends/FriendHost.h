#pragma once

#include "client/friends/FriendSink.h"

// The session's side of the friends. No chat window exists yet, so every message is dropped
// (the sink's defaults); the chat windows and file offers will live here.
class FriendHost : public IFriendSink {
public:
    FriendHost();
    ~FriendHost() override;
};
