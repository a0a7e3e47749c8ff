// One call between our Session and a real receiver (webrtcbin or
// Chromium, see tests/support/webrtc_peers.h): the offer/answer and the
// trickled candidates both ways, then our media in real time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rtc/transport.h"
#include "rtc/transport/ice_session.h"
#include "sdp_answer.h"
#include "session_helpers.h"
#include "support/peer_process.h"
#include "support/media_clips.h"
#include "support/rtp_tools.h"
#include "support/webrtc_peers.h"

namespace transport_test {

// A peer's data channel message saying it opened.
bool channel_open(const testsupport::PeerMessage& m);

// Asks the peer for statistics until pred holds or timeout_ms pass; the
// last answer goes to *last.
bool stats_until(testsupport::PeerProcess& peer, const std::function<bool(const testsupport::PeerMessage&)>& pred,
                 int timeout_ms, testsupport::PeerMessage* last);

class PeerCall {
public:
    PeerCall(testsupport::PeerProcess* peer, const rtc::transport::Config& config, const AnswerOptions& options);
    ~PeerCall();

    // Which candidates travel (all, unless set before negotiate()).
    std::function<bool(const std::string&)> keep_local;
    std::function<bool(const std::string&)> keep_remote;

    // Waits for the offer, makes our session, starts it and answers;
    // alter may change the offer as we read it.
    bool negotiate(int timeout_ms, std::string* why, const std::function<void(Offer*)>& alter = {});

    rtc::transport::Session* session() { return session_.get(); }
    Recorder& recorder() { return recorder_; }
    const Answer& answer() const { return answer_; }
    const Offer& offer() const { return offer_; }
    // Drops our session (closed first); the peer stays.
    void end();
    // For failure messages: our states, candidates both ways, what the
    // peer said.
    std::string describe() const;

private:
    void on_peer(const testsupport::PeerMessage& m);

    testsupport::PeerProcess* peer_;
    rtc::transport::Config config_;
    AnswerOptions options_;
    Recorder recorder_;
    Offer offer_;
    Answer answer_;
    mutable std::mutex mu_;
    std::unique_ptr<rtc::transport::Session> session_;
    int remote_candidates_ = 0;
    std::vector<std::string> early_;  // remote candidates before the session
    bool remote_done_ = false;
    // Ours go out only after the answer, as signalling would carry them: a
    // candidate ahead of the answer is not reliably kept by webrtcbin, and
    // a relay-only peer that loses it never reaches us.
    std::mutex local_mu_;
    bool answered_ = false;
    std::vector<std::string> held_local_;
};

// Sends the clips as RTP through a session in real time (30 fps video,
// 20 ms audio), answers NACKs from its history and PLIs with the next key
// frame, and can lose every Nth video packet on purpose.
class MediaPump {
public:
    MediaPump(rtc::transport::Session* session, Recorder* recorder, const Answer& answer,
              const testsupport::MediaClips& clips);
    ~MediaPump();

    // first_frame: where in the clip to begin (a non-key frame makes a
    // browser ask for a key frame at once).
    void start(size_t first_frame = 0);
    void stop();
    void drop_every(int n) { drop_every_ = n; }

    testsupport::RtcpFeedback feedback() const;
    std::set<uint16_t> dropped() const;
    int resent() const { return resent_; }
    int send_failures() const { return send_failures_; }
    int keyframes_sent() const { return keyframes_sent_; }
    // Key frames sent because a PLI or FIR asked for one.
    int keyframes_for_pli() const { return keyframes_for_pli_; }

private:
    void run(size_t first_frame);
    void send_video();
    void handle_rtcp();
    // Adds the transport-wide sequence number extension when negotiated.
    void add_transport_seq(std::vector<uint8_t>* packet);

    rtc::transport::Session* session_;
    Recorder* recorder_;
    Answer answer_;
    const testsupport::MediaClips& clips_;
    testsupport::RtpPacketizer video_, audio_;
    uint16_t transport_seq_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> drop_every_{0};
    std::atomic<int> resent_{0}, send_failures_{0}, keyframes_sent_{0}, keyframes_for_pli_{0};

    // The pump's thread, and the getters under mu_.
    mutable std::mutex mu_;
    testsupport::RtcpFeedback feedback_;
    std::set<uint16_t> dropped_;
    std::map<uint16_t, std::vector<uint8_t>> history_;
    size_t rtcp_seen_ = 0;
    size_t frame_ = 0;
    uint32_t video_ts_ = 1000, audio_ts_ = 2000;
    size_t audio_frame_ = 0;
    uint64_t video_packets_ = 0;
    bool want_key_ = false;
    int plis_seen_ = 0;
};

// Cases with a webrtcbin peer on the media clips: skipped where either is
// missing; every ICE thread has ended after each case.
template <class Base = ::testing::Test>
class WebrtcbinCase : public Base {
protected:
    void SetUp() override
    {
        if (std::string why = testsupport::webrtcbin_missing(); !why.empty())
            GTEST_SKIP() << why;
        if (!testsupport::media_clips().error.empty())
            GTEST_SKIP() << testsupport::media_clips().error;
    }
    void TearDown() override { EXPECT_TRUE(rtc::transport::wait_for_sessions_ended(10000)); }
};

}  // namespace transport_test
