// The native sender's own reader of the phone's offer, on outside text:
// whatever it accepts names an H.264 payload type, a mid and a user
// fragment, and the m-line indexes it gives are those of the offer.
#include <cstdlib>
#include <string>

#include "video/native/sender_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    rtc_offer_info o;
    if (!rtc_parse_offer(sdp, &o))
        return 0;
    if (o.video_pt < 0 || o.video_pt > 127 || o.video_mid.empty() || o.ufrag.empty() || o.video_mline < 0)
        abort();
    size_t mlines = 0;
    for (size_t at = 0; (at = sdp.find("m=", at)) != std::string::npos; at += 2)
        mlines += at == 0 || sdp[at - 1] == '\n';
    if (static_cast<size_t>(o.video_mline) >= mlines)
        abort();
    if (o.has_audio && o.audio_pt > 127)
        abort();
    (void)rtc_video_profile(nullptr);
    return 0;
}
