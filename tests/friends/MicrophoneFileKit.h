#pragma once

// The test profile's microphone: a WAV file named by media/sound_in_file, so that the chats'
// voice and the sound settings have a sound input without a sound server.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "client/media/WavFile.h"
#include "client/platform/Profile.h"
#include "tests/chat/ChatTestKit.h"

// Names the file in the profile's settings (empty: none) and reads them again.
inline void UseSoundInFile(const std::string& file) {
    const std::string folder = TestProfile();
    std::ofstream(folder + "/Tolvane.ini") << "[media]\nsound_in_file=" << file << "\n";
    std::string error;
    EXPECT_TRUE(AppConfig::Instance().GetProfile().Open(folder, error)) << error;
}

// Writes `pcm` (8000 Hz mono 16-bit) as the profile's mic.wav and makes it the sound input; the
// file's path, empty when it could not be written.
inline std::string UseMicrophoneFile(const std::vector<uint8_t>& pcm) {
    const std::string wav = TestProfile() + "/mic.wav";
    std::string error;
    WavWriter w;
    if (!w.Open(wav, WavFormat{}, error) || !w.Write(pcm)) {
        ADD_FAILURE() << "mic.wav: " << error;
        return {};
    }
    UseSoundInFile(wav);
    return wav;
}
