#pragma once

#include <cstdint>

#include "client/platform/WindowMessage.h"

// What the server session needs of the programme guide (receiving thread; see
// IMainWindowSink). The default drops the message.
class IGuideSink {
public:
    virtual ~IGuideSink() = default;

    // The guide's films page (1129) or TV page (1131), which takes the payload.
    virtual WindowHandle GuidePage(uint16_t code) { return {}; }
};
