#pragma once

// The file pickers live in uikit/, shared with the converter.
#include "uikit/FileDialogs.h"
