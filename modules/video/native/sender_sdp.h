// What the native sender reads from the phone's offer and how it patches
// the library's answer before it goes out: plain text in, plain text out.
#pragma once

#include <string>

namespace rtc_sender {
// The one media stream our tracks belong to.
constexpr const char* kStreamId = "car-stream";
constexpr const char* kProfileLevelId = "42e01f";
}  // namespace rtc_sender

struct rtc_offer_info {
    std::string ufrag;
    int video_mline = -1;
    std::string video_mid;
    int video_pt = -1;
    bool has_audio = false;
    int audio_mline = -1;
    std::string audio_mid;
    int audio_pt = -1;
};
// False when the offer has no usable H.264 video, mid or ICE user fragment.
bool rtc_parse_offer(const std::string& sdp, rtc_offer_info* out);
// The answer as sent: sprop and msid-semantic patches.
std::string rtc_patch_answer(const std::string& sdp, const char* sprop);
// The fmtp profile of our H.264 track, with the encoder's parameter sets
// when they are known.
std::string rtc_video_profile(const char* sprop);
