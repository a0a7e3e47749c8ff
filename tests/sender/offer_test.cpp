// Offer handling on the real library (plain RTP on loopback): parsing
// rules, peer replacement, candidates both ways, the answer's patches.
#include <gtest/gtest.h>

#include <atomic>

#include <regex>

#include "core/settings.h"
#include "logger/logger.h"
#include "rtc/transport/ice_server.h"
#include "sender_fixture.h"
#include "support/netns.h"
#include "support/support.h"
#include "video/sources/audio_source.h"

using namespace sendertest;
using testsupport::eventually;
using testsupport::LogCapture;

namespace {

// Reads a captured offer from tests/rtc/data under VC_SOURCE_DIR, a path fixed at build time, so
// the test does not depend on the directory it runs in.
std::string fixture(const std::string& name)
{
    return testsupport::read_file(std::string(VC_SOURCE_DIR) + "/tests/rtc/data/" + name);
}

// The line already ends in CRLF, so offer() can append it straight after the ice-pwd line, at
// session level or inside the first media section.
const char* const kFingerprint =
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:"
    "88:99\r\n";

// An offer built from parts: the session head with the ufrag, then media
// sections.
std::string offer(const std::string& ufrag, const std::string& sections, bool ufrag_in_session = true)
{
    // The session head always comes first; the ICE credentials and fingerprint join it only when
    // ufrag_in_session is true.
    std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    if (ufrag_in_session)
        s += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" + kFingerprint;
    s += sections;
    // Otherwise the credentials go just after the first m= line: find the CRLF that ends it and
    // insert 2 bytes later, ahead of its c= line. The sections must then hold at least one m=
    // line.
    if (!ufrag_in_session) {
        auto at = s.find("\r\n", s.find("m="));
        s.insert(at + 2, "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n" + kFingerprint);
    }
    return s;
}

// pts is the m-line's space-separated payload list, such as "100 96" for VP8 first. A null mid
// leaves out a=mid, so the parser has to fall back to the m-line's index; attrs are appended after
// rtcp-mux.
std::string video(const std::string& pts, const std::string& attrs, const char* mid = "0")
{
    std::string s = "m=video 9 UDP/TLS/RTP/SAVPF " + pts + "\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n";
    if (mid)
        s += std::string("a=mid:") + mid + "\r\n";
    return s + "a=recvonly\r\na=rtcp-mux\r\n" + attrs;
}

// Always one Opus payload at 111; a null mid works as in video().
std::string audio(const char* mid = "1")
{
    std::string s = "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\n";
    if (mid)
        s += std::string("a=mid:") + mid + "\r\n";
    return s + "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
}

// The one H264 payload most cases use, with packetization-mode=1.
const std::string kH264_96 =
    "a=rtpmap:96 H264/90000\r\na=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";

// Each case feeds one SDP to rtc_parse_offer. When ok is false, only the return value is checked.
TEST(OfferParse, Table)
{
    // video_mline is the index of the video m-line among all m-lines. In the two fixture cases, -2
    // stands for a payload type the test does not pin down.
    struct Case {
        const char* name;
        std::string sdp;
        bool ok;
        int video_pt, video_mline;
        std::string video_mid;
        bool has_audio;
        std::string audio_mid;
        int audio_pt;
        std::string ufrag;
    } cases[] = {
        {"VP8 before H264", offer("u1", video("100 96", "a=rtpmap:100 VP8/90000\r\n" + kH264_96)), true, 96, 0, "0",
         false, "", -1, "u1"},
        {"VP8 only", offer("u1", video("100", "a=rtpmap:100 VP8/90000\r\n")), false, -1, 0, "0", false, "", -1, "u1"},
        {"empty", "", false, -1, -1, "", false, "", -1, ""},
        {"no ufrag", "v=0\r\n" + video("96", kH264_96), false, 96, 0, "0", false, "", -1, ""},
        {"no a=mid: the m-line indexes", offer("u1", video("96", kH264_96, nullptr) + audio(nullptr)), true, 96, 0,
         "0", true, "1", 111, "u1"},
        {"audio first without a=mid: audio's own index", offer("u1", audio(nullptr) + video("96", kH264_96, nullptr)),
         true, 96, 1, "1", true, "0", 111, "u1"},
        {"ufrag inside the first section", offer("in", video("96", kH264_96), false), true, 96, 0, "0", false, "", -1,
         "in"},
        {"lower-case codec names and a later mid wins",
         offer("u1", video("97", "a=mid:v\r\na=rtpmap:97 h264/90000\r\n") + audio("a")), true, 97, 0, "v", true, "a",
         111, "u1"},
        {"mode 1 preferred among H264 payloads",
         offer("u1", video("102 104", "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=0;profile-level-id="
                                      "42e01f\r\na=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=1;profile-"
                                      "level-id=42e01f\r\n")),
         true, 104, 0, "0", false, "", -1, "u1"},
        {"first H264 without any mode 1",
         offer("u1", video("102 104", "a=rtpmap:102 H264/90000\r\na=rtpmap:104 H264/90000\r\n")), true, 102, 0, "0",
         false, "", -1, "u1"},
        {"Chromium, audio first", fixture("chrome_audio_video.sdp"), true, -2, 1, "1", true, "0", 111, "sQ3+"},
        {"webrtcbin, video then audio", fixture("webrtcbin_video_audio.sdp"), true, 96, 0, "video0", true, "audio1",
         -2, "cB6Q3Vq/fh4vsUTHmYZuW9RSa4GRx/42"},
    };
    for (const auto& k : cases) {
        rtc_offer_info o;
        EXPECT_EQ(rtc_parse_offer(k.sdp, &o), k.ok) << k.name;
        if (!k.ok)
            continue;
        // -2 accepts any non-negative video payload; the captured offers fix their own numbers.
        if (k.video_pt != -2) {
            EXPECT_EQ(o.video_pt, k.video_pt) << k.name;
        } else {
            EXPECT_GE(o.video_pt, 0) << k.name;
        }
        EXPECT_EQ(o.video_mline, k.video_mline) << k.name;
        EXPECT_EQ(o.video_mid, k.video_mid) << k.name;
        EXPECT_EQ(o.has_audio, k.has_audio) << k.name;
        EXPECT_EQ(o.audio_mid, k.audio_mid) << k.name;
        // For audio, -2 skips the payload check entirely.
        if (k.audio_pt != -2) {
            EXPECT_EQ(o.audio_pt, k.audio_pt) << k.name;
        }
        EXPECT_EQ(o.ufrag, k.ufrag) << k.name;
    }
}

// Whichever payload the parser picks from the captured offer, that payload's own fmtp line must
// carry packetization-mode=1.
TEST(OfferParse, ChromiumsH264ChoiceAnnouncesMode1)
{
    const std::string sdp = fixture("chrome_audio_video.sdp");
    rtc_offer_info o;
    ASSERT_TRUE(rtc_parse_offer(sdp, &o));
    EXPECT_NE(sdp.find("a=fmtp:" + std::to_string(o.video_pt) + " level-asymmetry-allowed=1;packetization-mode=1"),
              std::string::npos);
}

// rtc_patch_answer puts an msid-semantic line before the first m= line. It puts the sprop value
// right after the profile-level-id value, ahead of the rest of the fmtp parameters, and logs one
// line for each patch.
TEST(AnswerPatch, SpropAndMsidSemantic)
{
    LogCapture log;
    const std::string base = "v=0\r\ns=-\r\nm=video 9 X 96\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n";
    std::string s = rtc_patch_answer(base, "Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==");
    EXPECT_NE(s.find("a=msid-semantic: WMS car-stream\r\nm=video"), std::string::npos);
    EXPECT_NE(s.find("profile-level-id=42e01f;sprop-parameter-sets=Z0LAH9oBQBbsBEAAAAMAQAAADyPGDKg=,aM4PyA==;"
                     "packetization-mode=1"),
              std::string::npos);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: SDP answer patched with sprop-parameter-sets"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: SDP answer patched with msid-semantic"));

    // Already there: unchanged.
    EXPECT_EQ(rtc_patch_answer(s, "X"), s);
    // No sprop yet: only the msid line.
    EXPECT_EQ(rtc_patch_answer(base, nullptr).find("sprop"), std::string::npos);
    log.clear();
    // The msid line is already present, and there is no fmtp with a profile-level-id to attach the
    // sprop to, so only the warning is left to check.
    rtc_patch_answer("v=0\r\na=msid-semantic: WMS x\r\nm=video 9 X 96\r\n", "S,P");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "libdatachannel: SDP answer missing profile-level-id, sprop not patched"));
}

class Offer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The global recorder pointers point at this fixture's members before any call can reach
        // them. TearDown clears them only after the ops are reset.
        lib_rec() = &lib_;
        sig_rec() = &sig_;
        record_teardown();
        record_signaling();
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_PLAIN_RTP, "127.0.0.1");
        app_.member_id = "m-1";
        // The refused-offer dump limit is reset, so that RefusedOfferFloodKeepsTheLogSmall can
        // count its dumps from a fresh start.
        rtc_client_reset_offer_dumps_for_test();
        c_ = rtc_client_create_for_test(&app_);
    }
    void TearDown() override
    {
        // The microphone is detached before the client stops and is itself stopped only
        // afterwards. The client therefore never holds a source that has already been stopped.
        if (c_)
            c_->audio_src = nullptr;
        rtc_client_stop(&app_);
        if (mic_)
            audio_source_stop(mic_);
        // Puts back the ICE transport, which a test may have changed.
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
        rtc_sender_reset_lib_ops();
        rtc_sender_reset_signal_ops();
        lib_rec() = nullptr;
        sig_rec() = nullptr;
    }
    // GTEST_SKIP here only leaves this helper, so each caller checks IsSkipped() afterwards.
    void with_microphone()
    {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the test tone runs GStreamer, which is not built for ThreadSanitizer";
#endif
        std::string err;
        mic_ = audio_source_start("test", &err);
        ASSERT_NE(mic_, nullptr) << err;
        c_->audio_src = mic_;
    }
    // These read the client's fields under its state_lock, the lock they are held under.
    int pc() { std::lock_guard<std::mutex> lk(c_->state_lock); return c_->pc; }
    int video_track() { std::lock_guard<std::mutex> lk(c_->state_lock); return c_->video_track; }
    int audio_track() { std::lock_guard<std::mutex> lk(c_->state_lock); return c_->audio_track; }
    // True once any recorded signalling message contains the quoted word answer.
    bool answered()
    {
        for (auto& m : sig_.messages())
            if (m.find("\"answer\"") != std::string::npos)
                return true;
        return false;
    }
    // Builds the JSON object that signalling would deliver: the candidate string plus sdpMid when
    // mid is given. The test releases its own reference afterwards.
    void add_remote(const std::string& cand, const char* mid = "0")
    {
        JsonObject* o = json_object_new();
        json_object_set_string_member(o, "candidate", cand.c_str());
        if (mid)
            json_object_set_string_member(o, "sdpMid", mid);
        rtc_client_handle_remote_ice(&app_, o);
        json_object_unref(o);
    }

    // lib_ records library calls as text such as "close 3"; sig_ keeps the outgoing signalling
    // messages.
    LibRecorder lib_;
    SignalRecorder sig_;
    webrtcpush_app app_;
    rtc_client* c_ = nullptr;
    audio_source* mic_ = nullptr;
};

TEST_F(Offer, VideoOnlyOfferIsAnsweredWithCandidatesAfterTheAnswer)
{
    LogCapture log;
    // VP8 comes first in the list, yet the H264 payload 96 is chosen and answered.
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("100 96", "a=rtpmap:100 VP8/90000\r\n" + kH264_96)).c_str()), 0);
    EXPECT_EQ(rtc_client_is_active(&app_), 1);
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: applying offer mid=0 pt=96 ufrag=u1"));
    // At least two messages are awaited: the answer, then one or more candidates.
    ASSERT_TRUE(eventually([&] { return sig_.messages().size() >= 2; }, 10000));
    auto msgs = sig_.messages();
    EXPECT_NE(msgs[0].find("\"memberId\":\"m-1\""), std::string::npos);
    EXPECT_NE(msgs[0].find("\"type\":\"answer\""), std::string::npos);
    EXPECT_NE(msgs[0].find("a=msid-semantic: WMS car-stream"), std::string::npos);
    EXPECT_NE(msgs[0].find("packetization-mode=1"), std::string::npos);
    for (size_t i = 1; i < msgs.size(); ++i) {
        EXPECT_NE(msgs[i].find("\"sdpMLineIndex\":0"), std::string::npos) << msgs[i];
        EXPECT_NE(msgs[i].find("candidate:"), std::string::npos) << msgs[i];
    }
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: SDP answer sent"));
    // There is no audio section and no microphone, so no audio track is created.
    EXPECT_EQ(audio_track(), -1);
}

// Inside a network namespace of the test's own (lo, v0, v1) the peer
// gathers host candidates on the configured address alone.
TEST_F(Offer, IceGathersOnTheConfiguredAddressesOnly)
{
    // Without a namespace of its own, the test cannot control which interfaces exist, so it is
    // skipped.
    testsupport::NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << ns.error();
    // The settings are copied and written back at the end, because the test narrows
    // ice_local_addresses.
    const settings_t saved = settings();
    settings_mutable().ice_local_addresses = {testsupport::NetNamespace::kAddress1};
    // The fixture's plain RTP gathers no ICE candidates, so this test switches back to ICE.
    rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("96", kH264_96)).c_str()), 0);

    auto candidates = [&] {
        std::vector<std::string> out;
        for (auto& m : sig_.messages())
            if (m.find("\"candidate\":{") != std::string::npos)
                out.push_back(m);
        return out;
    };
    // The address is matched with a space on each side, so a longer address that starts with the
    // same digits still counts as elsewhere.
    auto elsewhere = [&] {
        for (auto& m : candidates())
            if (m.find(std::string(" ") + testsupport::NetNamespace::kAddress1 + " ") == std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return !candidates().empty(); }, 10000));
    // v0 and lo would follow at once
    std::string all;
    // For 1.5 s, no candidate may name another address. gtest evaluates the streamed lambda, which
    // lists every candidate, only when the expectation fails.
    EXPECT_FALSE(eventually(elsewhere, 1500)) << [&] {
        for (auto& m : candidates())
            all += m + "\n";
        return all;
    }();
    // The peer is reset while the narrowed settings are still in force, before they are restored.
    rtc_client_reset(&app_);
    settings_mutable() = saved;
}

TEST_F(Offer, RefusedOfferLeavesThePeerAlone)
{
    // A first offer is accepted so that a live peer exists. The refused offer must leave it alone.
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("96", kH264_96)).c_str()), 0);
    const int before = pc();
    LogCapture log;
    const std::string vp8 = offer("u2", video("100", "a=rtpmap:100 VP8/90000\r\n"));
    EXPECT_EQ(rtc_client_handle_offer(&app_, vp8.c_str()), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "libdatachannel: phone offer has no usable H264 video"));
    // the offer's own line breaks are escaped: it cannot forge log lines
    EXPECT_TRUE(log.has_text(log_text("libdatachannel: SDP dump BEGIN:\n" + vp8.substr(0, vp8.size() - 2), 1u << 20)));
    EXPECT_EQ(pc(), before);
}

// A fake clock in microseconds, which the sender reads through rtc_sender_set_clock_for_test.
std::atomic<int64_t> s_offer_clock{1000000};
int64_t offer_clock() { return s_offer_clock.load(); }

TEST_F(Offer, RefusedOfferFloodKeepsTheLogSmall)
{
    rtc_sender_set_clock_for_test(offer_clock);
    LogCapture log;
    // 126 KiB offers every 42 ms for about four seconds.
    std::string big = offer("u9", video("100", "a=rtpmap:100 VP8/90000\r\n"));
    // The 13 bytes are the 11 of "a=x-filler:" plus the CRLF, so big comes to exactly 126 × 1024 =
    // 129,024 bytes.
    big += "a=x-filler:" + std::string(126 * 1024 - big.size() - 13, 'z') + "\r\n";
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(rtc_client_handle_offer(&app_, big.c_str()), -1);
        // 100 offers at 42,000 µs apart span 4.2 s.
        s_offer_clock += 42000;
    }
    size_t bytes = 0;
    int dumps = 0;
    for (const auto& l : log.lines()) {
        bytes += l.second.size();
        // rfind with position 0 tests whether the line starts with the text.
        dumps += l.second.rfind("libdatachannel: SDP dump BEGIN", 0) == 0;
    }
    // Only three of the 100 refused offers are dumped in those 4.2 s.
    EXPECT_EQ(dumps, 3);
    // (the test's log sink keeps 2 KB of a line; the log file gets it all)
    const std::string head = "libdatachannel: SDP dump BEGIN (first 2048 of " + std::to_string(big.size()) + " bytes):\n";
    EXPECT_TRUE(log.has_text(log_text(head + big.substr(0, 200), 1u << 20)));
    EXPECT_LT(bytes, 12000u);  // was 100 full dumps, some 12.9 MB

    // A minute on: the count of those left out, then a dump again.
    s_offer_clock += 60000000;
    log.clear();
    EXPECT_EQ(rtc_client_handle_offer(&app_, big.c_str()), -1);
    // 97 is the 100 refused offers less the three that were dumped.
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "libdatachannel: 97 refused offer dump(s) left out in the last minute"));
    dumps = 0;
    for (const auto& l : log.lines())
        dumps += l.second.rfind("libdatachannel: SDP dump BEGIN", 0) == 0;
    EXPECT_EQ(dumps, 1);
    // The clock is put back, so that later tests read real time.
    rtc_sender_set_clock_for_test(nullptr);
}

TEST_F(Offer, SameUfragKeepsThePeerAndANewOneReplacesItInOrder)
{
    // with_microphone may skip; a skip there only returned from the helper.
    with_microphone();
    if (IsSkipped())
        return;
    const std::string first = offer("u1", video("96", kH264_96) + audio());
    ASSERT_EQ(rtc_client_handle_offer(&app_, first.c_str()), 0);
    const int pc1 = pc(), vt1 = video_track(), at1 = audio_track();
    ASSERT_GE(at1, 0);
    // Repeating the same offer, with the same ufrag, keeps the peer, and lib_.take() shows that no
    // library call was made.
    EXPECT_EQ(rtc_client_handle_offer(&app_, first.c_str()), 0);
    EXPECT_EQ(pc(), pc1);
    EXPECT_TRUE(lib_.take().empty());

    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u2", video("96", kH264_96) + audio()).c_str()), 0);
    EXPECT_NE(pc(), pc1);
    const std::string v = std::to_string(vt1), a = std::to_string(at1), p = std::to_string(pc1);
    // A new ufrag tears down the old peer in a fixed order: video track, then audio track, each
    // closed before it is deleted, then the peer connection itself.
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"close " + v, "delete " + v, "close " + a, "delete " + a,
                                                     "close_pc " + p, "delete_pc " + p}));
}

// A phone whose answer was lost offers the same again: the live peer
// answers it again, with its candidates behind, under the member id we
// have now; without one, the answer waits as the first one would.
TEST_F(Offer, TheLivePeersOwnOfferAgainIsAnsweredAgain)
{
    // member is the id in force when the offer is repeated; null leaves it empty.
    struct {
        const char* name;
        const char* member;  // at the repeat; null: none
    } cases[] = {{"same member id", "m-1"}, {"a new member id", "m-2"}, {"no member id", nullptr}};
    const std::string sdp = offer("u1", video("96", kH264_96));
    for (const auto& k : cases) {
        {
            // The member id is written under app_.lock, the lock the client reads it under.
            std::lock_guard<std::mutex> lk(app_.lock);
            app_.member_id = "m-1";
        }
        {
            std::lock_guard<std::mutex> lk(sig_.mu);
            sig_.sent.clear();
        }
        ASSERT_EQ(rtc_client_handle_offer(&app_, sdp.c_str()), 0) << k.name;
        // the answer, then our one loopback candidate
        ASSERT_TRUE(eventually([&] { return sig_.messages().size() == 2; }, 10000)) << k.name;
        const std::vector<std::string> first = sig_.messages();
        ASSERT_NE(first[0].find("\"type\":\"answer\""), std::string::npos) << k.name;
        ASSERT_NE(first[1].find("\"candidate\":{"), std::string::npos) << k.name;
        const int pc1 = pc();
        // The first round's library calls are drained, so take() after the repeat shows only the
        // repeat's own calls.
        lib_.take();

        {
            std::lock_guard<std::mutex> lk(app_.lock);
            app_.member_id = k.member ? k.member : "";
        }
        {
            std::lock_guard<std::mutex> lk(sig_.mu);
            sig_.sent.clear();
        }
        LogCapture log;
        // The repeat returns 0, keeps the same peer and makes no library call.
        EXPECT_EQ(rtc_client_handle_offer(&app_, sdp.c_str()), 0) << k.name;
        EXPECT_EQ(pc(), pc1) << k.name;
        EXPECT_TRUE(lib_.take().empty()) << k.name;
        EXPECT_TRUE(
            log.has(LOG_LEVEL_INFO, "libdatachannel: phone offer repeats the live peer (ufrag=u1), answering again"))
            << k.name;
        // With no member id, the repeat logs the same error as a first answer would and sends
        // nothing.
        if (!k.member) {
            EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "libdatachannel: cannot send answer without memberId")) << k.name;
            EXPECT_TRUE(sig_.messages().empty()) << k.name;
        } else {
            // each message names the member once
            auto as = [&](std::string m) {
                const std::string was = "\"memberId\":\"m-1\"";
                return m.replace(m.find(was), was.size(), std::string("\"memberId\":\"") + k.member + "\"");
            };
            EXPECT_EQ(sig_.messages(), (std::vector<std::string>{as(first[0]), as(first[1])})) << k.name;
        }
        // The peer is reset so the next case's offer, with the same ufrag u1, meets no live peer.
        rtc_client_reset(&app_);
    }
}

TEST_F(Offer, OpusTrackOnlyWithAMicrophone)
{
    LogCapture log;
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("96", kH264_96) + audio()).c_str()), 0);
    // Without a microphone, an offered audio section gets no Opus track.
    EXPECT_EQ(audio_track(), -1);
    ASSERT_TRUE(eventually([&] { return answered(); }, 10000));
    rtc_client_reset(&app_);
    {
        std::lock_guard<std::mutex> lk(sig_.mu);
        sig_.sent.clear();
    }
    // After the reset, no peer remains and the client is inactive.
    EXPECT_EQ(rtc_client_is_active(&app_), 0);

    with_microphone();
    if (IsSkipped())
        return;
    // Neither section has a=mid, so audio takes mid 0 and video mid 1 from their m-line indexes,
    // as the two log lines then show.
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u2", audio(nullptr) + video("96", kH264_96, nullptr)).c_str()), 0);
    EXPECT_GE(audio_track(), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: Opus audio track created mid=0 pt=111"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: applying offer mid=1 pt=96 ufrag=u2"));
    ASSERT_TRUE(eventually([&] { return answered(); }, 10000));
    std::string last;
    for (auto& m : sig_.messages())
        if (m.find("\"type\":\"answer\"") != std::string::npos)
            last = m;
    // The last answer sent must list audio before video, the order of this offer.
    EXPECT_LT(last.find("m=audio"), last.find("m=video")) << "sections keep the offer's order";
}

TEST_F(Offer, RemoteCandidatesBeforeTheOfferAreHeldCappedAndAddedAfterIt)
{
    // 70 candidates arrive before any offer, on ports 40000 to 40069.
    for (int i = 0; i < 70; ++i)
        add_remote("candidate:" + std::to_string(i) + " 1 UDP 2122260223 127.0.0.1 " + std::to_string(40000 + i) +
                   " typ host");
    // The queue holds 64 at most, and the oldest are dropped first: 70 − 64 = 6, so candidates 0
    // to 5 are gone. The space after "candidate:6" keeps it from matching "candidate:60".
    ASSERT_EQ(c_->pending_remote.size(), 64u);
    EXPECT_EQ(c_->pending_remote.front().candidate.rfind("candidate:6 ", 0), 0u) << "the oldest went first";
    // Neither an empty candidate nor a candidate member that is not a string is queued; the count
    // stays at 64.
    add_remote("");  // ignored
    JsonObject* bad = json_object_new();
    json_object_set_int_member(bad, "candidate", 5);
    rtc_client_handle_remote_ice(&app_, bad);
    json_object_unref(bad);
    EXPECT_EQ(c_->pending_remote.size(), 64u);

    // Applying the offer adds the held candidates and empties the queue.
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("96", kH264_96)).c_str()), 0);
    EXPECT_TRUE(c_->pending_remote.empty());

    // With a peer, a candidate goes straight in; a malformed one is warned.
    LogCapture log;
    // Once a peer exists, candidates go straight to it; a malformed one is warned about and not
    // held.
    add_remote("candidate:x");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "libdatachannel: rejected remote ICE candidate"));
    EXPECT_TRUE(c_->pending_remote.empty());
}

TEST_F(Offer, NoMemberIdNoAnswer)
{
    LogCapture log;
    {
        std::lock_guard<std::mutex> lk(app_.lock);
        app_.member_id.clear();
    }
    // The offer is still accepted; only the answer waits for a member id. The error is logged
    // later, so it is awaited.
    ASSERT_EQ(rtc_client_handle_offer(&app_, offer("u1", video("96", kH264_96)).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return log.has(LOG_LEVEL_ERROR, "libdatachannel: cannot send answer without memberId"); }, 10000));
    EXPECT_TRUE(sig_.messages().empty());
    EXPECT_EQ(c_->answer_sent, 0);
}

}  // namespace

namespace {

// rtc_sender_ice_servers gives four URLs in a fixed order: own STUN, public STUN, TURN over UDP,
// TURN over TCP. The ports do not appear in the JSON, so they come from the settings' defaults.
TEST(IceServers, FourUrlsInOrderFromTheSettings)
{
    settings_t saved = settings();
    settings_t s;
    std::string error;
    ASSERT_TRUE(settings_parse(R"({"ice_stun_host":"st.test","ice_turn_host":"tu.test",)"
                               R"("ice_public_stun_host":"pub.test","ice_turn_user":"u","ice_turn_password":"p"})",
                               &s, &error))
        << error;
    settings_mutable() = s;
    EXPECT_EQ(rtc_sender_ice_servers(),
              (std::vector<std::string>{"stun:st.test:18084", "stun:pub.test:19302",
                                        "turn:u:p@tu.test:18084?transport=udp", "turn:u:p@tu.test:18084?transport=tcp"}));

    // A credential with the URL's own delimiters reaches the ICE layer whole.
    for (const char* password : {"p@ss:w?rd", "100%", "a b/c#d"}) {
        settings_mutable().ice_turn_user = "us:er@x";
        settings_mutable().ice_turn_password = password;
        // Entries 2 and 3 are the TURN URLs; only entry 3 is over TCP.
        for (size_t i : {2u, 3u}) {
            rtc::transport::IceServer server;
            std::string why;
            ASSERT_TRUE(rtc::transport::parse_ice_server(rtc_sender_ice_servers()[i], &server, &why)) << why;
            EXPECT_EQ(server.user, "us:er@x");
            EXPECT_EQ(server.password, password);
            EXPECT_EQ(server.host, "tu.test");
            EXPECT_EQ(server.port, 18084);
            EXPECT_EQ(server.tcp, i == 3);
        }
    }
    // The saved settings go back before the built-in ones are checked, whatever the loop left
    // behind.
    settings_mutable() = saved;
    const settings_t b = settings_builtin();
    EXPECT_EQ(b.ice_turn_user, "mipxel");
    EXPECT_EQ(b.ice_turn_password, "mipxel");
}

}  // namespace
