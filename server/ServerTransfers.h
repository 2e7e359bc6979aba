#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "server/ServerAccounts.h"
#include "server/ServerConfig.h"
#include "server/ServerContext.h"

// The files being passed between clients: who takes part in which, their progress, the film
// search over complete files, the refusal of forbidden files, and the connect-back request of a
// peer that cannot be reached directly. The table is bounded per client and in all, and a
// client's entries go with its session.
class ServerTransfers {
public:
    struct Participant {
        uint32_t clientNumber = 0;
        int userId = 0;
        std::string displayName;
        float percentage = 0;
    };
    struct SharedFile {
        std::string name;  // GBK
        uint32_t size = 0;
        std::vector<Participant> participants;
    };

    ServerTransfers(ServerContext& ctx, const ServerConfig& config);

    // nullptr when no client shares the file.
    const SharedFile* FindFile(uint32_t fileId) const;

private:
    void DropTransfers(ServerSession& s);
    // Takes `client` out of the file: its partners hear 1123 with its record; a file nobody
    // takes part in any more leaves the table.
    void RemoveParticipant(std::map<uint32_t, SharedFile>::iterator file, uint32_t client);

    void OnSearchFilms(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStartTransfer(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnStopTransfer(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnTransferProgress(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);
    void OnConnectBack(ServerSession&, const ServerMsgHeader&, std::span<const uint8_t>);

    ServerContext& ctx_;
    std::map<uint32_t, SharedFile> files_;
    std::map<uint32_t, std::set<uint32_t>> filesOf_;  // client number -> its file ids
    size_t entries_ = 0;                              // participants of every file together
    size_t perClientLimit_;
    size_t totalLimit_;
    std::vector<std::string> forbidden_;  // GBK names
};
