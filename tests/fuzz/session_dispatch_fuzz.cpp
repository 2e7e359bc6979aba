// libFuzzer target: the client's session dispatch. The input is a stream of server messages, each
// handed to CSysInfoSocketClient::Dispatch as the receiving loop hands it on (the header and all
// `length` bytes that followed it), over fresh session tables and the sinks of a client without
// windows.
#include "client/session/SysInfoSocketClient.h"
#include "tests/fuzz/FuzzScenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SessionTables tables;
    tables.clientNumber = fuzz::kClient;
    CSysInfoSocketClient session(tables);
    std::span<const uint8_t> rest(data, size);
    while (auto m = fuzz::NextMsg(rest)) {
        if (m->payload.size() != m->header.length) break;
        session.Dispatch(m->header, m->payload);
    }
    return 0;
}
