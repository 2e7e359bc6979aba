#pragma once

#include <cstdint>
#include <memory>

class CTransFile;

// What the transfer host tells the downloads and shared-file lists. Every call comes on the UI
// thread.
class ITransferView {
public:
    virtual ~ITransferView() = default;

    // A saved download came back from FileList.dat: its row (icon 4 when complete, else 1; the
    // name; the percentage as "%0.2f") and its entry in the rate table (the received count).
    virtual void OnDownloadLoaded(const std::shared_ptr<CTransFile>& job) = 0;
    // A saved share came back: its row (the file id as "%d", the name, the path).
    virtual void OnShareLoaded(const std::shared_ptr<CTransFile>& job) = 0;
    // The transfer of `fileId` was forbidden and its job stopped: the downloads row of a
    // receiving job, else the shared-file row, is drawn again with icon 3.
    virtual void OnTransferForbidden(uint32_t fileId, bool receiving) = 0;
};
