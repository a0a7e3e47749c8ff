// Real WebRTC receivers for tests, as child processes speaking JSON lines
// (see webrtc_peer.py and chromium_peer.py beside this file): both make an
// offer, take an answer and trickled candidates, decode what arrives and
// report statistics on request.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/peer_process.h"
#include "support/support.h"

namespace testsupport {

struct PeerOptions {
    bool video = true;
    bool audio = true;
    bool data = true;
    bool relay_only = false;
    // webrtcbin: offer the transport-wide sequence number extension, so
    // that its RTP session sends transport-cc feedback.
    bool transport_cc = false;
    // A TURN server in our configuration's form,
    // "turn:user:password@host:port?transport=udp|tcp"; "" for none.
    std::string turn;
    // webrtcbin: addresses to gather on (it stays off other interfaces).
    std::vector<std::string> local_ips = {"127.0.0.1"};
};

// Why a peer cannot run on this machine, or "" when it can.
std::string webrtcbin_missing();
std::string chromium_missing();

// The peers; their logs and profile live in `dir`.
std::unique_ptr<PeerProcess> start_webrtcbin_peer(const PeerOptions& options, const TempDir& dir);
std::unique_ptr<PeerProcess> start_chromium_peer(const PeerOptions& options, const TempDir& dir);

// A file beside this one in the source tree.
std::string support_file(const std::string& name);

}  // namespace testsupport
