// Just enough SDP for the transport tests, which run below the peer
// connection that normally writes it: read a browser's or webrtcbin's offer
// and answer it with send-only H.264 and Opus and the data channel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/transport.h"

namespace transport_test {

struct OfferMedia {
    std::string kind;  // "video", "audio", "application"
    std::string mid;
    std::string proto;
    std::vector<int> payloads;
    std::vector<std::string> rtpmaps;  // "pt name/rate[/ch]"
    std::vector<std::string> fmtps;    // "pt params"
    std::vector<std::string> extmaps;  // "id uri"
    uint16_t sctp_port = 5000;
};

struct Offer {
    std::string ice_ufrag, ice_pwd;
    std::string fingerprint_algorithm, fingerprint;
    std::string setup;
    std::vector<OfferMedia> media;
};

bool parse_offer(const std::string& sdp, Offer* out);

struct AnswerOptions {
    rtc::transport::DtlsRole our_role = rtc::transport::DtlsRole::Client;  // a=setup:active
    uint32_t video_ssrc = 0x1234abcd;
    uint32_t audio_ssrc = 0x5678ef01;
    bool remb = true;  // a=rtcp-fb goog-remb, so browsers send REMB
    // Accept the transport-wide sequence number extension when offered
    // (and with it transport-cc feedback instead of REMB from browsers).
    bool transport_cc = false;
};

struct Answer {
    std::string sdp;
    int video_pt = -1;  // -1: no video accepted
    int audio_pt = -1;
    int transport_cc_id = 0;  // header extension id on our video, 0: none
    bool data = false;
    rtc::transport::RemoteParams remote;  // for Session::set_remote
};

Answer build_answer(const Offer& offer, const rtc::transport::LocalParams& local, const AnswerOptions& options);

}  // namespace transport_test
