// Our session sending to a real receiver, webrtcbin or Chromium, directly
// or with the receiver behind a TURN relay (UDP or TCP to coturn), and the
// receiver's feedback doing its work: a PLI brings our next key frame,
// dropped packets come back as NACKs naming them, our resends keep the
// picture decoding, and the receiver's bandwidth feedback reaches our RTCP
// callback: REMB from Chromium; webrtcbin's RTP session has no REMB at
// all, but sends transport-cc feedback once our video carries the
// transport-wide sequence number extension.
//
// webrtcbin stays on loopback (coturn relays from 127.0.0.2, so only the
// relay can reach it). Chromium gathers nothing on loopback alone, so its
// cases run in a network namespace of their own (see netns.h).
#include <gtest/gtest.h>

#include "peer_call.h"
#include "rtc/transport/ice_session.h"
#include "support/coturn.h"
#include "support/media_clips.h"
#include "support/netns.h"
#include "support/support.h"
#include "support/webrtc_peers.h"

using namespace rtc::transport;
using namespace transport_test;
using testsupport::NetNamespace;
using testsupport::PeerMessage;

namespace {

enum class Receiver { Webrtcbin, Chromium };
enum class Route { Host, TurnUdp, TurnTcp };

struct Case {
    const char* name;
    Receiver receiver;
    Route route;
    DtlsRole our_role = DtlsRole::Client;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// What differs between the receivers: how their statistics name things,
// how they are made to ask for a key frame, and which bandwidth feedback
// they send.
struct ReceiverTraits {
    const char* frames;
    const char* keyframes;
    const char* audio;
    // Where the pump begins: inside a group of pictures Chromium asks for
    // a key frame at once; webrtcbin is told to instead.
    size_t first_frame;
    bool asks_key_on_command;
    bool sends_remb;
    bool sends_transport_cc;
};

const ReceiverTraits& traits(Receiver r)
{
    static const ReceiverTraits webrtcbin{"video_frames", "video_keyframes", "audio_frames", 0, true, false, true};
    static const ReceiverTraits chromium{"inbound.video.framesDecoded", "inbound.video.keyFramesDecoded",
                                         "inbound.audio.packetsReceived", 7, false, true, false};
    return r == Receiver::Webrtcbin ? webrtcbin : chromium;
}

class ReceiverFeedback : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        const Case& c = GetParam();
        std::string why = c.receiver == Receiver::Chromium ? testsupport::chromium_missing()
                                                            : testsupport::webrtcbin_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (!testsupport::media_clips().error.empty())
            GTEST_SKIP() << testsupport::media_clips().error;
        if (c.receiver == Receiver::Chromium) {
            ns_ = std::make_unique<NetNamespace>();
            if (!ns_->ok())
                GTEST_SKIP() << ns_->error();
        }
    }
    void TearDown() override
    {
        EXPECT_TRUE(wait_for_sessions_ended(10000));
        turn_.reset();
        ns_.reset();
    }

    bool chromium() const { return GetParam().receiver == Receiver::Chromium; }

    Config config() const
    {
        if (!chromium())
            return loopback_config();
        Config c;
        c.local_addresses = {NetNamespace::kAddress0};
        return c;
    }

    // In the namespace the relay shares our address: libnice pins host
    // sockets to their interface (IP_UNICAST_IF), and with both veth ends
    // in one namespace an address on the far end is never reached from v0.
    testsupport::Coturn::Options turn_options() const
    {
        testsupport::Coturn::Options o;
        if (chromium()) {
            o.listen_ip = NetNamespace::kAddress0;
            o.relay_ip = NetNamespace::kAddress0;
        } else {
            o.relay_ip = "127.0.0.2";
        }
        return o;
    }

    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<testsupport::Coturn> turn_;
};

TEST_P(ReceiverFeedback, DecodesAndItsFeedbackReachesUs)
{
    const Case& c = GetParam();
    const ReceiverTraits& rx = traits(c.receiver);
    const bool relayed = c.route != Route::Host;
    const bool tcp = c.route == Route::TurnTcp;

    testsupport::PeerOptions po;
    po.data = !relayed;
    po.transport_cc = rx.sends_transport_cc;
    if (relayed) {
        turn_ = std::make_unique<testsupport::Coturn>(turn_options());
        ASSERT_TRUE(turn_->ready()) << turn_->log();
        po.relay_only = true;
        po.turn = turn_->url(tcp);
    }
    testsupport::TempDir dir;
    auto peer = chromium() ? testsupport::start_chromium_peer(po, dir) : testsupport::start_webrtcbin_peer(po, dir);
    AnswerOptions opt;
    opt.our_role = c.our_role;
    opt.transport_cc = rx.sends_transport_cc;
    PeerCall call(peer.get(), config(), opt);
    std::string why;
    ASSERT_TRUE(call.negotiate(60000, &why)) << why << peer->log();
    ASSERT_GE(call.answer().video_pt, 0);
    ASSERT_GE(call.answer().audio_pt, 0);
    EXPECT_EQ(rx.sends_transport_cc, call.answer().transport_cc_id > 0);
    // Connected only once SCTP is up too, where a channel was offered.
    ASSERT_TRUE(call.recorder().wait_state(State::Connected, 40000))
        << call.describe() << "\n" << peer->log() << (turn_ ? turn_->log() : "");
    if (po.data) {
        EXPECT_TRUE(peer->wait_for("datachannel", nullptr, 10000, channel_open)) << peer->log();
    }
    if (relayed) {
        // The peer's checks may reach us before its relay candidate does:
        // the pair then names it peer-reflexive, from the relayed address.
        std::string local, remote;
        ASSERT_TRUE(call.session()->selected_pair(&local, &remote));
        EXPECT_TRUE(turn_->relays(remote)) << remote;
    }

    MediaPump pump(call.session(), &call.recorder(), call.answer(), testsupport::media_clips());
    pump.start(rx.first_frame);
    PeerMessage st;
    ASSERT_TRUE(stats_until(
        *peer, [&](const PeerMessage& m) { return m.num(rx.frames) >= 30 && m.num(rx.audio) >= 25; }, 30000, &st))
        << st.json << "\n" << peer->log();

    // A PLI (or FIR) arrives unprotected in our RTCP callback and the pump
    // answers it by going on from the clip's next key frame at once.
    if (rx.asks_key_on_command)
        peer->send("keyframe");
    ASSERT_TRUE(testsupport::eventually([&] { return pump.feedback().plis + pump.feedback().firs > 0; }, 15000))
        << "RTCP so far: " << call.recorder().rtcp().size() << "\n" << peer->log();
    EXPECT_TRUE(testsupport::eventually([&] { return pump.keyframes_for_pli() > 0; }, 5000));
    EXPECT_TRUE(stats_until(*peer, [&](const PeerMessage& m) { return m.num(rx.keyframes) >= 1; }, 10000, &st))
        << st.json;

    // Lost packets come back as NACKs naming them; our answers repair the
    // stream and decoding goes on.
    pump.drop_every(40);
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            auto d = pump.dropped();
            for (uint16_t s : pump.feedback().nacked)
                if (d.count(s))
                    return true;
            return false;
        },
        15000))
        << "NACK messages " << pump.feedback().nack_packets << ", asked for " << pump.feedback().nacked.size()
        << ", dropped " << pump.dropped().size() << ", RTCP " << call.recorder().rtcp().size() << "\n"
        << peer->log();
    EXPECT_TRUE(testsupport::eventually([&] { return pump.resent() > 0; }, 5000));
    const double frames = st.num(rx.frames);
    EXPECT_TRUE(stats_until(
        *peer, [&](const PeerMessage& m) { return m.num(rx.frames) >= frames + 30; }, 20000, &st))
        << st.json;
    if (chromium()) {
        // The browser's own count agrees that it asked.
        EXPECT_GE(st.num("inbound.video.nackCount"), 1) << st.json;
        EXPECT_GE(st.num("inbound.video.pliCount") + st.num("inbound.video.firCount"), 1) << st.json;
    }

    // REMB comes with the answer's goog-remb, some seconds into the call.
    if (rx.sends_remb) {
        EXPECT_TRUE(testsupport::eventually([&] { return !pump.feedback().remb_bitrates.empty(); }, 20000))
            << "RTCP so far: " << call.recorder().rtcp().size();
        if (!pump.feedback().remb_bitrates.empty()) {
            EXPECT_GT(pump.feedback().remb_bitrates.back(), 30000u);
        }
    }
    if (rx.sends_transport_cc) {
        EXPECT_TRUE(testsupport::eventually([&] { return pump.feedback().transport_cc > 0; }, 10000))
            << "RTCP so far: " << call.recorder().rtcp().size();
    }
    EXPECT_GT(pump.feedback().receiver_reports, 0);
    EXPECT_EQ(0, pump.feedback().malformed);
    EXPECT_EQ(0, pump.send_failures());
    pump.stop();

    if (relayed) {
        if (chromium()) {
            EXPECT_NE(std::string::npos, st.str("pair.local").find("relay")) << st.json;
        }
        EXPECT_EQ(tcp, turn_->tcp_clients() > 0) << turn_->log();
        EXPECT_GE(turn_->allocations(), 1) << turn_->log();
    }

    // Our close_notify reaches the browser: its DTLS transport closes at
    // once (its connection state only turns disconnected seconds later, on
    // ICE). webrtcbin reports neither.
    call.end();
    if (chromium()) {
        EXPECT_TRUE(stats_until(*peer, [](const PeerMessage& m) { return m.str("dtls") == "closed"; }, 15000, &st))
            << st.json;
    }
}

// webrtcbin's host case runs with us in both DTLS roles; Chromium's GCM
// profile as DTLS server has a case of its own in chromium_test.cpp.
const Case kCases[] = {
    {"WebrtcbinHost", Receiver::Webrtcbin, Route::Host},
    {"WebrtcbinHostOurDtlsServer", Receiver::Webrtcbin, Route::Host, DtlsRole::Server},
    {"WebrtcbinTurnUdp", Receiver::Webrtcbin, Route::TurnUdp},
    {"WebrtcbinTurnTcp", Receiver::Webrtcbin, Route::TurnTcp},
    {"ChromiumHost", Receiver::Chromium, Route::Host},
    {"ChromiumTurnUdp", Receiver::Chromium, Route::TurnUdp},
    {"ChromiumTurnTcp", Receiver::Chromium, Route::TurnTcp},
};

INSTANTIATE_TEST_SUITE_P(Transport, ReceiverFeedback, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
