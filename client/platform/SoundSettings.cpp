#include "client/platform/SoundSettings.h"

void SoundSettings::Load(const std::string& folder, const char* where) {
    AudioInputData read;
    if (!folder.empty()) read.Load(folder, where);
    std::lock_guard guard(lock_);
    values_ = read;
    folder_ = folder;
    loaded_ = true;
}

bool SoundSettings::Loaded() const {
    std::lock_guard guard(lock_);
    return loaded_;
}

AudioInputData SoundSettings::Current() const {
    std::lock_guard guard(lock_);
    return values_;
}

SoundInputSetting SoundSettings::Get(Which which) const {
    std::lock_guard guard(lock_);
    return which == kFilm ? values_.film : values_.microphone;
}

bool SoundSettings::Change(Which which, const SoundInputSetting& value) {
    {
        std::lock_guard guard(lock_);
        SoundInputSetting& set = which == kFilm ? values_.film : values_.microphone;
        if (set == value) return true;
        set = value;
    }
    return Save();
}

bool SoundSettings::Save() const {
    // The values are taken after the file is ours: a later change cannot be overwritten by an
    // older copy, and the data lock is not held while writing.
    std::lock_guard file(fileLock_);
    AudioInputData values;
    std::string folder;
    {
        std::lock_guard guard(lock_);
        if (!loaded_ || folder_.empty()) return true;
        values = values_;
        folder = folder_;
    }
    return values.Save(folder);
}
