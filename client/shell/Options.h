#pragma once

#include <string>

#include "client/platform/LocalFiles.h"

// The process-wide options (Option.dat): the pacing values the transfer workers read and the
// download folder. Read by any thread; changed on the UI thread by the options window.
OptionData CurrentOptions();
void SetCurrentOptions(const OptionData& options);

// Option.dat of the profile folder into / out of the process-wide options. The application
// object loads before the main window exists and saves at process exit.
bool LoadProcessOptions(const std::string& folder);
bool SaveProcessOptions(const std::string& folder);
