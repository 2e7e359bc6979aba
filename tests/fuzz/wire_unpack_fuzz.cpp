// libFuzzer target: every Unpack of the wire records and list payloads over the same input.
#include <cstdio>
#include <cstdlib>

#include "tests/protocol/WireUnpackAll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* failed = wire_check::UnpackEverything({data, size})) {
        std::fprintf(stderr, "unstable unpack of %s at length %zu\n", failed, size);
        std::abort();
    }
    return 0;
}
