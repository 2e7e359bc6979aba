#pragma once

#include "client/guide/GuideSink.h"

// The session's side of the programme guide. No guide window exists yet, so its lists are
// dropped (the sink's default); the guide's pages will live here.
class GuideHost : public IGuideSink {
public:
    GuideHost();
    ~GuideHost() override;
};
