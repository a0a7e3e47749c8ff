// The two WebRTC senders side by side, each streaming a live 1280x720 24 fps
// camera (a test source in place of v4l2src) through x264enc and the test
// tone through Opus to a webrtcbin receiver on loopback:
// - CPU time of this process per second of video, over ten seconds of
//   streaming once the receiver has video;
// - time from the receiver's ICE connection (connected or completed) to
//   its first H.264 buffer.
// Arg 0 is the native sender, arg 1 the GStreamer sender.
#define GST_USE_UNSTABLE_API
#include <benchmark/benchmark.h>
#include <json-glib/json-glib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "../tests/video/fake_camera.h"
#include "core/settings.h"
#include "platform/fileroot.h"
#include "support/glib_call.h"
#include "support/support.h"
#include "support/webrtc_peers.h"
#include "video/gst_sender/gst_sender.h"
#include "video/native/rtc_client.h"
#include "video/native/rtc_sender.h"
#include "video/native/sender_hooks.h"
#include "video/sources/mpp_h264_source.h"
#include "video/webrtcpush.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Sums user and system CPU time of the whole process, across all of its threads, in seconds. Only
// the difference between two calls is used, so the starting value does not matter.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// Steady-clock seconds since that clock's epoch. Only differences are used, as the wall-time
// divisor for the CPU figure.
double mono_s()
{
    return std::chrono::duration<double>(clock_type::now().time_since_epoch()).count();
}

// Capture factory for the native H.264 source, and it ignores its string argument. is-live=true
// makes videotestsrc produce frames at the stated 24 fps instead of as fast as downstream takes
// them, so the CPU figure is for real-time video.
GstElement* camera_nv12(const char*)
{
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=NV12,width=1280,height=720,framerate=24/1", TRUE,
        nullptr);
}
// The same live 1280x720 24 fps test pattern, in I420, for the GStreamer sender.
GstElement* camera_i420(const char*)
{
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=1280,height=720,framerate=24/1", TRUE,
        nullptr);
}

// Guards s_out: the senders append to it through record, while the relay loop copies new entries
// out.
std::mutex s_mu;
std::vector<std::string> s_out;
// Signal callback given to either sender: every outgoing signaling text is queued for the relay
// loop, which forwards answers and candidates to the receiver.
void record(webrtcpush_app*, const char* text)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_out.emplace_back(text);
}
void no_burst(int) {}

// Runs the default GLib main loop (a nullptr context) on its own thread for as long as the object
// lives. run hands a function to testsupport::run_on_context for that default context.
class Loop {
public:
    // Spins until the loop reports running, so work handed to run after construction finds the
    // loop already dispatching.
    Loop() : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); })
    {
        while (!g_main_loop_is_running(loop_))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Loop()
    {
        // Quitting must come before the join, because g_main_loop_run only returns once the loop
        // is quit. The loop is unreffed only after its thread has finished.
        g_main_loop_quit(loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    void run(const std::function<void()>& fn) { testsupport::run_on_context(nullptr, fn); }

private:
    GMainLoop* loop_;
    std::thread thread_;
};

// Returns text[a][b] as a string, with integer values written in decimal. A parse failure, a
// non-object level or a missing member gives "". Example: {"candidate":{"sdpMLineIndex":1}} with
// a="candidate" and b="sdpMLineIndex" yields "1".
std::string json_str(const std::string& text, const char* a, const char* b)
{
    JsonParser* p = json_parser_new();
    std::string out;
    if (json_parser_load_from_data(p, text.c_str(), -1, nullptr)) {
        JsonNode* n = json_parser_get_root(p);
        for (const char* k : {a, b}) {
            if (!n || !JSON_NODE_HOLDS_OBJECT(n)) {
                n = nullptr;
                break;
            }
            n = json_object_get_member(json_node_get_object(n), k);
        }
        if (n && JSON_NODE_HOLDS_VALUE(n))
            out = json_node_get_value_type(n) == G_TYPE_STRING ? json_node_get_string(n)
                                                                 : std::to_string(json_node_get_int(n));
    }
    g_object_unref(p);
    return out;
}

void BM_Sender720p24(benchmark::State& state)
{
    const bool gst = state.range(0) == 1;
    gst_init(nullptr, nullptr);
    if (!testsupport::webrtcbin_missing().empty()) {
        state.SkipWithError(testsupport::webrtcbin_missing().c_str());
        return;
    }
    settings_t saved = settings();
    auto& s = settings_mutable();
    s.ice_stun_host = s.ice_turn_host = s.ice_public_stun_host = s.ice_public_stun_host2 = "127.0.0.1";
    s.ice_local_addresses = {"127.0.0.1"};
    testsupport::TempDir root;
    // An empty dev/video0 under the file root, and a fake V4L2 device advertising one NV12
    // 1280x720 24 fps format.
    root.file("dev/video0", "");
    fileroot_set(root.path());
    fake_camera::camera cam;
    cam.formats = {{V4L2_PIX_FMT_NV12, {fake_camera::discrete(1280, 720, {fake_camera::fps(24)})}}};
    v4l2_set_device_io_for_test(&cam);
    // Both capture factories are installed whatever the argument is; each sender uses its own.
    mpp_h264_source_set_capture_factory_for_test(camera_nv12);
    gst_sender_set_capture_factory_for_test(camera_i420);
    {
        // s_out is static and outlives one benchmark argument, so it is emptied before each run.
        std::lock_guard<std::mutex> lk(s_mu);
        s_out.clear();
    }

    auto* app = new webrtcpush_app;
    app->camera = "auto";
    // The microphone is on with the test device, so both senders carry audio as well as video.
    app->mic_enabled = 1;
    app->mic_device = "test";
    app->member_id = "dev-1";
    Loop loop;
    if (gst) {
        // The GStreamer path gets its signal ops before its pipeline is built on the loop thread.
        gst_sender_set_signal_ops_for_test(record, no_burst);
        loop.run([&] { gst_webrtc_pipeline_on_peer_count(app, 2); });
    } else {
        // The native path takes its ops through the global struct and uses the ICE transport.
        g_rtc_signal_ops = {record, no_burst};
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
        if (rtc_client_start(app) != 0) {
            state.SkipWithError("native sender did not start");
            return;
        }
    }
    testsupport::TempDir dir;
    testsupport::PeerOptions o;
    o.data = false;
    auto peer = testsupport::start_webrtcbin_peer(o, dir);

    // Relay until the receiver has video.
    size_t seen_peer = 0, seen_out = 0;
    // Only the first offer is applied, and a candidate is forwarded only once that offer has been
    // handled.
    bool offered = false;
    // Peer times in the peer's "t" units, where zero means not yet seen. The loop ends when
    // first_video arrives or after 60 seconds.
    double t_ice = 0, t_video = 0;
    const auto end = clock_type::now() + std::chrono::seconds(60);
    while (clock_type::now() < end && t_video == 0) {
        const auto pm = peer->messages();
        for (; seen_peer < pm.size(); ++seen_peer) {
            const auto& m = pm[seen_peer];
            if (m.type == "offer" && !offered) {
                offered = true;
                const std::string sdp = m.str("sdp");
                loop.run([&] {
                    if (gst)
                        gst_webrtc_pipeline_apply_remote_offer(app, sdp.c_str());
                    else
                        rtc_client_handle_offer(app, sdp.c_str());
                });
            } else if (m.type == "candidate" && offered) {
                // The handlers take the candidate as a JsonObject, which is released after
                // loop.run returns.
                JsonObject* c = json_object_new();
                json_object_set_string_member(c, "candidate", m.str("candidate").c_str());
                json_object_set_int_member(c, "sdpMLineIndex", gint64(m.num("sdpMLineIndex", 0)));
                loop.run([&] {
                    if (gst)
                        gst_webrtc_handle_remote_ice(app, c);
                    else
                        rtc_client_handle_remote_ice(app, c);
                });
                json_object_unref(c);
            } else if (m.type == "state" && m.str("what") == "ice" && (m.str("state") == "connected" || m.str("state") == "completed") && t_ice == 0) {
                t_ice = m.num("t");
            } else if (m.type == "first_video") {
                t_video = m.num("t");
            }
        }
        std::vector<std::string> out;
        {
            std::lock_guard<std::mutex> lk(s_mu);
            // New entries are copied out under the lock and handled outside it, so the senders'
            // callback never waits on sends to the peer.
            out.assign(s_out.begin() + long(seen_out), s_out.end());
            seen_out = s_out.size();
        }
        for (const auto& t : out) {
            // An entry carrying description.sdp is the answer. Any other entry is tried as a
            // candidate; atoi of a missing index ("") gives 0.
            const std::string sdp = json_str(t, "description", "sdp");
            if (!sdp.empty()) {
                peer->send("answer", {{"sdp", sdp}});
                continue;
            }
            const std::string cand = json_str(t, "candidate", "candidate");
            if (!cand.empty())
                peer->send_candidate(cand, std::atoi(json_str(t, "candidate", "sdpMLineIndex").c_str()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (t_video == 0 || t_ice == 0) {
        if (getenv("VC_BENCH_DEBUG")) {
            for (const auto& m : peer->messages())
                std::fprintf(stderr, "peer: %s\n", m.json.substr(0, 200).c_str());
            for (const auto& t : s_out)
                std::fprintf(stderr, "sender: %s\n", t.substr(0, 200).c_str());
        }
        state.SkipWithError("the receiver got no video");
    } else {
        double cpu = 0, wall = 0;
        // One iteration of ten seconds. Example: 4.2 s of CPU over 10.0 s of wall time gives 0.42
        // CPU seconds per second of video.
        for (auto _ : state) {
            const double c0 = cpu_seconds(), w0 = mono_s();
            std::this_thread::sleep_for(std::chrono::seconds(10));
            cpu += cpu_seconds() - c0;
            wall += mono_s() - w0;
        }
        state.counters["cpu_s_per_video_s"] = cpu / wall;
        // Example: t_ice 12.300 and t_video 12.415 give 115 ms.
        state.counters["ice_connected_to_first_rtp_ms"] = (t_video - t_ice) * 1000;
    }
    // The receiver goes first, then the sender is torn down. The test hooks are then reset, the
    // file root is cleared and the settings are restored.
    peer.reset();
    if (gst) {
        loop.run([&] { gst_webrtc_pipeline_teardown(app); });
        gst_sender_set_signal_ops_for_test(nullptr, nullptr);
    } else {
        rtc_client_stop(app);
        rtc_sender_reset_signal_ops();
        rtc_sender_set_transport_for_test(RTC_MEDIA_TRANSPORT_ICE, nullptr);
    }
    delete app;
    gst_sender_set_capture_factory_for_test(nullptr);
    mpp_h264_source_set_capture_factory_for_test(nullptr);
    v4l2_set_device_io_for_test(nullptr);
    fileroot_set("");
    settings_mutable() = saved;
}
// Arg 0 is the native sender and arg 1 the GStreamer sender.
BENCHMARK(BM_Sender720p24)->ArgName("gst")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
