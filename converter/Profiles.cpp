/*
 * Holds the fixed table of target profiles and picks the entry selected at first. Two small
 * builders fill the entries, and the table is built once and then only read. A profile is known
 * elsewhere by its position alone, in the combo box as well as after --profile, so inserting or
 * moving an entry changes what a number means and which entry is the default.
 */
#include "converter/Profiles.h"

namespace {

// Leaves the picture fields at 0, which is what makes HasVideo() false. Mind the order of the
// numbers: bit rate, then sample rate, then channels.
ConvertProfile Audio(const char* name, const char* description, int bitRate, int rate,
                     int channels) {
    ConvertProfile p;
    p.name = name;
    p.description = description;
    p.sampleRate = rate;
    p.channels = channels;
    p.audioBitRate = bitRate;
    return p;
}

// Starts from the sound fields of Audio and adds the picture. Both bit rates are in bit/s and come
// before the sample rate; as all of these are int, the compiler does not notice a swap.
ConvertProfile Video(const char* name, const char* description, int width, int height, int fps,
                     int videoBitRate, int audioBitRate, int rate, int channels) {
    ConvertProfile p = Audio(name, description, audioBitRate, rate, channels);
    p.width = width;
    p.height = height;
    p.frameRate = fps;
    p.videoBitRate = videoBitRate;
    return p;
}

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and alive until the
// program ends, so callers may keep the reference. In the video entries the two bit rates add up
// to the rate in the name: 640000 + 128000 is the 768 Kbps of the entry at index 14.
const std::vector<ConvertProfile>& ConvertProfiles() {
    // The sound encoder needs at least 24 kbit/s; picture sizes are even.
    static const std::vector<ConvertProfile> profiles = {
        Audio("Audio for dial-up modems (28.8 Kbps)",
              "Mono sound for 28.8 Kbps modems: 24 Kbps, 22 kHz.", 24000, 22050, 1),
        Audio("Audio for dial-up modems (56 Kbps)",
              "Stereo sound for 56 Kbps modems: 32 Kbps, 22 kHz.", 32000, 22050, 2),
        Audio("Audio for ISDN (64 Kbps)", "Stereo sound for ISDN lines: 48 Kbps, 32 kHz.", 48000,
              32000, 2),
        Audio("Audio for DSL/cable, FM quality (64 Kbps)",
              "FM radio quality stereo sound: 64 Kbps, 44 kHz.", 64000, 44100, 2),
        Audio("Audio for DSL/cable, near CD quality (96 Kbps)",
              "Near CD quality stereo sound: 96 Kbps, 44 kHz.", 96000, 44100, 2),
        Audio("Audio, CD quality (128 Kbps)", "CD quality stereo sound: 128 Kbps, 44 kHz.",
              128000, 44100, 2),
        Audio("Audio for LAN, CD quality (160 Kbps)",
              "CD quality stereo sound for local networks: 160 Kbps, 44 kHz.", 160000, 44100, 2),
        Video("Video for dial-up modems (56 Kbps)",
              "176x144 video at 10 fps (32 Kbps) with 24 Kbps mono sound, for 56 Kbps modems.",
              176, 144, 10, 32000, 24000, 22050, 1),
        Video("Video for single-channel ISDN (64 Kbps)",
              "176x144 video at 15 fps (40 Kbps) with 24 Kbps mono sound, for ISDN lines.", 176,
              144, 15, 40000, 24000, 22050, 1),
        Video("Video for dual-channel ISDN (128 Kbps)",
              "240x180 video at 15 fps (96 Kbps) with 32 Kbps stereo sound, for dual ISDN.", 240,
              180, 15, 96000, 32000, 22050, 2),
        Video("Video for DSL/cable (150 Kbps)",
              "320x240 video at 15 fps (118 Kbps) with 32 Kbps stereo sound.", 320, 240, 15,
              118000, 32000, 22050, 2),
        Video("Video for DSL/cable (250 Kbps)",
              "320x240 video at 25 fps (218 Kbps) with 32 Kbps stereo sound.", 320, 240, 25,
              218000, 32000, 32000, 2),
        Video("Video for DSL/cable (384 Kbps)",
              "320x240 video at 25 fps (320 Kbps) with 64 Kbps stereo sound.", 320, 240, 25,
              320000, 64000, 44100, 2),
        Video("Video for broadband (512 Kbps)",
              "384x288 video at 25 fps (448 Kbps) with 64 Kbps stereo sound.", 384, 288, 25,
              448000, 64000, 44100, 2),
        Video("Video for LAN, cable modem or DSL (768 Kbps)",
              "640x480 video at 25 fps (640 Kbps) with 128 Kbps CD quality sound.", 640, 480, 25,
              640000, 128000, 44100, 2),
        Video("Video for LAN (1.5 Mbps)",
              "640x480 video at 30 fps (1.37 Mbps) with 128 Kbps CD quality sound.", 640, 480,
              30, 1372000, 128000, 44100, 2),
        Video("Video for LAN, high quality (2 Mbps)",
              "720x576 video at 25 fps (1.84 Mbps) with 160 Kbps CD quality sound.", 720, 576,
              25, 1840000, 160000, 44100, 2),
    };
    return profiles;
}

// The result is always a valid index below count, or -1. The table above has 17 entries, so 14 is
// chosen, the 640x480 profile at 25 fps; a list of exactly 14 would get 1.
int DefaultProfileIndex(int count) {
    if (count > 14) return 14;
    // The second entry; a list of one has none, so nothing is selected.
    if (count > 1) return 1;
    return -1;
}
