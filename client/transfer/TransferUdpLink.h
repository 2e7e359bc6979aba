#pragma once

#include <functional>
#include <string>

#include "client/transfer/TransferHost.h"

class UdpTransport;
struct SessionTables;

// The transfer host over the main window's UDP side: the online user table of the session's
// tables, the routes and the transfer out socket of `udp`. The rest of the links (server
// messages, options, folders, the main window) are the caller's.
void FillUdpTransferLinks(TransferHostLinks& links, SessionTables& tables, UdpTransport& udp);

// The transfer pair's own packets (1124, 1125) go to `host`, their fields checked there.
void ConnectTransferPackets(UdpTransport& udp, TransferHost& host);
