// The GStreamer sender's SDP text rules: the offer and answer rewrites and
// the small searches the negotiation shares (H.264 test, Opus payload type,
// mids, ICE user fragment). Plain string work on SDP texts; nothing here
// touches GStreamer or the sender's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gst_sdp {

constexpr int kDefaultH264Pt = 103;
constexpr int kDefaultOpusPt = 111;
constexpr size_t kMaxMids = 8;
constexpr const char* kStreamId = "orangepi-camera";
constexpr const char* kVideoTrackId = "video_track0";
constexpr const char* kAudioTrackId = "audio_track0";
constexpr const char* kProfileLevelId = "42c01f";
constexpr const char* kMidExtUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// The video section offers H.264.
bool has_h264_video(std::string_view sdp);
// The payload type whose own rtpmap is opus/48000 in the audio section;
// 111 without text, audio section or such an rtpmap.
int find_opus_payload_type(std::string_view sdp);
// The "a=mid:" values in order, at most 8.
std::vector<std::string> mids(std::string_view sdp);
// The first "a=ice-ufrag:" value; nothing when absent.
std::optional<std::string> ice_ufrag(std::string_view sdp);
// The first rtpmap anywhere whose encoding is H264 (any case); 103 without.
int find_h264_payload_type(std::string_view sdp);
// The retransmission type of `h264_pt` in the video section; -1 without.
int find_rtx_payload_type(std::string_view sdp, int h264_pt);
// The id the first "m=video " (or "m=audio ") section gives the mid header
// extension; -1 when it gives none.
int find_mid_extension_id(std::string_view sdp, bool video);

// What the answer rewrite takes from the negotiation and the pipeline.
struct answer_inputs {
    int h264_pt = kDefaultH264Pt;  // 0 or less: 103
    int rtx_pt = -1;
    int opus_pt = kDefaultOpusPt;  // 0 or less: the Opus rule on the answer
    int video_mid_ext = -1;        // the offer's mid extension ids, -1 none
    int audio_mid_ext = -1;
    std::string sprop;             // "" until known
    uint32_t video_ssrc = 0;
    uint32_t audio_ssrc = 0;       // 0: the rewrite picks one (returned)
    bool mic = false;
};
struct answer_result {
    std::string sdp;
    uint32_t audio_ssrc = 0;  // the audio SSRC the answer announces (0: no audio rewrite)
};
// Rebuilds the video section and, with a microphone, the audio section of
// webrtcbin's answer from fixed templates. `random_odd` picks an audio SSRC
// when none is known.
answer_result rewrite_answer(std::string_view answer, const answer_inputs& in, uint32_t (*random_odd)());

// Inserts the profile level id and the video msid into webrtcbin's offer
// where they are missing.
std::string rewrite_offer(std::string_view offer);

// Logs whether an SDP text carries a usable audio section.
void log_audio_check(const char* label, std::string_view sdp);

// "sprop-parameter-sets" as caps print it: quotes dropped, "\=" and "\,"
// unescaped.
std::string clean_sprop(std::string_view caps_value);

}  // namespace gst_sdp
