// Short encoded clips for media tests, made once per test process with
// gst-launch-1.0: H.264 constrained baseline from x264enc (320x240,
// 30 fps, an IDR every 30 frames, SPS and PPS before each IDR) and 20 ms
// Opus frames (48 kHz stereo).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct MediaClips {
    std::vector<std::vector<uint8_t>> h264;  // access units, Annex B
    std::vector<bool> h264_key;              // the access unit holds an IDR slice
    std::vector<std::vector<uint8_t>> opus;  // one Opus packet each
    std::string error;                       // why a clip is missing
};

const MediaClips& media_clips();

// The NAL units of an Annex B buffer, start codes removed.
std::vector<std::vector<uint8_t>> split_annexb(const std::vector<uint8_t>& data);

}  // namespace testsupport
