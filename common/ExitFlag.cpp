#include "common/ExitFlag.h"
