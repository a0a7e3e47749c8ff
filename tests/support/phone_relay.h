// The phone app's part of a call, for a real receiver (webrtc_peers.h): its
// offer and candidates go to the device through the local signaling server
// in the forms the app sends, the device's answer and candidates come back
// to the receiver, and the receiver's statistics tell when it decodes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "support/peer_process.h"
#include "support/ws_server.h"

namespace testsupport {

// What a receiver must have decoded to count as receiving the stream.
struct DecodeGoal {
    int video_frames = 30;
    int key_frames = 1;
    int audio_packets = 50;
};

// True when a "stats" report of either receiver meets the goal (Chromium's
// getStats names or webrtcbin's decoder counts).
bool decoded(const PeerMessage& stats, const DecodeGoal& goal = {});

class PhoneRelay {
public:
    // Device messages the server received before now belong to earlier
    // peers and are not relayed.
    PhoneRelay(WsServer& server, PeerProcess& peer);
    // The receiver's offer and candidates go to `to_device` instead of
    // through the server (for a sender that a test routes by hand); the
    // device's messages still come back from the server.
    PhoneRelay(WsServer& server, PeerProcess& peer, std::function<void(const PeerMessage&)> to_device);

    // Relays both ways, asking for statistics every 500 ms once the offer
    // went out, until a report meets the goal (true) or timeout_ms passed.
    // `last` gets the newest report. May be called again to go on.
    bool until_decoded(int timeout_ms, std::string* last, const DecodeGoal& goal = {});

private:
    void to_device(const PeerMessage& m);
    void to_peer(const std::string& text);

    WsServer& server_;
    PeerProcess& peer_;
    size_t seen_device_;
    size_t seen_peer_ = 0;
    bool offered_ = false;
    std::function<void(const PeerMessage&)> device_sink_;
};

}  // namespace testsupport
