#include "client/transfer/TransferHost.h"

TransferHost::TransferHost() = default;
TransferHost::~TransferHost() = default;
