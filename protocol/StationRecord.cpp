/*
 * Lays a station out as 296 bytes, writing texts one byte short so Pack's zero ends them.
 */
#include "protocol/StationRecord.h"

void StationRecord::Write(WireWriter& w) const {
    w.I32(0, stationId);
    w.Text(4, kNameSize - 1, name);
    w.Text(36, kAddressSize - 1, address);
}

void StationRecord::Read(WireReader& r) {
    stationId = r.I32(0);
    name = r.Text(4, kNameSize);
    address = r.Text(36, kAddressSize);
}
