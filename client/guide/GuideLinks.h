#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <span>

#include "protocol/ServerMsg.h"

class TransferLists;

// What the programme guide needs of the rest of the client; the main window fills it.
struct GuideLinks {
    // A server message (header and payload) through the session.
    std::function<int(const ServerMsgHeader&, std::span<const uint8_t>)> sendServerMsg;
    // The own client number (offset 32 of every guide request).
    std::function<uint32_t()> selfClient;
    // Whether the logged-in user may edit the lists.
    std::function<bool()> privileged;
    // The downloads list and the job table: today's films download through them.
    TransferLists* lists = nullptr;
    // A web page in the desktop's browser; a film file in the external player.
    std::function<void(const QString& address)> openWebPage;
    std::function<void(const QString& path)> playExternal;

    bool Privileged() const { return privileged && privileged(); }
    // A guide request: the header with `arg1` at offset 4 and the own client number at 32.
    int Send(uint16_t code, int32_t arg1 = 0, std::span<const uint8_t> payload = {}) const;
};
