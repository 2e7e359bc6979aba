#pragma once

#include <mutex>
#include <string>

#include "client/platform/LocalFiles.h"

// The program's one copy of the sound input settings (audioinput.dat): the main window's and
// the rooms' sound settings dialogs all edit it. Read once at start; written whenever a set
// changes and at exit, always from the current values. Until it was read nothing is written,
// so a start-up that ends early leaves the stored file as it was. Any thread.
class SoundSettings {
public:
    enum Which { kFilm = 0, kMicrophone = 1 };

    // Reads `<folder>/audioinput.dat` (when there) and from then on writes to that folder.
    // An empty folder keeps the settings in memory only.
    void Load(const std::string& folder, const char* where = "CTolvaneDlg::OnInitDialog");
    bool Loaded() const;

    AudioInputData Current() const;
    SoundInputSetting Get(Which which) const;
    // A set changed: the file is written at once when the value differs. False when the
    // writing failed.
    bool Change(Which which, const SoundInputSetting& value);
    // Writes the current values; nothing (and true) before Load or without a folder.
    bool Save() const;

private:
    mutable std::mutex lock_;      // the values and the folder
    mutable std::mutex fileLock_;  // one writer at a time, the newest values last
    AudioInputData values_;
    std::string folder_;
    bool loaded_ = false;
};
