#include "client/platform/ExitFlag.h"
