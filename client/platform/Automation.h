#pragma once

// The automation interface lives in uikit/, shared with the converter.
#include "uikit/Automation.h"
