// The GStreamer sender's SDP rules on captured Chromium and webrtcbin
// offers, and the answer rewrite on answers as webrtcbin writes them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logger/logger.h"
#include "support/support.h"
#include "video/gst_sender/gst_sdp.h"

using testsupport::LogCapture;

namespace {

// Loads a captured SDP from the source tree's tests/rtc/data directory. A missing or empty file is
// only a non-fatal EXPECT failure, so the caller still gets "" and its own expectations run
// against empty text.
std::string fixture(const std::string& name)
{
    std::ifstream f(std::string(VC_SOURCE_DIR) + "/tests/rtc/data/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_FALSE(ss.str().empty()) << name;
    return ss.str();
}

// Drops every carriage return, so a CRLF fixture becomes LF-only. The tests use this to check that
// each rule accepts either line end.
std::string lf_only(std::string s)
{
    std::string out;
    for (char c : s)
        if (c != '\r')
            out.push_back(c);
    return out;
}

// Lines of a text without their ends.
std::vector<std::string> lines(const std::string& s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string l;
    // getline splits on '\n' alone, so a trailing '\r' is stripped by hand; CRLF and LF texts then
    // give identical lines.
    while (std::getline(ss, l)) {
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        out.push_back(l);
    }
    return out;
}

// The lines of the section opened by `marker`.
std::vector<std::string> section_lines(const std::string& sdp, const std::string& marker)
{
    std::vector<std::string> out;
    bool in = false;
    // Each "m=" line switches membership: on when it starts with `marker`, off for any other
    // section. Session lines before the first m= line are never returned. Example: with "m=video "
    // on webrtcbin_answer(), the result runs from the m=video line to the video fingerprint and
    // stops at m=audio.
    for (const auto& l : lines(sdp)) {
        if (l.rfind("m=", 0) == 0)
            in = l.rfind(marker, 0) == 0;
        if (in)
            out.push_back(l);
    }
    return out;
}

// Deterministic generator handed to rewrite_answer. The edge-case test expects exactly 12345677 as
// the audio ssrc when the answer carries none, so the value must not change.
uint32_t fixed_odd() { return 12345677u; }

// An answer as webrtcbin creates it for a video+audio offer.
std::string webrtcbin_answer(bool with_setup = true, bool audio_ssrc = false, const std::string& eol = "\r\n")
{
    // with_setup=false drops the video section's a=setup line, so the rewrite has to supply one.
    // audio_ssrc=true adds a=ssrc:777 to the audio section, which the rewrite is expected to keep.
    std::string s = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=ice-options:trickle\r\n"
                    "a=group:BUNDLE 0 1\r\n"
                    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n";
    if (with_setup)
        s += "a=setup:passive\r\n";
    s += "a=ice-ufrag:LocalUfrag\r\na=ice-pwd:LocalPwd\r\na=rtcp-mux\r\na=sendonly\r\n"
         "a=rtpmap:102 H264/90000\r\na=mid:0\r\na=ssrc:424242 cname:x\r\n"
         "a=fingerprint:sha-256 AA:BB\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=setup:passive\r\n"
         "a=ice-ufrag:LocalUfrag\r\na=ice-pwd:LocalPwd\r\na=rtcp-mux\r\na=sendonly\r\n"
         "a=rtpmap:111 OPUS/48000/2\r\na=mid:1\r\n";
    if (audio_ssrc)
        s += "a=ssrc:777 cname:x\r\n";
    s += "a=fingerprint:sha-256 AA:BB\r\n";
    // Any eol other than "\r\n" gives LF-only text, whatever string is passed.
    if (eol != "\r\n")
        s = lf_only(s);
    return s;
}

TEST(GstSdpRules, H264TestOnEveryFixtureAndItsEdges)
{
    // Both fixture orders and an LF-only fixture count as H.264, and so do the two bare video
    // sections below. Audio-only, VP8-only, empty text, and H264 appearing only in the audio
    // section do not.
    struct row {
        std::string sdp;
        bool h264;
    } rows[] = {
        {fixture("chrome_video_audio.sdp"), true},
        {fixture("chrome_audio_video.sdp"), true},
        {fixture("webrtcbin_video_audio.sdp"), true},
        {lf_only(fixture("webrtcbin_audio_video.sdp")), true},
        {"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n", false},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", false},
        {"m=video 9 RTP/SAVPF 103\r\n", true},
        {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:103 x\r\n", true},
        // H.264 only in another section does not count.
        {"v=0\nm=video 9 RTP/SAVPF 96\na=rtpmap:96 VP8/90000\nm=audio 9 RTP/SAVPF 0\na=x:H264\n", false},
        {"", false},
    };
    // The first 80 characters of the SDP identify a failing row.
    for (const auto& r : rows)
        EXPECT_EQ(gst_sdp::has_h264_video(r.sdp), r.h264) << r.sdp.substr(0, 80);
}

TEST(GstSdpRules, OpusRuleFindsTheRtpmapWhoseOwnEncodingIsOpus)
{
    // 111 is the expected fallback whenever the audio section has no usable opus rtpmap. That
    // covers empty text, video only, opus listed only under video, and opus on payload 0. The
    // encoding name is matched in either case (opus, OPUS), with CRLF or LF.
    struct row {
        std::string sdp;
        int pt;
    } rows[] = {
        {fixture("chrome_video_audio.sdp"), 111},
        {fixture("webrtcbin_video_audio.sdp"), 111},
        // Opus listed after other codecs of the audio section.
        {"m=audio 9 UDP/TLS/RTP/SAVPF 0 8 109\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
         "a=rtpmap:109 opus/48000/2\r\n",
         109},
        {"m=audio 9 UDP/TLS/RTP/SAVPF 0 96\na=rtpmap:0 PCMU/8000\na=rtpmap:96 OPUS/48000\n", 96},
        // Opus only in the video section is no audio codec.
        {"m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9 RTP/SAVPF 5\r\na=rtpmap:5 opus/48000\r\n", 111},
        {"m=audio 9 RTP/SAVPF 0\r\na=rtpmap:0 opus/48000/2\r\n", 111},
        {"m=video 9 RTP/SAVPF 96\r\n", 111},
        {"", 111},
    };
    for (const auto& r : rows)
        EXPECT_EQ(gst_sdp::find_opus_payload_type(r.sdp), r.pt) << r.sdp.substr(0, 80);
}

TEST(GstSdpRules, PayloadTypesOfThePhonesOffer)
{
    // Chrome's capture puts H.264 on 102 and its rtx on 103, which is linked by apt=102.
    // webrtcbin's capture uses 96 and has no rtx, so find_rtx_payload_type returns -1.
    const std::string chrome = fixture("chrome_video_audio.sdp");
    const int h264 = gst_sdp::find_h264_payload_type(chrome);
    EXPECT_EQ(h264, 102);
    EXPECT_EQ(gst_sdp::find_rtx_payload_type(chrome, h264), 103);
    EXPECT_EQ(gst_sdp::find_h264_payload_type(fixture("webrtcbin_video_audio.sdp")), 96);
    EXPECT_EQ(gst_sdp::find_rtx_payload_type(fixture("webrtcbin_video_audio.sdp"), 96), -1);
    // VP8 on 96, h264 in lower case on 102 with its rtx on 103.
    const std::string lower = "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103\r\na=rtpmap:96 VP8/90000\r\n"
                              "a=rtpmap:102 h264/90000\r\na=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n";
    // The lower-case h264 rtpmap is still found, even though VP8 is listed first on 96. An rtx
    // lookup for payload 0 matches no apt and gives -1.
    EXPECT_EQ(gst_sdp::find_h264_payload_type(lower), 102);
    EXPECT_EQ(gst_sdp::find_rtx_payload_type(lower, 102), 103);
    EXPECT_EQ(gst_sdp::find_rtx_payload_type(lower, 0), -1);
    // A video section with no H.264 rtpmap falls back to 103.
    EXPECT_EQ(gst_sdp::find_h264_payload_type("m=video 9 RTP/SAVPF 96\r\n"), 103);
    // The mid extension ids of each section.
    EXPECT_EQ(gst_sdp::find_mid_extension_id(chrome, true), 9);
    // For this capture both values of the flag give 9. In the other order the extension id is 4,
    // and webrtcbin's offer has none, which gives -1.
    EXPECT_EQ(gst_sdp::find_mid_extension_id(chrome, false), 9);
    EXPECT_EQ(gst_sdp::find_mid_extension_id(fixture("chrome_audio_video.sdp"), true), 4);
    EXPECT_EQ(gst_sdp::find_mid_extension_id(fixture("webrtcbin_video_audio.sdp"), true), -1);
}

TEST(GstSdpRules, MidsAndUfragWithEitherLineEnd)
{
    // The same fixture is checked with CRLF and with LF-only ends.
    for (const std::string eol : {"\r\n", "\n"}) {
        std::string sdp = fixture("chrome_video_audio_dc.sdp");
        if (eol == "\n")
            sdp = lf_only(sdp);
        // The data-channel fixture has three sections, with mids "0", "1" and "2" in order.
        EXPECT_EQ(gst_sdp::mids(sdp), (std::vector<std::string>{"0", "1", "2"}));
        std::string first;
        // The expected ufrag is the first a=ice-ufrag value found by the test itself, so ice_ufrag
        // must return the first one and not a later section's.
        for (const auto& l : lines(sdp))
            if (first.empty() && l.rfind("a=ice-ufrag:", 0) == 0)
                first = l.substr(12);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(gst_sdp::ice_ufrag(sdp).value_or("?"), first);
    }
    // At most 8; a last mid without a line end is not stored.
    std::string many;
    // Ten mid lines, of which mids keeps only the first 8. A final mid with no line end is
    // dropped, so "a=mid:a\na=mid:b" yields one.
    for (int i = 0; i < 10; ++i)
        many += "a=mid:m" + std::to_string(i) + "\r\n";
    EXPECT_EQ(gst_sdp::mids(many).size(), 8u);
    EXPECT_EQ(gst_sdp::mids("a=mid:a\na=mid:b").size(), 1u);
    // With no ufrag line the optional is empty. Unlike mids, ice_ufrag accepts a value that ends
    // the text.
    EXPECT_FALSE(gst_sdp::ice_ufrag("v=0\r\n"));
    EXPECT_EQ(gst_sdp::ice_ufrag("a=ice-ufrag:end").value_or(""), "end");
}

TEST(GstSdpRules, OfferRewriteAddsProfileLevelIdAndMsidOnce)
{
    // profile-level-id=42c01f goes right after packetization-mode=1, and msid goes right after
    // a=mid, but only when each is missing. An existing msid, or profile-level-id=42e01f, passes
    // through unchanged.
    struct row {
        std::string in, out;
    } rows[] = {
        {"m=video 9 RTP/SAVPF 96\r\na=mid:video0\r\na=fmtp:96 packetization-mode=1;level-asymmetry-allowed=1\r\n",
         "m=video 9 RTP/SAVPF 96\r\na=mid:video0\r\na=msid:orangepi-camera video_track0\r\n"
         "a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;level-asymmetry-allowed=1\r\n"},
        {"m=video 9 RTP/SAVPF 96\r\na=mid:v\r\na=msid:x y\r\na=fmtp:96 packetization-mode=1\r\n",
         "m=video 9 RTP/SAVPF 96\r\na=mid:v\r\na=msid:x y\r\na=fmtp:96 packetization-mode=1;profile-level-id=42c01f\r\n"},
        {"m=video 9 RTP/SAVPF 96\r\na=mid:v\r\na=msid:x y\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n",
         "m=video 9 RTP/SAVPF 96\r\na=mid:v\r\na=msid:x y\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(gst_sdp::rewrite_offer(r.in), r.out);
}

TEST(GstSdpRules, AnswerRewriteVideoSectionWithAndWithoutRtxAndSprop)
{
    // The expected lines pin the full order of the rebuilt video section. The m line gains the rtx
    // type. msid follows mid, and the extmap line uses video_mid_ext. rtx rtpmap and fmtp appear
    // only when rtx >= 0, and sprop is appended to the H.264 fmtp only when non-empty. webrtcbin's
    // ssrc 424242 is kept, but its cname:x becomes the fixed cname plus an msid line.
    struct row {
        int rtx;
        std::string sprop;
        std::vector<std::string> expect_lines;
    } rows[] = {
        {103, "Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==",
         {"m=video 9 UDP/TLS/RTP/SAVPF 102 103", "c=IN IP4 0.0.0.0", "a=ice-ufrag:LocalUfrag",
          "a=ice-pwd:LocalPwd", "a=mid:0", "a=msid:orangepi-camera video_track0", "a=rtcp-mux",
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid", "a=setup:passive", "a=rtpmap:102 H264/90000",
          "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 transport-cc",
          "a=rtpmap:103 rtx/90000", "a=fmtp:103 apt=102",
          "a=fmtp:102 packetization-mode=1;profile-level-id=42c01f;level-asymmetry-allowed=1;"
          "sprop-parameter-sets=Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==",
          "a=sendonly", "a=ssrc:424242 cname:orangepi@webrtc", "a=ssrc:424242 msid:orangepi-camera video_track0",
          "a=fingerprint:sha-256 AA:BB"}},
        {-1, "",
         {"m=video 9 UDP/TLS/RTP/SAVPF 102", "c=IN IP4 0.0.0.0", "a=ice-ufrag:LocalUfrag", "a=ice-pwd:LocalPwd",
          "a=mid:0", "a=msid:orangepi-camera video_track0", "a=rtcp-mux",
          "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid", "a=setup:passive", "a=rtpmap:102 H264/90000",
          "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 ccm fir", "a=rtcp-fb:102 transport-cc",
          "a=fmtp:102 packetization-mode=1;profile-level-id=42c01f;level-asymmetry-allowed=1", "a=sendonly",
          "a=ssrc:424242 cname:orangepi@webrtc", "a=ssrc:424242 msid:orangepi-camera video_track0",
          "a=fingerprint:sha-256 AA:BB"}},
    };
    for (const auto& r : rows) {
        // mic stays unset here, so the audio section is expected to pass through as webrtcbin
        // wrote it.
        gst_sdp::answer_inputs in;
        in.h264_pt = 102;
        in.rtx_pt = r.rtx;
        in.sprop = r.sprop;
        in.video_mid_ext = 4;
        const auto out = gst_sdp::rewrite_answer(webrtcbin_answer(), in, fixed_odd);
        EXPECT_EQ(section_lines(out.sdp, "m=video "), r.expect_lines);
        // The session part stays, with the stream's msid semantics before the video.
        EXPECT_EQ(out.sdp.rfind("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", 0), 0u);
        EXPECT_NE(out.sdp.find("a=group:BUNDLE 0 1\r\na=msid-semantic: WMS orangepi-camera\r\nm=video "),
                  std::string::npos);
        // Without a microphone the audio section is webrtcbin's.
        EXPECT_NE(out.sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=setup:passive"),
                  std::string::npos);
    }
}

TEST(GstSdpRules, AnswerRewriteEdgeCases)
{
    // Captures log output so later checks can use has(), count() and clear().
    LogCapture log;
    gst_sdp::answer_inputs in;
    in.h264_pt = 0;  // none from the offer: 103
    // The answer's own a=ssrc:424242 is expected to win over this value.
    in.video_ssrc = 99;
    in.mic = true;
    in.opus_pt = 109;
    // The answer has no audio a=ssrc and this is 0, so the rewrite draws from fixed_odd; 12345677
    // then shows up in the ssrc lines and in out.audio_ssrc.
    in.audio_ssrc = 0;
    // No a=setup in the video section; no audio ssrc in webrtcbin's answer.
    auto out = gst_sdp::rewrite_answer(webrtcbin_answer(false, false), in, fixed_odd);
    // A missing video a=setup becomes a=setup:active.
    auto video = section_lines(out.sdp, "m=video ");
    EXPECT_EQ(video.front(), "m=video 9 UDP/TLS/RTP/SAVPF 103");
    EXPECT_NE(std::find(video.begin(), video.end(), "a=setup:active"), video.end());
    // No mid extension in the offer: no extmap line.
    for (const auto& l : video)
        EXPECT_EQ(l.find("a=extmap:"), std::string::npos) << l;
    // The ssrc lines of the answer win over the one learnt.
    EXPECT_NE(std::find(video.begin(), video.end(), "a=ssrc:424242 cname:orangepi@webrtc"), video.end());
    const std::vector<std::string> audio = section_lines(out.sdp, "m=audio ");
    // Every payload field uses opus_pt 109: the m line, the rtpmap (now lower-case opus), rtcp-fb,
    // and fmtp with minptime and useinbandfec. Like the video section, audio's passive setup
    // becomes active, and msid and ssrc msid lines are added.
    const std::vector<std::string> expect_audio = {
        "m=audio 9 UDP/TLS/RTP/SAVPF 109", "c=IN IP4 0.0.0.0", "a=ice-ufrag:LocalUfrag", "a=ice-pwd:LocalPwd",
        "a=mid:1", "a=msid:orangepi-camera audio_track0", "a=rtcp-mux", "a=setup:active",
        "a=rtpmap:109 opus/48000/2", "a=rtcp-fb:109 transport-cc", "a=fmtp:109 minptime=10;useinbandfec=1",
        "a=sendonly", "a=ssrc:12345677 cname:orangepi@webrtc", "a=ssrc:12345677 msid:orangepi-camera audio_track0",
        "a=fingerprint:sha-256 AA:BB"};
    EXPECT_EQ(audio, expect_audio);
    EXPECT_EQ(out.audio_ssrc, 12345677u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "local SDP answer: audio OK (opus, msid=orangepi-camera/audio_track0)"));

    // The audio ssrc webrtcbin wrote is kept; the opus type comes from the
    // answer when the offer gave none; the mid extension follows the offer.
    in.opus_pt = 0;
    in.audio_mid_ext = 7;
    out = gst_sdp::rewrite_answer(webrtcbin_answer(true, true), in, fixed_odd);
    auto a2 = section_lines(out.sdp, "m=audio ");
    EXPECT_EQ(a2.front(), "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    EXPECT_NE(std::find(a2.begin(), a2.end(), "a=ssrc:777 cname:orangepi@webrtc"), a2.end());
    EXPECT_NE(std::find(a2.begin(), a2.end(), "a=extmap:7 urn:ietf:params:rtp-hdrext:sdes:mid"), a2.end());
    // The ssrc reported back is the kept 777, not a generated one.
    EXPECT_EQ(out.audio_ssrc, 777u);

    // LF line ends: the sections are still found and rebuilt.
    out = gst_sdp::rewrite_answer(webrtcbin_answer(true, false, "\n"), in, fixed_odd);
    EXPECT_EQ(section_lines(out.sdp, "m=video ").front(), "m=video 9 UDP/TLS/RTP/SAVPF 103");
    EXPECT_EQ(section_lines(out.sdp, "m=audio ").front(), "m=audio 9 UDP/TLS/RTP/SAVPF 111");
    // 17 lines: the 18 of the no-rtx row above, minus its extmap line, because video_mid_ext is
    // not set in this test.
    EXPECT_EQ(section_lines(out.sdp, "m=video ").size(), 17u);

    // No m=video: the video step changes nothing; no m=audio: a warning.
    log.clear();
    // This text has only an application section. The result must equal it byte for byte.
    const std::string audio_only = "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n";
    out = gst_sdp::rewrite_answer(audio_only, in, fixed_odd);
    EXPECT_EQ(out.sdp, audio_only);
    // Two warnings are expected, one from the rewrite and one from the answer's audio check.
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "SDP rewrite: no m=audio section\n"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "local SDP answer: no m=audio (phone will have no sound)"));
}

TEST(GstSdpRules, AudioCheckNamesWhatIsMissing)
{
    LogCapture log;
    // Each of opus, sendonly, msid and ssrc msid is reported as yes or no. Chrome's captured audio
    // section has opus but none of the other three.
    gst_sdp::log_audio_check("remote SDP offer", fixture("chrome_video_audio.sdp"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN,
                        "remote SDP offer: audio SDP incomplete | opus=yes | sendonly=no | msid=no | ssrc_msid=no"));
    gst_sdp::log_audio_check("remote SDP offer", fixture("chrome_video.sdp"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "remote SDP offer: no m=audio (phone will have no sound)"));
}

TEST(GstSdpRules, SpropAsCapsPrintIt)
{
    // Surrounding quotes and the backslash escapes that caps serialization adds are removed. Text
    // without them passes through unchanged.
    EXPECT_EQ(gst_sdp::clean_sprop("\"Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg\\=\\,aM4PyA\\=\\=\""),
              "Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==");
    EXPECT_EQ(gst_sdp::clean_sprop("abc"), "abc");
}

}  // namespace
