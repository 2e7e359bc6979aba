#pragma once

#include "client/transfer/TransferSink.h"

// The session's side of the transfers. No transfer job exists yet, so every message is dropped
// (the sink's defaults); the jobs, receiving and peer connections will live here.
class TransferHost : public ITransferSink {
public:
    TransferHost();
    ~TransferHost() override;
};
