// How old the picture is when the phone shows it: the controller program in
// simulation streams its test camera (640x480, 24 fps) to headless Chromium
// through the local signaling server, all in a network namespace of the
// benchmark's own; then a webrtcbin sender with the same camera and encoder
// (bench/webrtcbin_sender.py --live) does the same in the same run.
//
// Capture instants come from the senders (the controller's "video_trace",
// the script's capture log), display instants from the page's
// requestVideoFrameCallback (expectedDisplayTime), joined on the RTP
// timestamp; both on this machine's wall clock. Per frame: capture to
// display, capture to the last packet received, receipt to display and the
// decode time; per second the phone's jitter-buffer delay per frame. Median
// and p95 of each, and the controller's over webrtcbin's. The controller
// runs twice: with audio as the app asks for it (the page then holds video
// back to line it up with the audio) and with video only, like webrtcbin.
//
// Needs the test fixtures, root (for the namespace), Chromium and webrtcbin.
#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "support/local_controller.h"
#include "support/netns.h"
#include "support/peer_process.h"
#include "support/phone_relay.h"
#include "support/support.h"
#include "support/webrtc_peers.h"
#include "support/ws_server.h"

using namespace testsupport;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr int kWarmupMs = 4000;
constexpr int kSeconds = 20;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

double number(const cJSON* o, const char* name, double fallback = -1)
{
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsNumber(v) ? v->valuedouble : fallback;
}

// RTP timestamp -> capture instant (wall-clock ms) from a sender's JSON lines.
struct Captured {
    double capture_ms = 0;
    double sent_ms = -1;  // handed to the track (the controller only)
};
std::map<uint32_t, Captured> read_captures(const std::string& path)
{
    std::map<uint32_t, Captured> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        cJSON* j = cJSON_Parse(line.c_str());
        if (!j)
            continue;
        const double rtp = number(j, "rtp"), capture = number(j, "capture_us");
        if (rtp >= 0 && capture > 0)
            out[static_cast<uint32_t>(rtp)] = {capture / 1000.0, number(j, "sent_us") / 1000.0};
        cJSON_Delete(j);
    }
    return out;
}

struct Shown {
    uint32_t rtp;
    double display, receive, processing;
};

// The phone's figures of one sender.
struct Figures {
    std::vector<Shown> shown;
    std::vector<double> jitter_ms;  // per frame, each second's average
    std::vector<double> decode_ms;  // per frame, each second's average
    std::string error;
};

// The frames the page showed since the last ask.
bool take_frames(PeerProcess& phone, std::vector<Shown>* out)
{
    const size_t from = phone.message_count();
    phone.send("frames");
    PeerMessage m;
    if (!phone.wait_next("frames", &m, 20000, from))
        return false;
    cJSON* doc = cJSON_Parse(m.json.c_str());
    const cJSON* frames = doc ? cJSON_GetObjectItemCaseSensitive(doc, "frames") : nullptr;
    const cJSON* f;
    cJSON_ArrayForEach(f, frames)
    {
        const double rtp = number(f, "rtp");
        if (rtp >= 0)
            out->push_back({static_cast<uint32_t>(rtp), number(f, "display"), number(f, "receive"),
                            number(f, "processing")});
    }
    cJSON_Delete(doc);
    return true;
}

bool take_stats(PeerProcess& phone, PeerMessage* m)
{
    const size_t from = phone.message_count();
    phone.send("stats");
    return phone.wait_next("stats", m, 20000, from);
}

// After a warm-up, kSeconds of frames and statistics.
Figures watch(PeerProcess& phone)
{
    Figures fig;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWarmupMs));
    std::vector<Shown> discard;
    PeerMessage before;
    if (!take_frames(phone, &discard) || !take_stats(phone, &before)) {
        fig.error = "the page does not answer";
        return fig;
    }
    for (int s = 0; s < kSeconds; s++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PeerMessage now;
        if (!take_stats(phone, &now) || !take_frames(phone, &fig.shown)) {
            fig.error = "the page does not answer";
            return fig;
        }
        const double emitted =
            now.num("inbound.video.jitterBufferEmittedCount") - before.num("inbound.video.jitterBufferEmittedCount");
        const double decoded = now.num("inbound.video.framesDecoded") - before.num("inbound.video.framesDecoded");
        if (emitted > 0)
            fig.jitter_ms.push_back(1000.0 *
                                    (now.num("inbound.video.jitterBufferDelay") -
                                     before.num("inbound.video.jitterBufferDelay")) /
                                    emitted);
        if (decoded > 0)
            fig.decode_ms.push_back(
                1000.0 * (now.num("inbound.video.totalDecodeTime") - before.num("inbound.video.totalDecodeTime")) /
                decoded);
        before = now;
    }
    return fig;
}

// The per-frame figures of one sender, joined with its capture log.
struct Parts {
    std::vector<double> capture_to_display, capture_to_receive, receive_to_display, capture_to_sent, decode;
    size_t unmatched = 0;
};
Parts join(const Figures& fig, const std::map<uint32_t, Captured>& captures)
{
    Parts p;
    for (const Shown& s : fig.shown) {
        auto it = captures.find(s.rtp);
        if (it == captures.end()) {
            p.unmatched++;
            continue;
        }
        p.capture_to_display.push_back(s.display - it->second.capture_ms);
        if (s.receive > 0) {
            p.capture_to_receive.push_back(s.receive - it->second.capture_ms);
            p.receive_to_display.push_back(s.display - s.receive);
        }
        if (it->second.sent_ms > 0)
            p.capture_to_sent.push_back(it->second.sent_ms - it->second.capture_ms);
        if (s.processing >= 0)
            p.decode.push_back(s.processing);
    }
    return p;
}

void report(benchmark::State& state, const std::string& who, const Parts& p, const Figures& fig)
{
    auto put = [&](const std::string& name, const std::vector<double>& v) {
        if (v.empty())
            return;
        state.counters[who + "_" + name + "_median_ms"] = percentile(v, 0.5);
        state.counters[who + "_" + name + "_p95_ms"] = percentile(v, 0.95);
    };
    put("capture_to_display", p.capture_to_display);
    put("capture_to_receive", p.capture_to_receive);
    put("receive_to_display", p.receive_to_display);
    put("capture_to_sent", p.capture_to_sent);
    put("jitter_buffer", fig.jitter_ms);
    put("decode", fig.decode_ms);
    state.counters[who + "_frames"] = static_cast<double>(p.capture_to_display.size());
    state.counters[who + "_unmatched"] = static_cast<double>(p.unmatched);
}

// The controller program as the end-to-end cases run it (local services,
// stub commands, a namespace of its own that the phone joins), streaming
// to the signaling server of that namespace.
struct ControllerRun {
    LocalController c;  // first: its namespace holds the signaling server too
    WsServer signaling;
    std::string trace;

    std::string log_text() const { return c.log_text(); }

    bool start(std::string* error)
    {
        trace = c.root.path() + "/video.jsonl";
        LocalControllerOptions o;
        o.signaling_url = signaling.base_url();
        o.push_installed = true;
        o.startup_wait_scale = 0;
        o.wait_connected = false;
        o.extra_settings = ",\"video_trace\":\"" + trace + "\"";
        if (!c.start(o, error))
            return false;
        if (!eventually([&] { return signaling.open_connections() == 1; }, 120000)) {
            *error = "the controller never reached the signaling server";
            return false;
        }
        signaling.send_text(R"({"type":"id","message":"dev-1"})");
        if (!c.log_has("webrtcpush: signaling memberId=dev-1")) {
            *error = "the controller did not take its member id";
            return false;
        }
        return true;
    }
};

// Relays a receiver's offer and candidates to a webrtcbin sender and the
// sender's answer and candidates back, until the receiver decodes.
bool relay_until_decoded(PeerProcess& phone, PeerProcess& sender, int timeout_ms, std::string* last)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t seen_phone = 0, seen_sender = 0;
    bool offered = false;
    auto next_stats = clock::now();
    DecodeGoal goal;
    goal.audio_packets = -1;  // video only: the figure is missing
    while (clock::now() < end) {
        const auto pm = phone.messages();
        for (; seen_phone < pm.size(); ++seen_phone) {
            const PeerMessage& m = pm[seen_phone];
            if (m.type == "offer" && !offered) {
                offered = true;
                sender.send("offer", {{"sdp", m.str("sdp")}});
            } else if (m.type == "candidate" && offered) {
                sender.send_candidate(m.str("candidate"), static_cast<int>(m.num("sdpMLineIndex", 0)));
            } else if (m.type == "stats") {
                *last = m.json;
                if (decoded(m, goal))
                    return true;
            }
        }
        const auto sm = sender.messages();
        for (; seen_sender < sm.size(); ++seen_sender) {
            const PeerMessage& m = sm[seen_sender];
            if (m.type == "answer")
                phone.send("answer", {{"sdp", m.str("sdp")}});
            else if (m.type == "candidate")
                phone.send_candidate(m.str("candidate"), static_cast<int>(m.num("sdpMLineIndex", 0)));
            else if (m.type == "error")
                *last = m.json;
        }
        if (offered && clock::now() >= next_stats) {
            phone.send("stats");
            next_stats = clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string bench_file(const std::string& name)
{
    return std::string(VC_SOURCE_DIR) + "/bench/" + name;
}

void BM_CaptureToDisplay(benchmark::State& state)
{
    for (const std::string& why : {chromium_missing(), webrtcbin_missing()})
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
    // The peers' scripts are found beside the fixtures of the source tree.
    setenv("VC_SOURCE_DIR", VC_SOURCE_DIR, 0);
    NetNamespace ns;
    if (!ns.ok()) {
        state.SkipWithError(ns.error().c_str());
        return;
    }
    for (auto _ : state) {
        // The phone as the app uses it (video and audio: the phone lines
        // them up from the sender reports), then video only, as webrtcbin.
        struct Run {
            const char* who;
            bool audio;
            Parts parts;
            Figures fig;
        } runs[] = {{"ctrl", true, {}, {}}, {"ctrl_video_only", false, {}, {}}};
        for (Run& r : runs) {
            ControllerRun run;
            std::string error;
            if (!run.start(&error)) {
                state.SkipWithError((error + "\n" + run.log_text()).c_str());
                return;
            }
            TempDir peer_dir;
            PeerOptions o;
            o.data = false;
            o.audio = r.audio;
            auto phone = start_chromium_peer(o, peer_dir);
            PhoneRelay relay(run.signaling, *phone);
            std::string last;
            DecodeGoal goal;
            if (!r.audio)
                goal.audio_packets = -1;  // the figure is missing
            if (!relay.until_decoded(60000, &last, goal)) {
                std::string log = run.log_text();
                if (log.size() > 6000)
                    log = log.substr(log.size() - 6000);
                state.SkipWithError(
                    ("the page never decoded the controller's stream: " + last + "\n" + phone->log() + "\n" + log)
                        .c_str());
                return;
            }
            r.fig = watch(*phone);
            if (!r.fig.error.empty()) {
                state.SkipWithError(r.fig.error.c_str());
                return;
            }
            r.parts = join(r.fig, read_captures(run.trace));
        }
        Parts theirs;
        Figures theirs_fig;
        {
            TempDir dir;
            const std::string log = dir.path() + "/captures.jsonl";
            PeerProcess sender({kPython, bench_file("webrtcbin_sender.py"), "--live", "--local-ip",
                                NetNamespace::kAddress0, "--capture-log", log},
                               dir.path() + "/sender.log", {"PYTHONUNBUFFERED=1", "GST_DEBUG=1"});
            PeerOptions o;
            o.data = false;
            o.audio = false;
            auto phone = start_chromium_peer(o, dir);
            std::string last;
            if (!relay_until_decoded(*phone, sender, 60000, &last)) {
                state.SkipWithError(("the page never decoded webrtcbin's stream: " + last + "\n" +
                                     sender.log().substr(0, 4000) + "\n" + phone->log().substr(0, 4000))
                                        .c_str());
                return;
            }
            theirs_fig = watch(*phone);
            if (!theirs_fig.error.empty()) {
                state.SkipWithError(theirs_fig.error.c_str());
                return;
            }
            theirs = join(theirs_fig, read_captures(log));
        }
        report(state, "gst", theirs, theirs_fig);
        for (const Run& r : runs) {
            report(state, r.who, r.parts, r.fig);
            auto ratio = [&](const std::string& name, const std::vector<double>& a, const std::vector<double>& b) {
                if (a.empty() || b.empty())
                    return;
                state.counters[std::string(r.who) + "_ratio_" + name + "_median"] = percentile(a, 0.5) / percentile(b, 0.5);
                state.counters[std::string(r.who) + "_ratio_" + name + "_p95"] = percentile(a, 0.95) / percentile(b, 0.95);
            };
            ratio("capture_to_display", r.parts.capture_to_display, theirs.capture_to_display);
            ratio("capture_to_receive", r.parts.capture_to_receive, theirs.capture_to_receive);
            ratio("jitter_buffer", r.fig.jitter_ms, theirs_fig.jitter_ms);
        }
    }
}
BENCHMARK(BM_CaptureToDisplay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
