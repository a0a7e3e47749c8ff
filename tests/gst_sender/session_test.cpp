// The GStreamer sender's session on real webrtcbin: building the pipeline,
// answering captured phone offers, making offers, candidates, the room
// timers on short durations, ICE state and the bus.
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "gst_fixture.h"
#include "logger/logger.h"
#include "platform/fileroot.h"

using gsttest::json_path;
using gsttest::SenderFixture;
using testsupport::eventually;

namespace {

std::string prop_text(GstElement* e, const char* name)
{
    GValue v = G_VALUE_INIT;
    GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    if (!ps)
        return "<none>";
    g_value_init(&v, ps->value_type);
    g_object_get_property(G_OBJECT(e), name, &v);
    gchar* s = gst_value_serialize(&v);
    std::string out = s ? s : "";
    g_free(s);
    g_value_unset(&v);
    return out;
}

std::string factory_of(const char* name)
{
    // Returns the factory name of the named pipeline element, or "" when there is none. For
    // example, asrc is absent without a microphone. The reference from the lookup is dropped here.
    GstElement* e = gst_sender_element_for_test(name);
    if (!e)
        return "";
    std::string f = GST_OBJECT_NAME(gst_element_get_factory(e));
    gst_object_unref(e);
    return f;
}

std::string prop_of(const char* element, const char* prop)
{
    GstElement* e = gst_sender_element_for_test(element);
    if (!e)
        return "<no element>";
    std::string v = prop_text(e, prop);
    gst_object_unref(e);
    return v;
}

std::string caps_of(const char* element)
{
    GstElement* e = gst_sender_element_for_test(element);
    if (!e)
        return "";
    GstCaps* c = nullptr;
    // g_object_get returns a caps reference, which is released after printing. An element with no
    // caps gives "".
    g_object_get(e, "caps", &c, nullptr);
    gchar* s = c ? gst_caps_to_string(c) : nullptr;
    std::string out = s ? s : "";
    g_free(s);
    if (c)
        gst_caps_unref(c);
    gst_object_unref(e);
    return out;
}

// --- a stand-in for the board's encoder ---------------------------------------
// mpph264enc as the sender drives it: the rate and profile properties, NV12
// in and H.264 out through x264enc inside.
struct FakeMpp {
    // Derived from GstBin. props[id - 1] holds the values of uint properties 1 to 8.
    GstBin parent;
    guint props[10];
};
struct FakeMppClass {
    GstBinClass parent;
};
// The order fixes the property ids: entry i is id i + 1, so "gop" is id 1 and lives in props[0].
const char* const kMppProps[] = {"gop", "rc-mode", "bps", "bps-min", "bps-max", "header-mode", "profile", "level"};
// Defines fake_mpp_get_type(), which FakeMppRegistered passes to gst_element_register.
G_DEFINE_TYPE(FakeMpp, fake_mpp, GST_TYPE_BIN)

void fake_mpp_set(GObject* o, guint id, const GValue* v, GParamSpec*)
{
    // Only uint ids 1 to 8 are stored. Writes to qos (9) and zero-copy-pkt (10) are ignored.
    auto* f = reinterpret_cast<FakeMpp*>(o);
    if (id >= 1 && id <= 8)
        f->props[id - 1] = g_value_get_uint(v);
}
void fake_mpp_get(GObject* o, guint id, GValue* v, GParamSpec*)
{
    auto* f = reinterpret_cast<FakeMpp*>(o);
    // Reads of ids 9 and 10 always report TRUE, whatever was written.
    if (id >= 1 && id <= 8)
        g_value_set_uint(v, f->props[id - 1]);
    else
        g_value_set_boolean(v, TRUE);
}
void fake_mpp_class_init(FakeMppClass* k)
{
    GObjectClass* o = G_OBJECT_CLASS(k);
    o->set_property = fake_mpp_set;
    o->get_property = fake_mpp_get;
    // Installs eight read-write uint properties with range 0 to G_MAXUINT and default 0.
    for (guint i = 0; i < 8; ++i)
        g_object_class_install_property(
            o, i + 1, g_param_spec_uint(kMppProps[i], kMppProps[i], "", 0, G_MAXUINT, 0, G_PARAM_READWRITE));
    g_object_class_install_property(o, 9, g_param_spec_boolean("qos", "qos", "", FALSE, G_PARAM_READWRITE));
    g_object_class_install_property(o, 10,
                                    g_param_spec_boolean("zero-copy-pkt", "zero-copy-pkt", "", FALSE,
                                                         G_PARAM_READWRITE));
    // The sink accepts only NV12. That is why, once this encoder is chosen, caps1 is expected to
    // ask for NV12 instead of I420.
    static GstStaticPadTemplate sink = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                                                               GST_STATIC_CAPS("video/x-raw,format=NV12"));
    static GstStaticPadTemplate src = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                                                              GST_STATIC_CAPS("video/x-h264"));
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(k), &sink);
    gst_element_class_add_static_pad_template(GST_ELEMENT_CLASS(k), &src);
    gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(k), "fake mpp", "Codec/Encoder/Video", "test", "test");
}
void fake_mpp_init(FakeMpp* f)
{
    // Inside the bin, videoconvert feeds x264enc, so NV12 input still comes out as real H.264.
    // tune and speed-preset are set numerically on x264enc.
    GstElement* conv = gst_element_factory_make("videoconvert", nullptr);
    GstElement* enc = gst_element_factory_make("x264enc", nullptr);
    g_object_set(enc, "tune", 4, "speed-preset", 1, nullptr);
    gst_bin_add_many(GST_BIN(f), conv, enc, nullptr);
    gst_element_link(conv, enc);
    // Ghost pads expose the inner sink and src as the bin's own. The static pad references are
    // dropped once ghosted.
    GstPad* s = gst_element_get_static_pad(conv, "sink");
    GstPad* o = gst_element_get_static_pad(enc, "src");
    gst_element_add_pad(GST_ELEMENT(f), gst_ghost_pad_new("sink", s));
    gst_element_add_pad(GST_ELEMENT(f), gst_ghost_pad_new("src", o));
    gst_object_unref(s);
    gst_object_unref(o);
}

class FakeMppRegistered {
public:
    // Registers the fake with no plugin under the factory name mpph264enc for this object's
    // lifetime. The destructor removes it from the default registry so later tests cannot find it.
    FakeMppRegistered() { gst_element_register(nullptr, "mpph264enc", GST_RANK_NONE, fake_mpp_get_type()); }
    ~FakeMppRegistered()
    {
        if (GstPluginFeature* f = gst_registry_lookup_feature(gst_registry_get(), "mpph264enc")) {
            gst_registry_remove_feature(gst_registry_get(), f);
            gst_object_unref(f);
        }
    }
};

// A file tree of video nodes under a temporary root.
class FakeVideoNodes {
public:
    // Points the file root at a fresh temporary tree so the camera scan reads only these nodes.
    // The destructor resets it to "".
    FakeVideoNodes() { fileroot_set(root_.path()); }
    ~FakeVideoNodes() { fileroot_set(""); }
    void add(int n, const char* caps)
    {
        root_.file("dev/video" + std::to_string(n), "");
        // A null caps text leaves the node without a device_caps file.
        if (caps)
            root_.file("sys/class/video4linux/video" + std::to_string(n) + "/device_caps", caps);
    }

private:
    testsupport::TempDir root_;
};

class GstSession : public SenderFixture {};

// --- building ------------------------------------------------------------------

TEST_F(GstSession, BuildsTheTestPatternAndToneAndTearsDownCleanly)
{
    // A second round checks that the pipeline can be rebuilt after teardown.
    for (int round = 0; round < 2; ++round) {
        int ok = 0;
        run([&] { ok = gst_webrtc_pipeline_build(&app_); });
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(factory_of("vsrc"), "videotestsrc");
        EXPECT_EQ(factory_of("enc"), "x264enc");  // never the board encoder for the test pattern
        EXPECT_EQ(caps_of("caps1"), "video/x-raw, format=(string)I420, width=(int)640, height=(int)480, "
                                    "framerate=(fraction)24/1");
        EXPECT_EQ(prop_of("enc", "bitrate"), "2200");
        EXPECT_EQ(prop_of("enc", "key-int-max"), "48");
        EXPECT_EQ(prop_of("pay", "mtu"), "1200");
        EXPECT_EQ(prop_of("vq", "leaky"), "downstream");
        EXPECT_EQ(factory_of("asrc"), "audiotestsrc");
        EXPECT_EQ(factory_of("avalve"), "identity");
        EXPECT_EQ(prop_of("opus", "bitrate"), "64000");
        EXPECT_EQ(factory_of("webrtc"), "webrtcbin");
        const auto s = gst_sender_snapshot_for_test();
        EXPECT_TRUE(s.pipeline);
        // Nothing is linked to webrtcbin until link_media. Afterwards both video and audio report
        // linked.
        EXPECT_EQ(s.video_linked, 0);
        run([&] { gst_webrtc_pipeline_link_media(&app_); });
        EXPECT_EQ(gst_sender_snapshot_for_test().video_linked, 1);
        EXPECT_EQ(gst_sender_snapshot_for_test().audio_linked, 1);
        EXPECT_TRUE(log_.has(LOG_LEVEL_INFO,
                             "webrtcpush mic linked (uplink Opus); phone client.html muted by default — tap 🔊 on phone"));
        run([&] { gst_webrtc_pipeline_teardown(&app_); });
        // After teardown the pipeline is gone and element lookups return null.
        EXPECT_FALSE(gst_sender_snapshot_for_test().pipeline);
        EXPECT_EQ(gst_sender_element_for_test("enc"), nullptr);
    }
}

TEST_F(GstSession, CameraPickAndEncoderChoice)
{
    // The padding around video1's value shows that surrounding whitespace is tolerated when the
    // caps are read.
    FakeVideoNodes nodes;
    // video0 is a metadata node; video1 captures.
    nodes.add(0, "0x00800000\n");
    nodes.add(1, " 0x04200001 \n");
    // "auto" makes the sender scan the nodes. With the microphone off there is no asrc.
    app_.camera = "auto";
    app_.mic_enabled = 0;
    int ok = 0;
    run([&] { ok = gst_webrtc_pipeline_build(&app_); });
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(factory_of("vsrc"), "v4l2src");
    EXPECT_EQ(prop_of("vsrc", "device"), "/dev/video1");
    EXPECT_EQ(factory_of("jpegdec"), "jpegdec");
    // The camera delivers JPEG at 1280x720 30/1, but the encoder side (caps1) runs at 24/1.
    EXPECT_EQ(caps_of("caps_jpeg"), "image/jpeg, width=(int)1280, height=(int)720, framerate=(fraction)30/1");
    // No board encoder here: x264enc at 1280x720.
    EXPECT_EQ(factory_of("enc"), "x264enc");
    EXPECT_EQ(prop_of("enc", "bitrate"), "2200");
    EXPECT_EQ(caps_of("caps1"), "video/x-raw, format=(string)I420, width=(int)1280, height=(int)720, "
                                "framerate=(fraction)24/1");
    EXPECT_EQ(factory_of("asrc"), "");
    run([&] { gst_webrtc_pipeline_teardown(&app_); });

    {
        // Within this scope an element named mpph264enc exists, and the sender picks it over
        // x264enc.
        FakeMppRegistered mpp;
        run([&] { ok = gst_webrtc_pipeline_build(&app_); });
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(factory_of("enc"), "mpph264enc");
        EXPECT_EQ(prop_of("enc", "gop"), "48");
        // 1512000 is 1.08 times the 1400000 applied as the starting rate in the ICE test below.
        EXPECT_EQ(prop_of("enc", "bps-max"), "1512000");
        EXPECT_EQ(prop_of("enc", "profile"), "66");
        EXPECT_EQ(caps_of("caps1"), "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)720, "
                                    "framerate=(fraction)24/1");
        // bps takes the value; bps-min is 80% of it (1000000 → 800000) and bps-max is 108% (→
        // 1080000).
        apply_video_bitrate_bps(1000000);
        EXPECT_EQ(prop_of("enc", "bps"), "1000000");
        EXPECT_EQ(prop_of("enc", "bps-min"), "800000");
        EXPECT_EQ(prop_of("enc", "bps-max"), "1080000");
        // 3100000 × 1.08 would be 3348000, but 3200000 is expected, so bps-max has a ceiling.
        apply_video_bitrate_bps(3100000);
        EXPECT_EQ(prop_of("enc", "bps-max"), "3200000");
        run([&] { gst_webrtc_pipeline_teardown(&app_); });

        // No capture device: the test pattern with x264enc, use_mpp or not.
        FakeVideoNodes none;
        // `none` repoints the file root to an empty tree while `nodes` still exists, so no camera
        // is found.
        run([&] { ok = gst_webrtc_pipeline_build(&app_); });
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(factory_of("vsrc"), "videotestsrc");
        EXPECT_EQ(factory_of("enc"), "x264enc");
        // x264enc's bitrate is in kbit/s and truncated: 1999999 bps gives 1999.
        apply_video_bitrate_bps(1999999);
        EXPECT_EQ(prop_of("enc", "bitrate"), "1999");
    }
}

TEST_F(GstSession, MicrophoneFormsAndAMissingAudioElement)
{
    // Both plughw:2,0 and hw:2,0 select pulsesrc, with the hint alsa_input.hw_2_0 built from card
    // 2, device 0. "default" selects alsasrc.
    struct row {
        const char* device;
        const char* factory;
        const char* log;
    } rows[] = {
        {"plughw:2,0", "pulsesrc", "webrtcpush mic capture: Pulse default source (ALSA hint alsa_input.hw_2_0)"},
        {"hw:2,0", "pulsesrc", "webrtcpush mic capture: Pulse default source (ALSA hint alsa_input.hw_2_0)"},
        {"default", "alsasrc", "webrtcpush audio: alsasrc mic default (uplink only)"},
    };
    for (const auto& r : rows) {
        app_.mic_device = r.device;
        int ok = 0;
        run([&] { ok = gst_webrtc_pipeline_build(&app_); });
        ASSERT_EQ(ok, 1) << r.device;
        EXPECT_EQ(factory_of("asrc"), r.factory) << r.device;
        EXPECT_EQ(factory_of("avalve"), "valve");
        // With a microphone, avalve is a dropping valve. The test-tone build uses identity
        // instead.
        EXPECT_EQ(prop_of("avalve", "drop"), "true");
        EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, r.log)) << r.device;
        // Held stopped until ICE connects.
        GstElement* asrc = gst_sender_element_for_test("asrc");
        ASSERT_NE(asrc, nullptr);
        // The source stays in locked state, so pipeline state changes do not start it.
        EXPECT_TRUE(gst_element_is_locked_state(asrc));
        gst_object_unref(asrc);
        run([&] { gst_webrtc_pipeline_teardown(&app_); });
    }
    // An empty device name makes the build fail (returns 0), leaves no pipeline and logs the
    // missing-elements warning.
    app_.mic_device = "";
    int ok = 1;
    run([&] { ok = gst_webrtc_pipeline_build(&app_); });
    EXPECT_EQ(ok, 0);
    EXPECT_FALSE(gst_sender_snapshot_for_test().pipeline);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN,
                         "Audio chain missing elements (need opusenc/rtpopuspay/alsasrc). Use --no-audio.\n"));
}

// --- answer mode --------------------------------------------------------------------

TEST_F(GstSession, AnswersAChromiumOfferWithItsTypesAndTheParameterSets)
{
    // answer_offer is the fixture helper that applies an offer and returns the answer message
    // JSON.
    gst_sender_timings_t t;
    t.answer_wait_ticks = 100000;  // only the parameter sets end the wait
    gst_sender_set_timings_for_test(t);
    const std::string answer = answer_offer(gsttest::fixture("chrome_video_audio.sdp"));
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(json_path(answer, "memberId"), "dev-1");
    const std::string sdp = json_path(answer, "description.sdp");
    // Chrome's 102 and rtx 103 carry into the answer, along with its mid extension id 9.
    EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 102 103\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=fmtp:103 apt=102\r\n"), std::string::npos);
    EXPECT_NE(sdp.find(";sprop-parameter-sets="), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=msid:orangepi-camera audio_track0"), std::string::npos);
    const auto s = gst_sender_snapshot_for_test();
    EXPECT_EQ(s.h264_pt, 102);
    EXPECT_EQ(s.rtx_pt, 103);
    EXPECT_TRUE(s.sdp_answer_sent);
    EXPECT_TRUE(s.bitrate_timer);
    // The captured offer has two sections, so two mids are stored.
    EXPECT_EQ(s.mid_count, 2);
    // The audio ssrc the snapshot reports is the one written into the answer.
    EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(s.audio_ssrc) + " cname:orangepi@webrtc"), std::string::npos);
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN,
                         "remote SDP offer: audio SDP incomplete | opus=yes | sendonly=no | msid=no | ssrc_msid=no"));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "local SDP answer: audio OK (opus, msid=orangepi-camera/audio_track0)"));
    // Local candidates follow the answer, with the offer's mid at their index.
    const std::string cand = wait_message(R"("candidate":{)");
    // The candidate is sent at index 0 and takes the offer's first mid, "0".
    ASSERT_FALSE(cand.empty());
    EXPECT_EQ(json_path(cand, "candidate.sdpMid"), "0");
    EXPECT_EQ(json_path(cand, "memberId"), "dev-1");
    const auto all = gsttest::sent();
    // The first message sent must be the answer; no candidate may come before it.
    EXPECT_NE(all.front().find(R"("type":"answer")"), std::string::npos);
    EXPECT_TRUE(eventually([] { return gst_sender_snapshot_for_test().enc_frames_out > 0; }, 20000));
}

TEST_F(GstSession, AnswerWithoutParameterSetsAtTheLastTick)
{
    gst_sender_timings_t t;
    // Three ticks of 20 ms. Without parameter sets the answer goes out only at the last tick, so
    // at least 40 ms must pass.
    t.answer_wait_tick_ms = 20;
    t.answer_wait_ticks = 3;
    gst_sender_set_timings_for_test(t);
    // Two peers prewarm the pipeline, so vsrc exists to be stopped.
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
    // The camera never delivers: no parameter sets.
    GstElement* vsrc = gst_sender_element_for_test("vsrc");
    ASSERT_NE(vsrc, nullptr);
    // Locking the source before setting it to NULL keeps it stopped whatever state the pipeline
    // moves to, so no SPS or PPS ever arrives.
    gst_element_set_locked_state(vsrc, TRUE);
    gst_element_set_state(vsrc, GST_STATE_NULL);
    gst_object_unref(vsrc);
    const auto start = std::chrono::steady_clock::now();
    const std::string offer = gsttest::fixture("webrtcbin_video_audio.sdp");
    run([&] { gst_webrtc_pipeline_apply_remote_offer(&app_, offer.c_str()); });
    const std::string answer = wait_message(R"("type":"answer")");
    ASSERT_FALSE(answer.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    const std::string sdp = json_path(answer, "description.sdp");
    EXPECT_NE(sdp.find("m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("a=fmtp:96 packetization-mode=1;profile-level-id=42c01f;level-asymmetry-allowed=1\r\n"),
              std::string::npos)
        << sdp;
    EXPECT_EQ(sdp.find("sprop-parameter-sets"), std::string::npos);
    // webrtcbin's offer names no mid extension: the answer names none either.
    EXPECT_EQ(sdp.find("a=extmap:"), std::string::npos);
    // The answer went out, but no parameter sets were seen.
    EXPECT_FALSE(gst_sender_snapshot_for_test().sprop_ready);
}

TEST_F(GstSession, OfferWithoutH264IsSkipped)
{
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
    // A VP8-only offer is refused before it is applied, so remote_applied stays 0.
    const std::string vp8 = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
                            "a=rtpmap:96 VP8/90000\r\na=mid:0\r\n";
    run([&] { gst_webrtc_pipeline_apply_remote_offer(&app_, vp8.c_str()); });
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "Remote offer has no H264 in video m-section; device is configured "
                                         "H264-only, skip this offer.\n"));
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_applied, 0);
}

// --- candidates -------------------------------------------------------------------------

JsonObject* candidate(const std::string& line, int mline = 0)
{
    // Builds the JSON shape the remote ICE handler reads: the candidate line and sdpMLineIndex.
    // The caller unrefs it.
    JsonObject* o = json_object_new();
    json_object_set_string_member(o, "candidate", line.c_str());
    json_object_set_int_member(o, "sdpMLineIndex", mline);
    return o;
}

TEST_F(GstSession, RemoteCandidatesWaitForTheDescriptionAndTheirUfrag)
{
    const std::string offer = gsttest::fixture("webrtcbin_video_audio.sdp");
    const std::string ufrag = "cB6Q3Vq/fh4vsUTHmYZuW9RSa4GRx/42";
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
    auto add = [&](const std::string& line) {
        JsonObject* c = candidate(line);
        run([&] { gst_webrtc_handle_remote_ice(&app_, c); });
        json_object_unref(c);
    };
    // Before the offer is applied every candidate waits.
    add("candidate:1 1 UDP 2122252543 127.0.0.1 40001 typ host ufrag " + ufrag);
    // The three candidates are one with this offer's ufrag, one with no ufrag, and one with a
    // stranger's. All three queue because no remote description is set yet.
    add("candidate:2 1 UDP 2122252543 127.0.0.1 40002 typ host");
    add("candidate:3 1 UDP 2122252543 127.0.0.1 40003 typ host ufrag someoneelse");
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_pending, 3u);
    run([&] { gst_webrtc_pipeline_apply_remote_offer(&app_, offer.c_str()); });
    ASSERT_FALSE(wait_message(R"("type":"answer")").empty());
    // The flush took the candidate of this offer and the one naming no
    // fragment; the stranger stays queued across flushes.
    ASSERT_TRUE(eventually([] { return gst_sender_snapshot_for_test().remote_pending == 1; }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "Flushed 2 queued remote ICE candidate(s)"));
    // With the description applied, a ufrag-less candidate does not queue, and the count stays 1.
    add("candidate:4 1 UDP 2122252543 127.0.0.1 40004 typ host");
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_pending, 1u);

    // A reconnect offer with a new fragment: its candidates wait until it is
    // applied, older ones stay out.
    std::string reconnect = offer;
    // Every occurrence of the old ufrag is replaced, as in a reloaded page's offer.
    const std::string nu = "NewUfragOfTheReloadedPage000000";
    for (size_t p = reconnect.find(ufrag); p != std::string::npos; p = reconnect.find(ufrag, p))
        reconnect.replace(p, ufrag.size(), nu);
    // The reconnect offer is only noted: its ufrag becomes pending and nothing is applied yet.
    run([&] { gst_webrtc_pipeline_on_rx_offer_sdp(&app_, reconnect.c_str()); });
    EXPECT_TRUE(log_.has_text("webrtcpush: Android reconnect offer ufrag=" + nu + " (was " + ufrag + ")"));
    EXPECT_EQ(gst_sender_snapshot_for_test().pending_ufrag, nu);
    // Both new candidates queue, taking the count from 1 to 3. The new-ufrag one waits for its
    // offer, and the old-ufrag one is no longer accepted.
    add("candidate:5 1 UDP 2122252543 127.0.0.1 40005 typ host ufrag " + nu);
    add("candidate:6 1 UDP 2122252543 127.0.0.1 40006 typ host ufrag " + ufrag);
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_pending, 3u);
    EXPECT_TRUE(gst_webrtc_pipeline_is_phone_reconnect_offer(&app_, reconnect.c_str()));
    EXPECT_TRUE(gst_webrtc_pipeline_can_renegotiate(&app_, reconnect.c_str()));
    log_.clear();
    run([&] { gst_webrtc_pipeline_renegotiate_remote_offer(&app_, reconnect.c_str()); });
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: Android reconnect (new ice-ufrag) → renegotiate, keep pipeline"));
    // The new page's fragment is the one expected now. (webrtcbin 1.22
    // refuses the renegotiated answer of a transceiver it made from an
    // offer, so the flush that follows an answer is not reached here.)
    const auto s = gst_sender_snapshot_for_test();
    // last_ufrag moves to the new fragment, pending clears, no answer is recorded, and all three
    // candidates are still queued.
    EXPECT_EQ(s.last_ufrag, nu);
    EXPECT_EQ(s.pending_ufrag, "");
    EXPECT_FALSE(s.sdp_answer_sent);
    EXPECT_EQ(s.remote_pending, 3u);
}

TEST_F(GstSession, LocalCandidateIndexBeyondTheMidsHasAnEmptyMid)
{
    const std::string answer = answer_offer(gsttest::fixture("webrtcbin_video_audio.sdp"));
    ASSERT_FALSE(answer.empty());
    GstElement* webrtc = gst_sender_element_for_test("webrtc");
    ASSERT_NE(webrtc, nullptr);
    // Emitting the signal directly mimics webrtcbin. Index 2 is past the two mids, so sdpMid is
    // empty but the index is still sent as "2".
    g_signal_emit_by_name(webrtc, "on-ice-candidate", 2u, "candidate:9 1 UDP 1 127.0.0.1 9 typ host");
    g_signal_emit_by_name(webrtc, "on-ice-candidate", 1u, "candidate:8 1 UDP 1 127.0.0.1 8 typ host");
    gst_object_unref(webrtc);
    const std::string c9 = wait_message("candidate:9 ");
    EXPECT_EQ(json_path(c9, "candidate.sdpMid"), "");
    EXPECT_EQ(json_path(c9, "candidate.sdpMLineIndex"), "2");
    EXPECT_EQ(json_path(wait_message("candidate:8 "), "candidate.sdpMid"), "audio1");
    // Without a member id the candidate goes out without one.
    app_state_lock(&app_);
    app_.member_id.clear();
    app_state_unlock(&app_);
    webrtc = gst_sender_element_for_test("webrtc");
    g_signal_emit_by_name(webrtc, "on-ice-candidate", 0u, "candidate:7 1 UDP 1 127.0.0.1 7 typ host");
    gst_object_unref(webrtc);
    const std::string c7 = wait_message("candidate:7 ");
    // The message opens directly with the candidate object, with no memberId ahead of it.
    EXPECT_EQ(c7.rfind(R"({"candidate":{"candidate":"candidate:7 )", 0), 0u) << c7;
}

// --- offer mode ----------------------------------------------------------------------------

TEST_F(GstSession, OfferRetryWaitsForThePhoneThenOffersOnce)
{
    // A 30 ms retry in offer mode, while the phone is not in the room.
    gst_sender_timings_t t;
    t.offer_retry_ms = 30;
    gst_sender_set_timings_for_test(t);
    app_.offer_mode = 1;
    app_.phone_in_room = 0;
    run([&] { gst_webrtc_pipeline_start_offer_retry(&app_); });
    // 200 ms covers several ticks. While the phone is absent, no pipeline is built and nothing is
    // sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(gst_sender_snapshot_for_test().pipeline);
    EXPECT_TRUE(gsttest::sent().empty());
    // The flag is changed through run, like other app state in these tests.
    run([&] { app_.phone_in_room = 1; });
    const std::string offer = wait_message(R"("type":"offer")");
    ASSERT_FALSE(offer.empty());
    EXPECT_EQ(json_path(offer, "memberId"), "dev-1");
    const std::string sdp = json_path(offer, "description.sdp");
    EXPECT_NE(sdp.find("H264/90000"), std::string::npos);
    EXPECT_NE(sdp.find("a=msid:"), std::string::npos);
    EXPECT_NE(sdp.find("profile-level-id="), std::string::npos);
    // The retry timer stays set, and the offer counts as in flight.
    EXPECT_TRUE(gst_sender_snapshot_for_test().offer_retry);
    EXPECT_TRUE(gst_webrtc_pipeline_offer_in_flight(&app_));
    // Further ticks while the offer is out make no second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // 300 ms more of ticks must leave exactly one offer sent.
    EXPECT_EQ(count_messages(R"("type":"offer")"), 1);
    // An answer that does not parse is dropped without a word.
    run([&] { gst_webrtc_handle_remote_answer(&app_, "not sdp at all"); });
    // Text that does not parse as SDP is ignored, and nothing is applied.
    EXPECT_EQ(gst_sender_snapshot_for_test().remote_applied, 0);
    run([&] { gst_webrtc_pipeline_stop_offer_retry(&app_); });
    EXPECT_FALSE(gst_sender_snapshot_for_test().offer_retry);
}

// --- room timers ----------------------------------------------------------------------------

TEST_F(GstSession, LeaveTimerTearsDownAndPrewarms)
{
    // The leave wait is shortened to 150 ms. After the answer, the phone leaving starts that
    // timer.
    gst_sender_timings_t t;
    t.leave_ms = 150;
    gst_sender_set_timings_for_test(t);
    ASSERT_FALSE(answer_offer(gsttest::fixture("webrtcbin_video_audio.sdp")).empty());
    run([&] { gst_webrtc_pipeline_on_peer_left(&app_); });
    EXPECT_TRUE(gst_sender_snapshot_for_test().leave_timer);
    // The phone is back within the wait: keep the session.
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 1); });
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: peers=1, phone reconnect pending — keep session briefly"));
    EXPECT_FALSE(gst_sender_snapshot_for_test().room_alone_timer);
    // The leave timer still fires and tears down the media; a prewarm follows, making two prewarm
    // lines in total.
    ASSERT_TRUE(eventually([&] {
        return log_.has(LOG_LEVEL_INFO, "webrtcpush: no phone offer after leave, teardown media (device only in room)");
    }));
    ASSERT_TRUE(eventually([&] { return log_.count("webrtcpush: pipeline prewarmed (await phone offer)") == 2; }));
    // Prewarmed state: a pipeline exists, but no answer has been sent, video is unlinked and there
    // is no bitrate timer.
    const auto s = gst_sender_snapshot_for_test();
    EXPECT_TRUE(s.pipeline);
    EXPECT_FALSE(s.sdp_answer_sent);
    EXPECT_EQ(s.video_linked, 0);
    EXPECT_FALSE(s.bitrate_timer);
}

TEST_F(GstSession, DeviceAloneInTheRoomTearsDownAfterItsTimer)
{
    gst_sender_timings_t t;
    // The timer runs 100 ms here, although the log text still says 3s.
    t.room_alone_ms = 100;
    gst_sender_set_timings_for_test(t);
    ASSERT_FALSE(answer_offer(gsttest::fixture("webrtcbin_video_audio.sdp")).empty());
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 1); });
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: peers=1 (device only), schedule media teardown in 3s"));
    ASSERT_TRUE(eventually(
        [&] { return log_.has(LOG_LEVEL_INFO, "webrtcpush: room device-only (peers=1), teardown media session"); }));
    ASSERT_TRUE(eventually([&] { return log_.count("webrtcpush: pipeline prewarmed (await phone offer)") == 2; }));
    EXPECT_FALSE(gst_sender_snapshot_for_test().sdp_answer_sent);

    // A phone that joins again before the timer fires cancels it.
    t.room_alone_ms = 60000;
    gst_sender_set_timings_for_test(t);
    ASSERT_FALSE(answer_offer(gsttest::fixture("webrtcbin_video_audio.sdp")).empty());
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 1); });
    EXPECT_TRUE(gst_sender_snapshot_for_test().room_alone_timer);
    run([&] { gst_webrtc_pipeline_on_peer_count(&app_, 2); });
    EXPECT_FALSE(gst_sender_snapshot_for_test().room_alone_timer);
}

// --- ICE state, bus, health --------------------------------------------------------------------

std::atomic<int64_t> s_now{0};
// Test clock; s_now is in microseconds (100000000 is 100 s, 3000000 is 3 s).
int64_t fake_now() { return s_now.load(); }

TEST_F(GstSession, IceLossKeepsASessionWithRecentVideoAndStartsMediaOnce)
{
    gst_sender_set_clock_for_test(fake_now);
    s_now = 100000000;
    int ok = 0;
    run([&] { ok = gst_webrtc_pipeline_build(&app_); });
    ASSERT_EQ(ok, 1);
    run([&] { gst_webrtc_pipeline_link_media(&app_); });
    // Connecting starts the media: a numbered IDR request (1) and an applied rate of 1400000 bps.
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED);
    ASSERT_TRUE(eventually([&] { return log_.has(LOG_LEVEL_INFO, "webrtcpush: requested H.264 IDR (1)"); }));
    EXPECT_EQ(gst_sender_snapshot_for_test().applied_bps, 1400000u);
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED);

    // Video RTP from 3 s ago counts as recent, so a disconnect keeps the pipeline and media is not
    // degraded.
    gst_sender_mark_video_rtp_for_test(s_now - 3000000);
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_TRUE(log_.has(LOG_LEVEL_INFO, "webrtcpush: ICE disconnected with recent RTP (Android reconnect, keep pipeline)"));
    EXPECT_FALSE(gst_sender_snapshot_for_test().media_degraded);

    // 12 s ago is not recent. Two disconnects must log "degraded" only once and make the session
    // unhealthy.
    gst_sender_mark_video_rtp_for_test(s_now - 12000000);
    for (int i = 0; i < 2; ++i)
        gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED);
    EXPECT_EQ(log_.count("webrtcpush: media degraded (ICE disconnected/failed)"), 1);
    EXPECT_TRUE(gst_sender_snapshot_for_test().media_degraded);
    EXPECT_FALSE(media_session_healthy(&app_));

    // Connected again in the same session: no second media start.
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED);
    // The sleep and the empty run let queued work finish before checking that no second IDR was
    // requested.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run([] {});
    EXPECT_FALSE(log_.has_text("webrtcpush: requested H.264 IDR (2)"));
}

TEST_F(GstSession, SctpBusErrorWhileVideoFlowsOnlyLogs)
{
    gst_sender_set_clock_for_test(fake_now);
    s_now = 100000000;
    int ok = 0;
    run([&] { ok = gst_webrtc_pipeline_build(&app_); });
    ASSERT_EQ(ok, 1);
    // linked as a session's media are before ICE connects: an unlinked
    // test tone would stop its branch with an error of its own
    run([&] { gst_webrtc_pipeline_link_media(&app_); });
    // Connected, with video RTP from 2 s ago.
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED);
    gst_sender_mark_video_rtp_for_test(s_now - 2000000);
    GstElement* webrtc = gst_sender_element_for_test("webrtc");
    GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "sctp association lost");
    // An error from webrtcbin whose debug text names sctpenc0. While video is recent this is
    // expected only to be logged.
    gst_element_post_message(webrtc, gst_message_new_error(GST_OBJECT(webrtc), err, "sctpenc0"));
    g_error_free(err);
    gst_object_unref(webrtc);
    ASSERT_TRUE(eventually([&] {
        return log_.has(LOG_LEVEL_INFO, "webrtcpush: SCTP error while video RTP active (Android PC swap, keep session)");
    }));
    EXPECT_TRUE(log_.has(LOG_LEVEL_WARN, "GStreamer SCTP (ignored teardown): sctp association lost"));
    EXPECT_FALSE(gst_sender_snapshot_for_test().media_degraded);
    // No generic error log and no degradation.
    EXPECT_FALSE(log_.has_text("GStreamer ERROR"));
}

TEST_F(GstSession, MediaHealthOverTime)
{
    gst_sender_set_clock_for_test(fake_now);
    // Health is false before any pipeline exists.
    s_now = 1000000000;
    EXPECT_FALSE(media_session_healthy(&app_));
    int ok = 0;
    run([&] { ok = gst_webrtc_pipeline_build(&app_); });
    ASSERT_EQ(ok, 1);
    EXPECT_FALSE(media_session_healthy(&app_));  // nothing sent yet
    // The answer was sent 5 s ago. Without ICE it is still unhealthy.
    gst_sender_set_answer_sent_for_test(true, s_now - 5000000);
    EXPECT_FALSE(media_session_healthy(&app_));  // neither ICE nor a remote description
    run([&] { app_state_lock(&app_); app_state_unlock(&app_); });
    // CHECKING is not enough; CONNECTED makes the session healthy.
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING);
    EXPECT_FALSE(media_session_healthy(&app_));
    gst_sender_ice_state_for_test(&app_, GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED);
    EXPECT_TRUE(media_session_healthy(&app_));
    // 30 s on, ICE alone is not enough: video or encoder output must have counted.
    gst_sender_set_answer_sent_for_test(true, s_now - 31000000);
    // With the answer 31 s old and no video RTP stamp, health follows the encoder and RTP
    // counters. The expected value is therefore computed from the snapshot instead of fixed.
    gst_sender_mark_video_rtp_for_test(0);
    EXPECT_EQ(media_session_healthy(&app_), gst_sender_snapshot_for_test().enc_frames_out > 0 ||
                                                gst_sender_snapshot_for_test().rtp_frames_sent > 0);
    // RTP 1 s ago restores health. The session then counts as surviving a signaling drop, and no
    // negotiation is busy.
    gst_sender_mark_video_rtp_for_test(s_now - 1000000);
    EXPECT_TRUE(media_session_healthy(&app_));
    EXPECT_TRUE(gst_webrtc_pipeline_survives_signaling_drop(&app_));
    EXPECT_FALSE(gst_webrtc_pipeline_negotiation_busy(&app_));
}

}  // namespace
