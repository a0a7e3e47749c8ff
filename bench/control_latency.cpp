// Device control through a real broker on loopback, in simulation:
//  - command to output: a drive message (type 3) published until the sim
//    GPIO records the new PWM count, against the bare broker round trip
//    (publish to a subscriber) measured in the same run, interleaved, each
//    after 10 ms of quiet;
//  - the same while this process streams, as the controller does: the
//    native push (test camera, test tone) to headless Chromium through a
//    local signaling server, all inside a network namespace of the
//    benchmark's own (skipped where Chromium or the namespace is missing);
//  - the same while a second client floods slow messages (message 5, Wi-Fi
//    scans and lists during a hung connect, every slow kind at once), 50 a
//    second, against the quiet figure of the same run, with the slow
//    handlers as the program registers them and stub programs that take
//    their time as on the board; each flood's p99 must stay within 4 x the
//    quiet p99 of its run (reported at the end, exit status 1 if not);
//  - the watchdog's stop: from the drive's output to the stop's first PWM
//    write once the messages stop;
//  - the controller's resident memory after start-up (no video).
// Nothing here looks up or reaches an outside host, nor runs the machine's
// package tools: the in-process device uses local services only, and the
// controller program is started through start_controller() below.
// Needs the test fixtures (configure with the tests on).
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_server.h"
#include "control/control_threads.h"
#include "control/device.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "mqtt/device_config.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/mqtt_client.h"
#include "platform/fileroot.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "support/broker.h"
#include "support/netns.h"
#include "support/phone_relay.h"
#include "support/webrtc_peers.h"
#include "support/ws_server.h"
#include "network/vpn_control.h"
#include "network/wifi_manager.h"
#include "video/stream_mode/runtime_deps.h"
#include "video/webrtcpush.h"
#include "support/local_controller.h"
#include "support/local_services.h"
#include "support/support.h"

using namespace testsupport;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr const char* kNumber = "AB020200000001";

double us_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A plain MQTT client that wakes a waiter on every message.
class Client {
public:
    Client(int port, const char* sub_topic)
    {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_username_pw_set(mosq_, "qeltu", "qeltu");
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
            auto* c = static_cast<Client*>(self);
            std::lock_guard<std::mutex> lock(c->mu_);
            c->received_++;
            c->cv_.notify_all();
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            auto* c = static_cast<Client*>(self);
            std::lock_guard<std::mutex> lock(c->mu_);
            c->subscribed_ = true;
            c->cv_.notify_all();
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        int nodelay = 1;
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, nodelay);
        if (sub_topic)
            mosquitto_subscribe(mosq_, nullptr, sub_topic, 0);
        mosquitto_loop_start(mosq_);
        if (sub_topic) {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; });
        }
    }
    ~Client()
    {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    void publish(const std::string& topic, const std::string& payload)
    {
        mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }
    // Waits until more than `seen` messages arrived.
    bool wait_beyond(int seen)
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return received_ > seen; });
    }
    int received()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }

private:
    mosquitto* mosq_;
    std::mutex mu_;
    std::condition_variable cv_;
    int received_ = 0;
    bool subscribed_ = false;
};

std::string drive(int val)
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":)" + std::to_string(val) +
           R"(},"pin_setctrl":{}}})";
}

// The device side in this process: identity, a 0202 tank on the sim
// GPIO, the broker pool connected to a local broker. Everything lives in a
// network namespace of its own where the kernel allows one (Chromium, for
// the video case, gathers nothing on loopback alone).
struct Device {
    std::unique_ptr<NetNamespace> ns = std::make_unique<NetNamespace>();
    TempDir root;
    MosquittoBroker broker;
    std::thread pool;

    Device()
    {
        mosquitto_lib_init();
        settings_t& s = settings_mutable();
        use_local_services(s);
        s.startup_wait_scale = 0.001;
        s.mqtt_port = broker.port();
        fileroot_set(root.path());
        gpio::select_backend(gpio::Backend::Sim);
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_set_device_init(device_init);
        device_id_file_init();
        device_mqtt_topic_init();
        mqtt_handlers().device_walk_control = device_walk_control;
        snprintf(g_mqtt_cam_config_t->mqtt_host[0], sizeof g_mqtt_cam_config_t->mqtt_host[0], "127.0.0.1");
        g_mqtt_cam_config_t->mqtt_count = 1;
        pool = std::thread([] { thread_mqtt_reconnect(nullptr); });
        // connected and subscribed once a drive gets through
        Client app(broker.port(), nullptr);
        eventually(
            [&] {
                gpio_sim::reset();
                app.publish(std::string("app2dev/") + kNumber, drive(150));
                return gpio_sim::wait_for("pwmWrite", 2, 89, 200);
            },
            20000);
    }
    ~Device()
    {
        mqtt_stop_for_test();
        pool.join();
    }
};

// Made by the first case that needs it, ended after the last case (its
// broker with it).
std::unique_ptr<Device> g_device;
Device& device()
{
    if (!g_device)
        g_device = std::make_unique<Device>();
    return *g_device;
}

// Drive commands alternating with bare broker round trips, each after
// 10 ms of quiet as a phone's stick sends them (a pair every 20 ms), so
// that both start from idle threads alike and the samples spread over some
// 200 video frames when the push streams.
struct RoundTrips {
    std::vector<double> command, bare;
};
constexpr auto kGap = std::chrono::milliseconds(10);
bool round_trips(Device& d, int n, RoundTrips* out, std::string* error)
{
    Client phone(d.broker.port(), nullptr);
    Client listener(d.broker.port(), "bench/echo");
    const std::string app2dev = std::string("app2dev/") + kNumber;
    for (int i = 0; i < n; i++) {
        // alternate 150 (pin 2 = 89) and 100 (pin 2 = 84): each a new count
        const int val = i % 2 ? 100 : 150;
        const int count = i % 2 ? 84 : 89;
        gpio_sim::reset();
        std::this_thread::sleep_for(kGap);
        auto t0 = clock_type::now();
        phone.publish(app2dev, drive(val));
        if (!gpio_sim::wait_for("pwmWrite", 2, count, 5000)) {
            *error = "drive never reached the output";
            return false;
        }
        out->command.push_back(us_since(t0));

        int seen = listener.received();
        std::this_thread::sleep_for(kGap);
        t0 = clock_type::now();
        phone.publish("bench/echo", drive(val));
        if (!listener.wait_beyond(seen)) {
            *error = "echo never arrived";
            return false;
        }
        out->bare.push_back(us_since(t0));
    }
    return true;
}

void report(benchmark::State& state, const RoundTrips& r)
{
    const double cm = percentile(r.command, 0.5), bm = percentile(r.bare, 0.5);
    state.counters["cmd_median_us"] = cm;
    state.counters["cmd_p99_us"] = percentile(r.command, 0.99);
    state.counters["bare_median_us"] = bm;
    state.counters["bare_p99_us"] = percentile(r.bare, 0.99);
    state.counters["ratio_median"] = cm / bm;
    state.counters["ratio_p99"] = percentile(r.command, 0.99) / percentile(r.bare, 0.99);
}

void BM_CommandToOutput(benchmark::State& state)
{
    Device& d = device();
    RoundTrips r;
    std::string error;
    for (auto _ : state) {
        if (!round_trips(d, 400, &r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    report(state, r);
}
BENCHMARK(BM_CommandToOutput)->Iterations(1)->Unit(benchmark::kMillisecond);

const char* bench_device_number() { return kNumber; }

// The same while the native push streams to a phone from this process.
void BM_CommandToOutputWhileStreaming(benchmark::State& state)
{
    Device& d = device();
    if (!d.ns->ok()) {
        state.SkipWithError(d.ns->error().c_str());
        return;
    }
    if (const std::string why = chromium_missing(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    setenv("VC_SOURCE_DIR", VC_SOURCE_DIR, 0);  // the peer scripts
    WsServer signaling;
    settings_t& s = settings_mutable();
    s.signaling_url = signaling.base_url();
    s.camera_device = "test";
    s.microphone_device = "test";
    s.ice_stun_host = s.ice_turn_host = s.ice_public_stun_host = "127.0.0.1";
    s.ice_local_addresses = {NetNamespace::kAddress0};
    runtime_deps_set_push_ok(true);
    webrtcpush_set_device_number_source(bench_device_number);
    std::thread push([] { webrtcpush_run_blocking(); });
    struct Stop {
        std::thread& t;
        ~Stop()
        {
            webrtcpush_request_stop();
            t.join();
        }
    } stop{push};

    if (!eventually([&] { return signaling.open_connections() == 1; }, 60000)) {
        state.SkipWithError("the push never reached the signaling server");
        return;
    }
    signaling.send_text(R"({"type":"id","message":"dev-1"})");
    TempDir peer_dir;
    PeerOptions o;
    o.data = false;
    auto peer = start_chromium_peer(o, peer_dir);
    PhoneRelay relay(signaling, *peer);
    std::string last;
    if (!relay.until_decoded(60000, &last)) {
        std::string why = "the page never decoded the stream: ";
        if (!last.empty()) {
            why += "its last statistics: " + last;
        } else {
            // no report at all: the page ended, or never got to offering
            const std::string log = peer->log();
            why += std::string(peer->running() ? "it sent no statistics in 60 s" : "it ended") +
                   "; its output: " + (log.empty() ? "none" : log.substr(log.size() > 1500 ? log.size() - 1500 : 0));
        }
        state.SkipWithError(why.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the first key frames

    auto frames = [&](double* fps_frames) {
        const size_t from = peer->message_count();
        peer->send("stats");
        PeerMessage m;
        if (!peer->wait_next("stats", &m, 20000, from))
            return false;
        *fps_frames = m.num("inbound.video.framesDecoded");
        return true;
    };
    RoundTrips r;
    std::string error;
    double frames0 = 0, frames1 = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        if (!frames(&frames0) || !round_trips(d, 400, &r, &error) || !frames(&frames1)) {
            state.SkipWithError(error.empty() ? "the page does not answer" : error.c_str());
            return;
        }
    }
    report(state, r);
    // The video kept flowing while the commands ran.
    state.counters["video_fps"] = (frames1 - frames0) / (us_since(t0) / 1e6);
}
BENCHMARK(BM_CommandToOutputWhileStreaming)->Iterations(1)->Unit(benchmark::kMillisecond);

// The slow handlers as the program registers them, their programs stubs
// that take their time: each pactl run 20 ms, a Wi-Fi connect hung until
// released (it holds the Wi-Fi lock meanwhile).
class SlowHandlers {
public:
    explicit SlowHandlers(bool held_connect)
    {
        release_ = stubs_.dir() + "/release";
        stubs_.add_script("pactl", "sleep 0.02\n");
        stubs_.add_script("nmcli", "if [ \"$1 $2 $3\" = 'device wifi connect' ]; then\n"
                                   "  n=0; while [ ! -e '" + release_ + "' ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done\n"
                                   "fi\n");
        stubs_.add("sudo");
        mqtt_handlers_t& h = mqtt_handlers();
        h.audio_devices_register = audio_devices_register_request;
        h.scan_wifi_json = scan_wifi_json;
        h.device_send_saved_wifi = device_send_saved_wifi;
        h.device_wifi_rec_sava = device_wifi_rec_sava;
        h.device_wifi_rec_delete = device_wifi_rec_delete;
        h.tailscale_control = tailscale_control_request;
        if (held_connect) {
            connect_ = std::thread([] { orange_pi_connect_wifi("Cafe", "secret12"); });
            eventually(
                [&] {
                    for (const auto& c : stubs_.calls("nmcli"))
                        if (c.size() >= 3 && c[0] == "device" && c[2] == "connect")
                            return true;
                    return false;
                },
                20000);
        }
    }
    ~SlowHandlers()
    {
        write_file(release_, "");
        if (connect_.joinable())
            connect_.join();
        wifi_jobs_stop_for_test();
        sound_jobs_stop_for_test();
        vpn_jobs_stop_for_test();
        dispatcher_jobs_stop_for_test();
        mqtt_handlers_t& h = mqtt_handlers();
        h.audio_devices_register = nullptr;
        h.scan_wifi_json = nullptr;
        h.device_send_saved_wifi = nullptr;
        h.device_wifi_rec_sava = nullptr;
        h.device_wifi_rec_delete = nullptr;
        h.tailscale_control = nullptr;
    }

private:
    StubCommands stubs_;
    std::string release_;
    std::thread connect_;
};

struct flood_kind_t {
    const char* name;
    std::vector<std::string> messages;
    bool held_connect;
};
const flood_kind_t kFloodKinds[] = {
    {"message_5", {R"({"head":{"message_type":5},"body":{}})"}, false},
    {"wifi_during_connect",
     {R"({"head":{"message_type":2003},"body":{}})", R"({"head":{"message_type":2007},"body":{}})"}, true},
    {"every_slow_kind",
     {R"({"head":{"message_type":5},"body":{}})", R"({"head":{"message_type":2003},"body":{}})",
      R"({"head":{"message_type":2007},"body":{}})",
      R"({"head":{"message_type":2008},"body":{"wifi_ssid":"Cafe","wifi_password":"secret12"}})",
      R"({"head":{"message_type":2009},"body":{"wifi_ssid":"Cafe"}})",
      R"({"head":{"message_type":2028},"body":{"authkey":"stop"}})", R"({"head":{"message_type":2011},"body":{}})"},
     true},
};

// A flood's p99 against the quiet p99 of the same run.
constexpr double kFloodP99Bound = 4.0;
struct flood_result_t {
    std::string name;
    double quiet_median_us, quiet_p99_us, flood_median_us, flood_p99_us;
};
std::vector<flood_result_t> g_flood_results;

// Quiet and flooded command-to-output in the same run: blocks of 50
// commands taken in turn, so that both see the machine alike.
void BM_CommandToOutputUnderFlood(benchmark::State& state)
{
    const flood_kind_t& kind = kFloodKinds[state.range(0)];
    state.SetLabel(kind.name);
    Device& d = device();
    SlowHandlers slow(kind.held_connect);
    Client other(d.broker.port(), nullptr);
    const std::string app2dev = std::string("app2dev/") + kNumber;
    RoundTrips quiet, flooded;
    std::string error;
    for (auto _ : state) {
        for (int block = 0; block < 8; block++) {
            if (!round_trips(d, 50, &quiet, &error)) {
                state.SkipWithError(error.c_str());
                return;
            }
            std::atomic<bool> on{true};
            std::thread flood([&] {
                for (size_t i = 0; on.load(); i++) {
                    other.publish(app2dev, kind.messages[i % kind.messages.size()]);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood under way
            bool ok = round_trips(d, 50, &flooded, &error);
            on.store(false);
            flood.join();
            if (!ok) {
                state.SkipWithError(error.c_str());
                return;
            }
        }
    }
    const double qm = percentile(quiet.command, 0.5), qp = percentile(quiet.command, 0.99);
    const double fm = percentile(flooded.command, 0.5), fp = percentile(flooded.command, 0.99);
    state.counters["quiet_median_us"] = qm;
    state.counters["quiet_p99_us"] = qp;
    state.counters["flood_median_us"] = fm;
    state.counters["flood_p99_us"] = fp;
    state.counters["ratio_median"] = fm / qm;
    state.counters["ratio_p99"] = fp / qp;
    state.counters["p99_within_bound"] = fp <= kFloodP99Bound * qp ? 1 : 0;
    g_flood_results.push_back({kind.name, qm, qp, fm, fp});
}
BENCHMARK(BM_CommandToOutputUnderFlood)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WatchdogStop(benchmark::State& state)
{
    Device& d = device();
    static std::once_flag watchdog;
    std::call_once(watchdog, [] { std::thread(thread_exit_time, nullptr).detach(); });
    Client phone(d.broker.port(), nullptr);
    const std::string app2dev = std::string("app2dev/") + kNumber;
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 20; i++) {
            gpio_sim::reset();
            phone.publish(app2dev, drive(150));
            if (!gpio_sim::wait_for("pwmWrite", 2, 89, 5000)) {
                state.SkipWithError("drive never reached the output");
                return;
            }
            auto t0 = clock_type::now();
            gpio_sim::reset();
            // the stop writes 75 on pin 21 and then on pin 2; the drive never writes 75 on pin 2
            if (!gpio_sim::wait_for("pwmWrite", 2, 75, 5000)) {
                state.SkipWithError("no stop");
                return;
            }
            ms.push_back(us_since(t0) / 1000.0);
            // a random phase against the watchdog's tick
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 3)));
        }
    }
    state.counters["stop_min_ms"] = *std::min_element(ms.begin(), ms.end());
    state.counters["stop_median_ms"] = percentile(ms, 0.5);
    state.counters["stop_max_ms"] = *std::max_element(ms.begin(), ms.end());
}
BENCHMARK(BM_WatchdogStop)->Iterations(1)->Unit(benchmark::kMillisecond);

long rss_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

// The real program in simulation, started as the end-to-end cases start
// it (local broker and services, stub commands, a namespace of its own):
// false, with the benchmark skipped and the reason, when it does not come
// up. Every case that runs the program starts it through here.
bool start_controller(benchmark::State& state, LocalController& c, const LocalControllerOptions& o = {})
{
    std::string error;
    if (c.start(o, &error))
        return true;
    state.SkipWithError(error.c_str());
    return false;
}

// The program's resident memory after start-up and a few heartbeats.
void BM_ControllerResidentMemory(benchmark::State& state)
{
    long kb = -1;
    for (auto _ : state) {
        LocalController c;
        if (!start_controller(state, c))
            return;
        std::this_thread::sleep_for(std::chrono::seconds(4));  // a heartbeat or so
        kb = rss_kb(c.pid());
    }
    state.counters["rss_mb"] = static_cast<double>(kb) / 1024.0;
}
BENCHMARK(BM_ControllerResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Every flood that ran, its median and p99 against the quiet ones of its
// run; false when a p99 is beyond the bound.
bool report_floods()
{
    bool within = true;
    for (const flood_result_t& r : g_flood_results) {
        const bool ok = r.flood_p99_us <= kFloodP99Bound * r.quiet_p99_us;
        within = within && ok;
        printf("flood %-20s median %7.0f us (quiet %7.0f, %.2f x)  p99 %7.0f us (quiet %7.0f, %.2f x)  %s\n",
               r.name.c_str(), r.flood_median_us, r.quiet_median_us, r.flood_median_us / r.quiet_median_us,
               r.flood_p99_us, r.quiet_p99_us, r.flood_p99_us / r.quiet_p99_us,
               ok ? "within 4 x" : "OVER 4 x the quiet p99");
    }
    return within;
}

// Shows every run as the chosen format does, and keeps the cases that
// ended in an error: each one makes the program's status a failure.
class ErrorsKept : public benchmark::BenchmarkReporter {
public:
    explicit ErrorsKept(benchmark::BenchmarkReporter* shown) : shown_(shown) {}
    bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.error_occurred)
                errors.push_back(r.benchmark_name() + ": " +
                                 (r.error_message.empty() ? "(no reason given)" : r.error_message));
        shown_->ReportRuns(runs);
    }
    void Finalize() override { shown_->Finalize(); }

    std::vector<std::string> errors;

private:
    benchmark::BenchmarkReporter* shown_;
};

}  // namespace

int main(int argc, char** argv)
{
    // Every folder the cases make (the test CA's too, which its maker
    // keeps for the life of the process) lives in this one, removed at
    // the end.
    auto scratch = std::make_unique<TempDir>();
    setenv("TMPDIR", scratch->path().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ErrorsKept reporter(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    g_device.reset();
    const bool within = report_floods();
    scratch.reset();
    for (const std::string& e : reporter.errors)
        fprintf(stderr, "case failed: %s\n", e.c_str());
    return within && reporter.errors.empty() ? 0 : 1;
}
