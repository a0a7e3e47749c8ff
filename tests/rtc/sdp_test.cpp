// Answers to offers captured from Chromium and from GStreamer's webrtcbin,
// made the way the native sender makes them, checked line by line; and
// the offer parser on hand-made edge cases.
#include <gtest/gtest.h>

#include "rtc/sdp.h"
#include "rtc_test_util.h"

namespace {

// The answer must carry this exact fmtp text. The AnswerAsTheSenderNeedsIt test checks it appears
// only once in the SDP.
const char* kProfile = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
const uint32_t kVideoSsrc = 0x0A0B0C0D;
const uint32_t kAudioSsrc = 0x01020304;

// One media section of an answer: its m-line and the lines under it up to the next m-line.
struct Section {
    std::string mline;
    std::vector<std::string> lines;
    bool has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
    // rfind(prefix, 0) == 0 is a starts-with test, so the count is of lines that begin with the
    // prefix.
    int count(const std::string& prefix) const
    {
        return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::vector<std::string> starting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }
};

// Session-level lines are those before the first m-line.
struct Answer {
    std::vector<std::string> session;
    std::vector<Section> media;
    // Stays true only if every line split out ends in \r.
    bool crlf = true;
};

// Splits on \n and strips one trailing \r. A final \n does not produce an empty last line, because
// the loop ends once pos reaches the end.
Answer split(const std::string& sdp)
{
    Answer a;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t nl = sdp.find('\n', pos);
        // Text after the last newline is still taken as a line; without a \r it clears crlf.
        if (nl == std::string::npos)
            nl = sdp.size();
        std::string line = sdp.substr(pos, nl - pos);
        pos = nl + 1;
        // An empty line also clears crlf, since it cannot end in \r.
        if (line.empty() || line.back() != '\r')
            a.crlf = false;
        else
            line.pop_back();
        if (line.rfind("m=", 0) == 0)
            a.media.push_back(Section{line, {}});
        else if (a.media.empty())
            a.session.push_back(line);
        else
            a.media.back().lines.push_back(line);
    }
    return a;
}

// One captured offer: its fixture file, the mids and payload types the sender uses, the m-line
// kinds in order, and the video feedback expected in the answer.
struct OfferCase {
    const char* file;
    std::string videoMid;
    int videoPt;
    std::string audioMid;  // empty: no audio section
    // -1 when the offer has no audio section.
    int opusPt;
    std::vector<std::string> kinds;  // m-lines in order
    // Expected a=rtcp-fb values for the video payload type, in answer order.
    std::vector<std::string> videoFeedback;
};

const std::vector<std::string> kChromeFb = {"nack", "nack pli", "ccm fir", "goog-remb"};
const std::vector<std::string> kGstFb = {"nack pli", "ccm fir"};

// In the audio-first fixtures, audio is the first section, so the video mid is "1" or "video1".
const OfferCase kOffers[] = {
    {"chrome_video.sdp", "0", 102, "", -1, {"video"}, kChromeFb},
    {"chrome_video_audio.sdp", "0", 102, "1", 111, {"video", "audio"}, kChromeFb},
    {"chrome_video_audio_dc.sdp", "0", 102, "1", 111, {"video", "audio", "application"}, kChromeFb},
    {"chrome_audio_video.sdp", "1", 102, "0", 111, {"audio", "video"}, kChromeFb},
    {"webrtcbin_video.sdp", "video0", 96, "", -1, {"video"}, kGstFb},
    {"webrtcbin_video_audio.sdp", "video0", 96, "audio1", 111, {"video", "audio"}, kGstFb},
    {"webrtcbin_video_audio_dc.sdp", "video0", 96, "audio1", 111, {"video", "audio", "application"}, kGstFb},
    {"webrtcbin_audio_video.sdp", "video1", 96, "audio0", 111, {"audio", "video"}, kGstFb},
};

void PrintTo(const OfferCase& c, std::ostream* os)
{
    *os << c.file;
}

// The bool is whether the sender has a microphone track to add.
class OfferAnswer : public ::testing::TestWithParam<std::tuple<OfferCase, bool>> {};

// Builds the answer m-line with placeholder port 9. A datachannel line has its own fixed form; RTP
// lines carry the single payload type.
std::string mlineOf(const std::string& kind, int pt)
{
    if (kind == "application")
        return "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
    return "m=" + kind + " 9 UDP/TLS/RTP/SAVPF " + std::to_string(pt);
}

TEST_P(OfferAnswer, AnswerAsTheSenderNeedsIt)
{
    const auto& [c, withAudio] = GetParam();
    // fixture returns the file text; an empty string means it could not be read.
    const std::string offer = rtctest::fixture(c.file);
    ASSERT_FALSE(offer.empty());
    auto parsedOffer = rtc::sdp::parse(offer);
    ASSERT_TRUE(parsedOffer);

    rtctest::PlainPeer peer;
    ASSERT_GT(peer.pc, 0);
    rtctest::PlainPeer::TrackParams video;
    video.payloadType = c.videoPt;
    video.mid = c.videoMid;
    video.ssrc = kVideoSsrc;
    video.profile = kProfile;
    int vt = peer.addTrack(video);
    ASSERT_GT(vt, 0);
    // An audio track is added only when the case has a microphone and the offer has an audio
    // section.
    bool audio = withAudio && !c.audioMid.empty();
    if (audio) {
        rtctest::PlainPeer::TrackParams a;
        a.codec = RTC_CODEC_OPUS;
        a.payloadType = c.opusPt;
        a.mid = c.audioMid;
        a.ssrc = kAudioSsrc;
        a.name = "car-audio";
        a.trackId = "car-audio";
        // The audio track's id must be positive and greater than the video track's.
        ASSERT_GT(peer.addTrack(a), vt);
    }
    ASSERT_EQ(rtcSetRemoteDescription(peer.pc, offer.c_str(), "offer"), 0);
    // Setting the remote offer is expected to produce exactly one description event, carrying the
    // answer with type "answer".
    ASSERT_TRUE(peer.rec.waitCount("description", 1));
    auto ev = peer.rec.of("description");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].extra, "answer");
    const std::string sdp = ev[0].text;
    Answer a = split(sdp);
    EXPECT_TRUE(a.crlf);

    ASSERT_GE(a.session.size(), 4u);
    EXPECT_EQ(a.session[0], "v=0");
    EXPECT_EQ(a.session[1].rfind("o=rtc ", 0), 0u);
    EXPECT_EQ(a.session[2], "s=-");
    EXPECT_EQ(a.session[3], "t=0 0");
    // BUNDLE must list every mid of the offer, in offer order, including the datachannel's.
    std::string bundle = "a=group:BUNDLE";
    for (const auto& m : parsedOffer->media)
        bundle += " " + m.mid;
    EXPECT_NE(std::find(a.session.begin(), a.session.end(), bundle), a.session.end()) << sdp;
    // The sender adds msid-semantic itself, before the first m-line.
    EXPECT_EQ(sdp.find("a=msid-semantic:"), std::string::npos);
    // The sender's sprop patch replaces this text once.
    EXPECT_NE(sdp.find("profile-level-id=42e01f"), std::string::npos);
    // find equal to rfind means the profile text appears exactly once.
    EXPECT_EQ(sdp.find("profile-level-id=42e01f"), sdp.rfind("profile-level-id=42e01f"));

    ASSERT_EQ(a.media.size(), c.kinds.size()) << sdp;
    std::string fingerprint;
    // Answer sections follow the offer's order, so the i-th answer section takes its mid from the
    // i-th parsed offer section.
    for (size_t i = 0; i < a.media.size(); ++i) {
        const Section& s = a.media[i];
        const std::string& kind = c.kinds[i];
        const std::string mid = parsedOffer->media[i].mid;
        SCOPED_TRACE(kind + " " + mid);
        EXPECT_TRUE(s.has("a=mid:" + mid));
        EXPECT_TRUE(s.has("c=IN IP4 0.0.0.0"));
        EXPECT_TRUE(s.has("a=setup:active"));  // every offer says actpass
        EXPECT_EQ(s.count("a=ice-ufrag:"), 1);
        EXPECT_EQ(s.count("a=ice-pwd:"), 1);
        ASSERT_EQ(s.count("a=fingerprint:sha-256 "), 1);
        // The first section's fingerprint is the reference; every later section must match it.
        if (fingerprint.empty())
            fingerprint = s.starting("a=fingerprint:")[0];
        EXPECT_EQ(s.starting("a=fingerprint:")[0], fingerprint);  // one transport

        if (kind == "video") {
            const std::string pt = std::to_string(c.videoPt);
            const std::string ssrc = std::to_string(kVideoSsrc);
            EXPECT_EQ(s.mline, mlineOf("video", c.videoPt));
            EXPECT_TRUE(s.has("a=sendonly"));
            EXPECT_TRUE(s.has("a=rtcp-mux"));
            EXPECT_TRUE(s.has("a=rtcp-rsize"));  // both offers ask for it
            // Exactly one codec line is answered for video, whatever the offer listed.
            EXPECT_EQ(s.starting("a=rtpmap:"), std::vector<std::string>{"a=rtpmap:" + pt + " H264/90000"});
            EXPECT_EQ(s.starting("a=fmtp:"), std::vector<std::string>{"a=fmtp:" + pt + " " + kProfile});
            std::vector<std::string> fb;
            for (const auto& f : c.videoFeedback)
                fb.push_back("a=rtcp-fb:" + pt + " " + f);
            EXPECT_EQ(s.starting("a=rtcp-fb:"), fb);
            // Both SSRC lines, cname first and then msid, with no other a=ssrc lines.
            EXPECT_EQ(s.starting("a=ssrc:"),
                      (std::vector<std::string>{"a=ssrc:" + ssrc + " cname:car-video",
                                                "a=ssrc:" + ssrc + " msid:car-stream car-video"}));
            EXPECT_TRUE(s.has("a=msid:car-stream car-video"));
            EXPECT_EQ(s.count("a=extmap:"), 0);  // no header extensions
        } else if (kind == "audio" && audio) {
            const std::string pt = std::to_string(c.opusPt);
            const std::string ssrc = std::to_string(kAudioSsrc);
            EXPECT_EQ(s.mline, mlineOf("audio", c.opusPt));
            EXPECT_TRUE(s.has("a=sendonly"));
            EXPECT_EQ(s.starting("a=rtpmap:"), std::vector<std::string>{"a=rtpmap:" + pt + " opus/48000/2"});
            EXPECT_EQ(s.starting("a=fmtp:"), std::vector<std::string>{"a=fmtp:" + pt + " minptime=10;useinbandfec=1"});
            EXPECT_EQ(s.count("a=rtcp-fb:"), 0);
            EXPECT_EQ(s.starting("a=ssrc:"),
                      (std::vector<std::string>{"a=ssrc:" + ssrc + " cname:car-audio",
                                                "a=ssrc:" + ssrc + " msid:car-stream car-audio"}));
        } else if (kind == "audio") {
            // Microphone off: the recvonly audio is answered inactive, its
            // codecs echoed, and no SSRC of ours.
            EXPECT_EQ(s.mline.rfind("m=audio 9 UDP/TLS/RTP/SAVPF ", 0), 0u);
            EXPECT_TRUE(s.has("a=inactive"));
            EXPECT_EQ(s.count("a=ssrc:"), 0);
            EXPECT_GE(s.count("a=rtpmap:"), 1);
        } else {
            // mlineOf ignores pt for the datachannel.
            EXPECT_EQ(s.mline, mlineOf("application", 0));
            EXPECT_TRUE(s.has("a=sctp-port:5000"));
            EXPECT_TRUE(s.has("a=max-message-size:262144"));
        }
    }

    // Our own parser reads the answer back.
    auto back = rtc::sdp::parse(sdp);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->media.size(), c.kinds.size());
    // Every section of the answer counts as accepted when the answer is parsed back.
    EXPECT_EQ(back->acceptedMedia().size(), c.kinds.size());

    // The first local candidate follows the answer, with the bundle mid.
    ASSERT_TRUE(peer.rec.waitCount("candidate", 1));
    auto events = peer.rec.events();
    // The first recorded event is the description, so the candidate came after the answer.
    ASSERT_EQ(events[0].what, "description");
    auto cand = peer.rec.of("candidate");
    EXPECT_EQ(cand[0].text.rfind("candidate:", 0), 0u);
    // The candidate event's extra field carries the mid, which must be the first offer section's.
    EXPECT_EQ(cand[0].extra, parsedOffer->media[0].mid);
}

INSTANTIATE_TEST_SUITE_P(Captured, OfferAnswer,
                         ::testing::Combine(::testing::ValuesIn(kOffers), ::testing::Bool()),
                         [](const auto& info) {
                             // The test name is the fixture's file name up to the first dot, with
                             // _mic or _nomic added.
                             std::string n = std::get<0>(info.param).file;
                             n = n.substr(0, n.find('.'));
                             return n + (std::get<1>(info.param) ? "_mic" : "_nomic");
                         });

// --- the offer parser and answer writer on hand-made cases -----------------

std::string answerFor(const std::string& offer, std::vector<rtc::sdp::LocalTrack> tracks = {})
{
    auto o = rtc::sdp::parse(offer);
    // A parse failure is recorded as a test failure, and the function returns an empty string.
    EXPECT_TRUE(o);
    if (!o)
        return {};
    // Fixed ICE credentials, fingerprint and session id, so answers differ only in what the offer
    // and tracks bring.
    rtc::sdp::AnswerParams p;
    p.iceUfrag = "uf";
    p.icePwd = "pw";
    p.fingerprintAlgorithm = "sha-256";
    p.fingerprint = "AA";
    p.sessionId = 7;
    return rtc::sdp::writeAnswer(*o, tracks, p);
}

// An H264 video track with SSRC 42. Only the mid and payload type vary between tests.
rtc::sdp::LocalTrack videoTrack(const std::string& mid, int pt = 96)
{
    rtc::sdp::LocalTrack t;
    t.kind = "video";
    t.mid = mid;
    t.payloadType = pt;
    t.encoding = "H264";
    t.clockRate = 90000;
    t.ssrc = 42;
    t.cname = "car-video";
    return t;
}

// Offer head with LF-only line endings.
const std::string kHead = "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n";
const std::string kIce = "a=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:sha-256 AB\n";

TEST(SdpParser, MidsFromIndexesWhenMissingAndLfLineEnds)
{
    std::string offer = kHead + kIce + "m=video 9 UDP/TLS/RTP/SAVPF 96\na=rtpmap:96 H264/90000\n" +
                        "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=rtpmap:111 opus/48000/2\n";
    auto o = rtc::sdp::parse(offer);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->media.size(), 2u);
    EXPECT_EQ(o->media[0].mid, "0");
    EXPECT_FALSE(o->media[0].midGiven);
    EXPECT_EQ(o->media[1].mid, "1");
    // The media section has no ICE lines of its own, so ufragOf falls back to the session-level
    // value.
    EXPECT_EQ(o->ufragOf(o->media[1]), "u");  // session level
    // No BUNDLE group: only the first section fits on our one transport.
    EXPECT_EQ(o->acceptedMedia(), std::vector<size_t>{0});
    // The answer uses CRLF even though the offer used LF.
    std::string a = answerFor(offer, {videoTrack("0")});
    EXPECT_NE(a.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
    // Port 0 in the answer rejects the audio section, which falls outside the one transport.
    EXPECT_NE(a.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_EQ(a.find("a=group:BUNDLE"), std::string::npos);
}

TEST(SdpParser, RefusesWhatIsNotAnSdp)
{
    std::string why;
    // Each input must fail: empty text, lines that are not of SDP form, o= before v=, an m-line
    // without its fields, a port above 65535, and text longer than kMaxTextSize.
    EXPECT_FALSE(rtc::sdp::parse("", &why));
    EXPECT_FALSE(rtc::sdp::parse("hello\r\nworld", &why));
    EXPECT_FALSE(rtc::sdp::parse("o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n", &why));
    EXPECT_FALSE(rtc::sdp::parse(kHead + "m=video\n", &why));
    EXPECT_FALSE(rtc::sdp::parse(kHead + "m=video 99999 RTP/AVP 96\n", &why));
    EXPECT_FALSE(rtc::sdp::parse(std::string(rtc::sdp::kMaxTextSize + 1, 'a'), &why));
    std::string many = kHead;
    // 65 media sections are more than the parser accepts, and it reports the reason as the string
    // checked below.
    for (int i = 0; i < 65; ++i)
        many += "m=video 9 RTP/AVP 96\n";
    EXPECT_FALSE(rtc::sdp::parse(many, &why));
    EXPECT_EQ(why, "too many media sections");
}

TEST(SdpParser, LinesWithControlCharactersAreIgnored)
{
    std::string offer = kHead + kIce + "a=group:BUNDLE 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\n" +
                        "a=rtpmap:96 H264/90000\na=fmtp:96 x=1\x0b\na=fmtp:96 y=2\r\na=mid:evil\rline\n" +
                        "a=mid:sp ace\n";
    auto o = rtc::sdp::parse(offer);
    ASSERT_TRUE(o);
    // The mid stays "0" despite the later a=mid lines, one with an embedded \r and one with a
    // space.
    EXPECT_EQ(o->media[0].mid, "0");
    ASSERT_TRUE(o->media[0].rtpMap(96));
    // The fmtp line ending in a vertical tab is dropped. The one ending in \r\n is kept with the
    // \r removed.
    EXPECT_EQ(o->media[0].rtpMap(96)->fmtps, std::vector<std::string>{"y=2"});
    std::string a = answerFor(offer);
    // No character below 0x20 other than CR and LF reaches the answer.
    for (char c : a)
        EXPECT_TRUE(c >= 0x20 || c == '\r' || c == '\n');
}

TEST(SdpAnswer, SectionsWithoutOurTrack)
{
    struct Case {
        const char* offered;
        const char* answered;
    } cases[] = {
        {"a=recvonly", "a=inactive"},
        {"a=sendrecv", "a=recvonly"},
        {"a=sendonly", "a=recvonly"},
        {"a=inactive", "a=inactive"},
        {"", "a=recvonly"},  // sendrecv by default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        // A VP8 offer with an rtx payload type, answered with no local track.
        std::string offer = kHead + kIce + "a=group:BUNDLE v\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\na=mid:v\n" +
                            c.offered + "\na=rtpmap:96 VP8/90000\na=rtpmap:97 rtx/90000\na=fmtp:97 apt=96\n";
        auto s = split(answerFor(offer));
        ASSERT_EQ(s.media.size(), 1u);
        // The m-line echoes every offered payload type, and their rtpmap and fmtp lines are kept.
        EXPECT_EQ(s.media[0].mline, "m=video 9 UDP/TLS/RTP/SAVPF 96 97");
        EXPECT_TRUE(s.media[0].has(c.answered));
        EXPECT_TRUE(s.media[0].has("a=rtpmap:96 VP8/90000"));
        EXPECT_TRUE(s.media[0].has("a=fmtp:97 apt=96"));
        EXPECT_EQ(s.media[0].count("a=ssrc:"), 0);
    }
}

TEST(SdpAnswer, TrackDirectionFollowsTheOffer)
{
    struct Case {
        const char* offered;
        const char* answered;
    } cases[] = {{"a=recvonly", "a=sendonly"}, {"a=sendrecv", "a=sendonly"}, {"a=sendonly", "a=inactive"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered);
        std::string offer = kHead + kIce + "a=group:BUNDLE 0\nm=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\n" +
                            c.offered + "\na=rtpmap:96 H264/90000\n";
        auto s = split(answerFor(offer, {videoTrack("0")}));
        EXPECT_TRUE(s.media[0].has(c.answered));
    }
}

TEST(SdpAnswer, RejectedAndUnknownSectionsStayOutOfTheBundle)
{
    std::string offer = kHead + kIce + "a=group:BUNDLE 0 1 2\n" +
                        "m=video 9 UDP/TLS/RTP/SAVPF 96\na=mid:0\na=rtpmap:96 H264/90000\n" +
                        "m=audio 0 UDP/TLS/RTP/SAVPF 111\na=mid:1\n" +  // rejected by the offerer
                        "m=text 9 RTP/AVP 98\na=mid:2\n" +               // not a kind we know
                        "m=audio 9 UDP/TLS/RTP/SAVPF 0\na=mid:3\n";      // outside the group
    auto s = split(answerFor(offer, {videoTrack("0")}));
    // Only the accepted section 0 stays in the answer's BUNDLE group.
    EXPECT_NE(std::find(s.session.begin(), s.session.end(), "a=group:BUNDLE 0"), s.session.end());
    ASSERT_EQ(s.media.size(), 4u);
    EXPECT_EQ(s.media[1].mline, "m=audio 0 UDP/TLS/RTP/SAVPF 111");
    // An unknown media kind is rejected with port 0, and its protocol and format are echoed.
    EXPECT_EQ(s.media[2].mline, "m=text 0 RTP/AVP 98");
    EXPECT_EQ(s.media[3].mline, "m=audio 0 UDP/TLS/RTP/SAVPF 0");
    // Rejected sections carry no ICE credentials but keep their mid.
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(s.media[i].count("a=ice-ufrag:"), 0);
        EXPECT_EQ(s.media[i].count("a=mid:"), 1);
    }
}

TEST(SdpAnswer, SetupAndLegacyDataChannel)
{
    std::string offer = kHead + kIce + "a=setup:active\na=group:BUNDLE d\n" +
                        "m=application 9 DTLS/SCTP 5000\na=mid:d\na=sctpmap:5000 webrtc-datachannel 1024\n";
    auto o = rtc::sdp::parse(offer);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->media[0].sctpPort, 5000);
    // The offer says active, so the offerer is the DTLS client and we are not.
    EXPECT_FALSE(rtc::sdp::weAreDtlsClient(o->setupOf(o->media[0])));
    auto s = split(answerFor(offer));
    ASSERT_EQ(s.media.size(), 1u);
    EXPECT_EQ(s.media[0].mline, "m=application 9 DTLS/SCTP 5000");
    EXPECT_TRUE(s.media[0].has("a=setup:passive"));
    // The legacy sctpmap line is answered, with 65535 in place of the offered 1024.
    EXPECT_TRUE(s.media[0].has("a=sctpmap:5000 webrtc-datachannel 65535"));
}

TEST(SdpAnswer, FeedbackIsWhatTheOfferAsksAndWeDo)
{
    std::string offer = kHead + kIce + "a=group:BUNDLE 0\nm=video 9 UDP/TLS/RTP/SAVPF 96 98\na=mid:0\n" +
                        "a=rtpmap:96 H264/90000\na=rtcp-fb:96 transport-cc\na=rtcp-fb:96 nack pli\n" +
                        "a=rtcp-fb:* goog-remb\na=rtpmap:98 H264/90000\na=rtcp-fb:98 nack\n";
    auto s = split(answerFor(offer, {videoTrack("0")}));
    // Only feedback both sides support is kept, for the track's payload type 96, so transport-cc
    // and the lines for 98 are dropped. The wildcard goog-remb is written out under 96.
    EXPECT_EQ(s.media[0].starting("a=rtcp-fb:"),
              (std::vector<std::string>{"a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 goog-remb"}));
}

}  // namespace

// --- real offerers accept our answer ----------------------------------------

namespace {

// A browser or GStreamer offerer driven by the helper script, with or without a data channel.
struct RealOfferer {
    const char* kind;
    bool dataChannel;
};

void PrintTo(const RealOfferer& r, std::ostream* os)
{
    *os << r.kind << (r.dataChannel ? " with a data channel" : "");
}

class AnswerAccepted : public ::testing::TestWithParam<RealOfferer> {};

TEST_P(AnswerAccepted, ByTheOfferer)
{
    const auto& p = GetParam();
    testsupport::TempDir dir;
    // The script gets the offerer kind and a temporary directory through which offer, answer and
    // result pass as files.
    std::vector<std::string> argv = {"/usr/bin/python3", rtctest::source_dir() + "/tests/rtc/answer_peer.py",
                                     p.kind, dir.path()};
    if (p.dataChannel)
        argv.push_back("datachannel");
    // Its own group: chromedriver and the browser go with it.
    testsupport::ChildProcess child(argv, {.own_group = true});
    ASSERT_TRUE(child.running());
    const std::string offerPath = dir.path() + "/offer.sdp";
    // Waits until the script has written its offer into the directory.
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::file_exists(offerPath); }, 60000));
    const std::string offer = testsupport::read_file(offerPath);

    // What the native sender does with it: the first H264 payload type,
    // the video and audio mids.
    auto o = rtc::sdp::parse(offer);
    ASSERT_TRUE(o);
    rtctest::PlainPeer peer;
    // Adds one track per RTP section, as the native sender would.
    for (const auto& m : o->media) {
        if (!m.isRtp())
            continue;
        rtctest::PlainPeer::TrackParams tp;
        tp.mid = m.mid;
        // Takes the first rtpmap whose encoding matches, compared in lower case. If none matches,
        // the track keeps its default payload type.
        for (const auto& r : m.rtpMaps) {
            std::string enc = r.encoding;
            for (auto& ch : enc)
                ch = char(std::tolower((unsigned char)ch));
            if ((m.type == "video" && enc == "h264") || (m.type == "audio" && enc == "opus")) {
                tp.payloadType = r.payloadType;
                break;
            }
        }
        // Any RTP section that is not video is treated as audio.
        if (m.type == "video") {
            tp.profile = kProfile;
            tp.ssrc = kVideoSsrc;
        } else {
            tp.codec = RTC_CODEC_OPUS;
            tp.ssrc = kAudioSsrc;
            tp.name = tp.trackId = "car-audio";
        }
        ASSERT_GT(peer.addTrack(tp), 0);
    }
    ASSERT_EQ(rtcSetRemoteDescription(peer.pc, offer.c_str(), "offer"), 0);
    ASSERT_TRUE(peer.rec.waitCount("description", 1));
    std::string answer = peer.rec.of("description")[0].text;
    // The sender's own patch, as it sends the answer.
    answer.insert(answer.find("m="), "a=msid-semantic: WMS car-stream\r\n");
    testsupport::write_file(dir.path() + "/answer.sdp", answer);
    // The empty marker file is written only after answer.sdp.
    testsupport::write_file(dir.path() + "/answer.sdp.done", "");

    const std::string resultPath = dir.path() + "/result.txt";
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::file_exists(resultPath); }, 60000));
    std::string result = testsupport::read_file(resultPath);
    // The script's result must begin with "ok"; on failure it and the answer are printed.
    EXPECT_EQ(result.rfind("ok", 0), 0u) << result << "\n" << answer;
    if (std::string(p.kind) == "chromium") {
        // For Chromium the result must also contain the text "stable recvonly,recvonly".
        EXPECT_NE(result.find("stable recvonly,recvonly"), std::string::npos) << result;
    }
    child.stop();
}

INSTANTIATE_TEST_SUITE_P(Real, AnswerAccepted,
                         ::testing::Values(RealOfferer{"webrtcbin", false}, RealOfferer{"webrtcbin", true},
                                           RealOfferer{"chromium", false}, RealOfferer{"chromium", true}),
                         [](const auto& info) {
                             // Test names are the offerer kind, with _datachannel added for the
                             // data-channel variant.
                             return std::string(info.param.kind) + (info.param.dataChannel ? "_datachannel" : "");
                         });

}  // namespace
