// A stand-in for the native sender behind its own header: it records what
// the push loop and the signaling client hand it, and can answer offers
// the way the sender does (through the send queue, with our member id).
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct webrtcpush_app;

namespace fake_sender {

struct state_t {
    std::mutex mu;
    int start_result = 0;
    bool answer_offers = false;
    std::string refused_sdp;  // an offer of this text is refused (-1)
    bool active = false;      // a peer connection exists
    bool media_open = false;  // video is open
    int starts = 0, stops = 0, resets = 0;
    std::vector<std::string> offers;
    std::vector<std::string> candidates;  // compact JSON of each object
    std::vector<std::string> calls;       // "offer <sdp>" and "candidate <json>" in order
    // what the context held at the start
    std::string dev, camera, mic_device;
    int mic_enabled = -1;
    webrtcpush_app* app = nullptr;
};

state_t& state();
void reset();

}  // namespace fake_sender
