#include "client/friends/FriendHost.h"

FriendHost::FriendHost() = default;
FriendHost::~FriendHost() = default;
