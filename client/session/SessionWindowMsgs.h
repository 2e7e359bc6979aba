#pragma once

// The window messages by which the server session hands received messages to windows are
// numbered with every other window message in WindowMessages.h.
#include "client/platform/WindowMessages.h"

// Main-window command sent when a reply never comes: log in again.
inline constexpr int ID_RELOGIN = 32835;
