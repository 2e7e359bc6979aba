#pragma once

#include <string>
#include <vector>

// One target profile: the streams of the ASF file and their sizes and bit rates. A profile
// without a picture size is audio-only.
struct ConvertProfile {
    std::string name;
    std::string description;
    int width = 0;  // 0: no video stream
    int height = 0;
    int frameRate = 0;     // frames a second, at most (a slower source keeps its own)
    int videoBitRate = 0;  // bit/s
    int sampleRate = 0;
    int channels = 0;
    int audioBitRate = 0;  // bit/s

    bool HasVideo() const { return width > 0; }
    int TotalBitRate() const { return videoBitRate + audioBitRate; }
};

// The profile list in the order the combo box shows it.
const std::vector<ConvertProfile>& ConvertProfiles();

// The entry preselected in a list of `count` profiles: the 15th when there are more than 14,
// else the second, -1 (nothing selected) for a list of one or none.
int DefaultProfileIndex(int count);
