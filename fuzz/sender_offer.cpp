// The phone's offer is outside text: the sender's reader takes anything,
// and what it reports is either refused or names what it found; the
// answer patch keeps the answer's lines whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "video/native/sender_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    rtc_offer_info o;
    if (rtc_parse_offer(text, &o)) {
        if (o.video_pt < 0 || o.video_pt > 127 || o.video_mid.empty() || o.ufrag.empty())
            abort();
        if (o.has_audio && o.audio_mline < 0)
            abort();
    }
    const std::string patched = rtc_patch_answer(text, "Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==");
    if (patched.size() < text.size())
        abort();
    return 0;
}
