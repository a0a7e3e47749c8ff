// The GStreamer sender's SDP rules on outside text: the phone's offer goes
// through every rule, and the text is also rewritten as if webrtcbin had
// answered with it; nothing may read out of bounds or loop.
#include <cstdint>
#include <string>
#include <string_view>

#include "video/gst_sender/gst_sdp.h"

namespace {
uint32_t odd() { return 7; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)gst_sdp::has_h264_video(text);
    const int opus = gst_sdp::find_opus_payload_type(text);
    if (gst_sdp::mids(text).size() > gst_sdp::kMaxMids)
        __builtin_trap();
    (void)gst_sdp::ice_ufrag(text);
    const int h264 = gst_sdp::find_h264_payload_type(text);
    gst_sdp::answer_inputs in;
    in.h264_pt = h264;
    in.rtx_pt = gst_sdp::find_rtx_payload_type(text, h264);
    in.opus_pt = size % 2 ? opus : 0;
    in.video_mid_ext = gst_sdp::find_mid_extension_id(text, true);
    in.audio_mid_ext = gst_sdp::find_mid_extension_id(text, false);
    in.mic = true;
    (void)gst_sdp::rewrite_answer(text, in, odd);
    (void)gst_sdp::rewrite_offer(text);
    (void)gst_sdp::clean_sprop(text);
    return 0;
}
