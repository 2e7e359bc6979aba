#pragma once

#include <mutex>

#include "client/guide/GuideSink.h"

// The session's side of the programme guide: the mailboxes of the guide's two pages, which take
// the lists of 1129 and 1131. Until the guide exists (or after it is gone) the lists are dropped.
class GuideHost : public IGuideSink {
public:
    GuideHost();
    ~GuideHost() override;

    // The films page and the TV page; empty handles detach them. UI thread.
    void SetPages(WindowHandle films, WindowHandle stations);

    // Receiving thread.
    WindowHandle GuidePage(uint16_t code) override;

private:
    mutable std::mutex lock_;
    WindowHandle films_, stations_;
};
