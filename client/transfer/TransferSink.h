#pragma once

#include <cstdint>
#include <span>

// What the server session needs of the transfers (receiving or upkeep thread; see
// IMainWindowSink). The defaults drop the message.
class ITransferSink {
public:
    virtual ~ITransferSink() = default;

    // 1122, 1123: a transfer record (40 bytes at least) to start or stop a job.
    virtual void ProcessStartTransFile(std::span<const uint8_t> record) {}
    virtual void ProcessStopTransFile(std::span<const uint8_t> record) {}
    // 1127: a partner's progress on a file.
    virtual void ProcessTransFinishedPer(uint32_t fileId, uint32_t partner, uint32_t percent) {}
    // 1301: a peer asks for a connection.
    virtual void ProcessTcpConnectUser(uint32_t peerClient, std::span<const uint8_t> request) {}
    // Restart every running transfer job (after the UDP registration).
    virtual void RestartTransfers() {}
    // The connection was lost: empty the table of transfer progress reports.
    virtual void ClearTransferProgress() {}
};
