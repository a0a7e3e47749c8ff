// Remote offers are outside text: parse anything, answer what parses, and
// check that the answer is clean SDP that parses again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto offer = rtc::sdp::parse(text);
    if (!offer)
        return 0;
    std::vector<rtc::sdp::LocalTrack> tracks;
    for (const auto& m : offer->media) {
        if (!m.isRtp())
            continue;
        rtc::sdp::LocalTrack t;
        t.kind = m.type;
        t.mid = m.mid;
        t.payloadType = m.rtpMaps.empty() ? 96 : m.rtpMaps.front().payloadType;
        t.encoding = m.type == "video" ? "H264" : "opus";
        t.clockRate = m.type == "video" ? 90000 : 48000;
        t.ssrc = 1;
        t.cname = "c";
        t.msid = "s";
        t.trackId = "t";
        tracks.push_back(t);
        for (const auto& c : m.candidates)
            if (c.find('\r') != std::string::npos || c.find('\n') != std::string::npos)
                abort();
    }
    (void)offer->acceptedMedia();
    rtc::sdp::AnswerParams p;
    p.iceUfrag = "u";
    p.icePwd = "p";
    p.fingerprintAlgorithm = "sha-256";
    p.fingerprint = "AA";
    std::string answer = rtc::sdp::writeAnswer(*offer, tracks, p);
    for (size_t i = 0; i < answer.size(); ++i) {
        unsigned char c = answer[i];
        if (c == '\n' && (i == 0 || answer[i - 1] != '\r'))
            abort();  // every line ends in CRLF
        if (c == '\r' && (i + 1 >= answer.size() || answer[i + 1] != '\n'))
            abort();  // no CR of the offer's reaches the answer
        if (c < 0x20 && c != '\r' && c != '\n' && c != '\t')
            abort();
    }
    auto back = rtc::sdp::parse(answer);
    if (!back || back->media.size() != offer->media.size())
        abort();
    return 0;
}
