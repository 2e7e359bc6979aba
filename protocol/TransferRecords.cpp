#include "protocol/TransferRecords.h"

void TransferRecord::Write(WireWriter& w) const {
    w.U32(0, fileId);
    w.U32(4, clientNumber);
    w.I16(8, userId);
    w.Text(12, kDisplayNameSize - 1, displayName);
    w.F32(36, percentage);
}

void TransferRecord::Read(WireReader& r) {
    fileId = r.U32(0);
    clientNumber = r.U32(4);
    userId = r.I16(8);
    displayName = r.Text(12, kDisplayNameSize);
    percentage = r.F32(36);
}

void FilmSearchRecord::Write(WireWriter& w) const { w.Text(0, kKeywordSize - 1, keyword); }

void FilmSearchRecord::Read(WireReader& r) { keyword = r.Text(0, kKeywordSize); }

void PeerConnectRequest::Write(WireWriter& w) const {
    for (size_t i = 0; i < kSlots; ++i) w.Text(i * kAddressSize, kAddressSize - 1, listeners[i]);
}

void PeerConnectRequest::Read(WireReader& r) {
    for (size_t i = 0; i < kSlots; ++i) listeners[i] = r.Text(i * kAddressSize, kAddressSize);
}
