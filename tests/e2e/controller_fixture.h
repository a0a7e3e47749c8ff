// The e2e fixture: the controller program as a user runs it, in a
// temporary root with a local broker, a local configuration service and
// stub commands. Every file of this folder includes it.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/command.h"
#include "support/broker.h"
#include "support/https_server.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/network_watch.h"
#include "support/phone_relay.h"
#include "support/pty.h"
#include "support/support.h"
#include "support/test_ca.h"
#include "support/test_crypto.h"
#include "support/webrtc_peers.h"
#include "support/ws_server.h"

using namespace testsupport;

namespace e2e {

// Monotonic milliseconds: the clock of the sim GPIO trace and of the wire
// recorders, so the cases compare their times with it directly.
inline int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr const char* kNumber = "AB020200000001";

// The bound of every wait for the controller to reach a state (connected,
// driving, stopped, streaming, a log line): generous, since a shared
// machine may be slow; a case that measures a time asserts it on its own.
constexpr int kStateWaitMs = 120000;
// The stop after the phone's silence: within 600 ms, as the plain build
// must do. A sanitizer build runs the same code several times slower on a
// shared machine; its runs are for the memory and thread checks, so the
// bound gives it that room.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kStopBoundMs = 1500;
constexpr int kCommandBoundMs = 1500;  // a drive command on the outputs
constexpr int kAnswerBoundMs = 10000;  // a signaling offer answered
#else
constexpr int kStopBoundMs = 600;
constexpr int kCommandBoundMs = 500;
constexpr int kAnswerBoundMs = 2000;
#endif

// Every prompt and driving-level file of every language, relative to the
// prompt folder.
inline std::vector<std::string> every_prompt_file()
{
    const char* prompts[] = {"noCameraDetected.mp3", "connectionFailed.mp3", "connectionSuccessful.mp3",
                             "scanSuccessful.mp3",   "toScanQRCode.mp3",     "Speedupforoneminute.mp3"};
    std::vector<std::string> out;
    for (const char* code : {"", "EN/", "ja/", "ko/", "es/"}) {
        for (const char* p : prompts)
            out.push_back(std::string(code) + p);
        for (int level = 1; level <= 30; level++)
            out.push_back(std::string(code) + "DrivingLevel" + std::to_string(level) + ".mp3");
    }
    return out;
}

inline const char* const kConfigAnswer = R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                            R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})";

// The board's push packages, at whatever versions, in the root's dpkg status.
inline std::string push_packages_status(const std::string& left_out = "")
{
    const char* names[] = {"gstreamer1.0-nice", "gstreamer1.0-pulseaudio", "librockchip-mpp1",
                           "gstreamer1.0-rockchip1", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good",
                           "gstreamer1.0-plugins-bad", "libgstreamer-plugins-bad1.0-0"};
    std::string text;
    for (const char* n : names)
        if (left_out != n)
            text += std::string("Package: ") + n + "\nStatus: install ok installed\nVersion: 1.0-test\n\n";
    return text;
}

struct traced_value_t {
    const char* op;
    int pin;
    int value;
};

// A payload one byte over the controller's limit: dropped unparsed, so it
// resets no watchdog, with a log line that names its size.
constexpr size_t kOversizedPayload = 512 * 1024 + 1;

// What the trace shows of a stop on silence (see silence_before_stop): the
// last command's write, the stop after it, and the controller's time between.
struct silence_t {
    int command = -1;  // trace index of the last command carried out, -1 if it wrote nothing
    int stop = -1;     // trace index of the stop's first write after it
    int64_t ms = -1;   // t_ms of the stop minus t_ms of that command
};

class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        // a case cut by its timeout still shows how far it got
        std::cout << std::unitbuf;
        // ctest's variable when set, else the tree this program was built in
        const char* bin = std::getenv("VC_BINARY_DIR");
        program = std::string(bin && *bin ? bin : VC_BINARY_DIR) + "/vehicle-controller";
        install = root.sub("home/orangepi/car/master");
        root.sub("tmp");
        write_file(install + "/Deviceld.txt", std::string(kNumber) + "\n");
        root.sub("proc");
        // Every prompt is there, so no case waits for their download; a
        // case that removes them gets them from the local store.
        prompt_dir = root.sub("home/orangepi/audio");
        for (const std::string& rel : every_prompt_file())
            root.file("home/orangepi/audio/" + rel, "mp3");
        // Never the machine's package tools, browser or process killers.
        stubs.add("sudo");
        stubs.add("apt-get");
        stubs.add("pkill");
        stubs.add("pidof", 1);
        stubs.add("kill");
        stubs.add("xdotool");
        // nor its sound server, players and downloaders
        stubs.add("pactl");
        stubs.add("ffplay");
        stubs.add("ffmpeg");
        stubs.add("wget", 8);
        stubs.add_script("su", "[ \"$3\" = \"-c\" ] || exit 2\nexec sh -c \"$4\"\n");
        // The QR step's tools are present (no installation) and nmcli is never the machine's.
        stubs.add("fswebcam");
        stubs.add("zbarimg");
        stubs.add("paplay");
        stubs.add("nmcli");
        stubs.add("ping");  // the connectivity check's local target answers
        // The browser enters itself in the root's process list and runs
        // until that entry goes (a minute at most).
        stubs.add_script("chromium-browser", "d='" + root.path() + "/proc'/$$\n"
                                             "mkdir -p \"$d\"\n"
                                             "printf '%s\\000' \"$0\" \"$@\" > \"$d/cmdline\"\n"
                                             "n=0\n"
                                             "while [ -d \"$d\" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done\n"
                                             "rm -rf \"$d\"\n");
    }

    void TearDown() override
    {
        controller.stop();
        // A sanitizer's report or a crash of the controller lands here; in
        // the sanitizer builds a report at any time, the exit included,
        // fails the case.
        std::string err = read_file(root.path() + "/stderr.txt");
        for (const char* report : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                   "runtime error:"})
            EXPECT_EQ(err.find(report), std::string::npos) << report;
        if (HasFailure()) {
            if (err.size() > 60000)
                err = "...\n" + err.substr(err.size() - 60000);
            std::cerr << "controller stderr:\n" << err << "\n";
        }
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc", ec))
            std::filesystem::remove_all(e.path(), ec);
    }

    void write_settings(int mqtt_port, const std::string& config_url)
    {
        if (signaling_url.empty())
            signaling_url = "ws://127.0.0.1:" + std::to_string(free_tcp_port());
        settings_file = root.file("settings.json",
                                  "{\n"
                                  "  \"root\": \"" + root.path() + "\",\n"
                                  "  \"gpio_backend\": \"sim\",\n"
                                  "  \"gpio_trace\": \"" + root.path() + "/gpio.jsonl\",\n"
                                  "  \"startup_wait_scale\": 0.001,\n"
                                  "  \"mqtt_port\": " + std::to_string(mqtt_port) + ",\n"
                                  "  \"config_base_url\": \"" + config_url + "\",\n"
                                  "  \"default_broker\": \"127.0.0.1\",\n"
                                  // every other service on loopback too: nothing
                                  // of a case looks up or reaches an outside host
                                  "  \"default_stream_url\": \"https://localhost/live?dev=\",\n"
                                  "  \"device_param_url\": \"https://127.0.0.1:" + std::to_string(free_tcp_port()) + "\",\n"
                                  "  \"signaling_origin_host\": \"localhost\",\n"
                                  "  \"ice_stun_host\": \"127.0.0.1\",\n"
                                  "  \"ice_turn_host\": \"127.0.0.1\",\n"
                                  "  \"ice_public_stun_host\": \"127.0.0.1\",\n"
                                  "  \"vpn_installer_url\": \"https://127.0.0.1:" + std::to_string(free_tcp_port()) + "/install.sh\",\n"
                                  "  \"ca_file\": \"" + test_ca().ca_cert + "\",\n"
                                  "  \"prompt_base_url\": \"" + (prompt_url.empty() ? prompt_store.base_url() + "/car/audio/" : prompt_url) + "\",\n"
                                  "  \"camera_device\": \"test\",\n"
                                  "  \"microphone_device\": \"test\",\n"
                                  "  \"ice_local_addresses\": " + ice_addresses + ",\n"
                                  "  \"connectivity_targets\": [\"127.0.0.1\"],\n"
                                  "  \"agent_port\": " + std::to_string(free_udp_port()) + ",\n"
                                  "  \"log_port\": " + std::to_string(free_tcp_port()) + ",\n"
                                  "  \"signaling_url\": \"" + signaling_url + "\"" + extra_settings + "\n"
                                  "}\n");
        // root's alone, as the controller requires of it
        chmod(settings_file.c_str(), 0600);
    }

    bool start()
    {
        std::vector<std::string> env = {"VEHICLE_SETTINGS=" + settings_file};
        if (!extra_env.empty())
            env.push_back(extra_env);
        std::vector<std::string> argv = launcher;
        argv.push_back(program);
        return controller.start(argv, {.env = env, .output_file = root.path() + "/stderr.txt"});
    }

    // Removes every prompt file, so the start-up's download pass has all
    // of them to fetch.
    void remove_prompts()
    {
        std::filesystem::remove_all(prompt_dir);
        std::filesystem::create_directories(prompt_dir);
    }

    std::string log_text() const
    {
        std::string all;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(install + "/log", ec))
            all += read_file(e.path());
        return all;
    }

    bool log_has(const std::string& text, int timeout_ms = kStateWaitMs) const
    {
        return eventually([&] { return log_text().find(text) != std::string::npos; }, timeout_ms);
    }

    struct traced_t {
        int64_t t_ms;
        std::string op;
        int pin;
        int value;
    };
    std::vector<traced_t> trace() const
    {
        std::vector<traced_t> out;
        std::istringstream in(read_file(root.path() + "/gpio.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            cJSON* j = cJSON_Parse(line.c_str());
            if (!j)
                continue;  // a line being written
            out.push_back({static_cast<int64_t>(cJSON_GetObjectItem(j, "t_ms")->valuedouble),
                           cJSON_GetObjectItem(j, "op")->valuestring, cJSON_GetObjectItem(j, "pin")->valueint,
                           cJSON_GetObjectItem(j, "value")->valueint});
            cJSON_Delete(j);
        }
        return out;
    }
    // Index of the first traced call at or after `from`, or -1.
    int find(const std::vector<traced_t>& t, size_t from, const std::string& op, int pin, int value) const
    {
        for (size_t i = from; i < t.size(); i++)
            if (t[i].op == op && t[i].pin == pin && t[i].value == value)
                return static_cast<int>(i);
        return -1;
    }
    // The value of the last traced call of op on pin, or -1.
    static int last(const std::vector<traced_t>& t, const std::string& op, int pin)
    {
        for (auto it = t.rbegin(); it != t.rend(); ++it)
            if (it->op == op && it->pin == pin)
                return it->value;
        return -1;
    }
    // Every message `app` published before this call has been handled: a
    // payload over the limit follows them on the same connection (MQTT
    // keeps one client's order) and its log line shows. It resets nothing,
    // so a silence measured after it is the phone's.
    bool wait_handled(MqttProbe& app, const std::string& topic, int timeout_ms = 30000)
    {
        const std::string line = publish_marker(app, topic);
        return !line.empty() && log_has(line, timeout_ms);
    }
    // wait_handled's payload, published; the log line that shows it was
    // handled ("" when it could not be published).
    std::string publish_marker(MqttProbe& app, const std::string& topic)
    {
        const size_t size = kOversizedPayload + markers_++;
        if (!app.publish(topic, std::string(size, ' ')))
            return "";
        return "MQTT payload of " + std::to_string(size) + " bytes dropped";
    }
    // The silence before the stop, in the controller's own time: from the
    // first traced write of `command` at or after `sent` (taken just before
    // the last command was published, so its own write is not earlier) to
    // the first write of `stop` after that. That first write is the last
    // command's, or one a model's own thread makes of the same value
    // (steering smoothing, a ramp, a pan-tilt pass), never an earlier
    // command's but on a delivery already late, which the last command
    // shares. Read it once every command was handled (wait_handled), or
    // one still on its way may yet come after the stop.
    static silence_t silence_before_stop(const std::vector<traced_t>& t, size_t from, const traced_value_t& command,
                                         const traced_value_t& stop, int64_t sent)
    {
        silence_t s;
        for (size_t i = from; i < t.size() && s.command < 0; i++)
            if (t[i].t_ms >= sent && t[i].op == command.op && t[i].pin == command.pin && t[i].value == command.value)
                s.command = static_cast<int>(i);
        // a model that writes only what changes (a wheel held where it is)
        // leaves its last command no write: it is timed from `sent`
        const int64_t last = s.command >= 0 ? t[s.command].t_ms : sent;
        for (size_t i = s.command >= 0 ? s.command + 1 : from; i < t.size(); i++)
            if (t[i].t_ms >= last && t[i].op == stop.op && t[i].pin == stop.pin && t[i].value == stop.value) {
                s.stop = static_cast<int>(i);
                s.ms = t[i].t_ms - last;
                break;
            }
        return s;
    }
    // silence_before_stop once the stop is traced (up to timeout_ms).
    silence_t wait_silence(size_t from, const traced_value_t& command, const traced_value_t& stop, int64_t sent,
                           int timeout_ms = 10000) const
    {
        silence_t s;
        eventually([&] { return (s = silence_before_stop(trace(), from, command, stop, sent)).stop >= 0; },
                   timeout_ms);
        return s;
    }
    // Publishes to the device as the backend and the phone do, with mosquitto_pub.
    void pub(const MosquittoBroker& broker, const std::string& message)
    {
        run_status({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-u", "qeltu", "-P",
                    "qeltu", "-t", std::string("app2dev/") + kNumber, "-m", message},
                   10000);
    }
    // The subscriptions follow the acceptance at once and a publication
    // that overtakes them is lost: publishes until the stub sudo is called.
    bool pub_until_sudo(const MosquittoBroker& broker, const std::string& message)
    {
        return eventually(
            [&] {
                pub(broker, message);
                return eventually([&] { return !stubs.calls("sudo").empty(); }, 2000);
            },
            kStateWaitMs);
    }
    // A 0202 tank up and connected to a local broker.
    void start_tank(MosquittoBroker& broker, HttpsServer& config)
    {
        config.set_default({200, kConfigAnswer});
        root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
        write_settings(broker.port(), config.base_url());
        ASSERT_TRUE(start());
        ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    }

    // The controller with the native push up, its signaling connected to
    // `signaling` and named "dev-1" there.
    void start_pushing(MosquittoBroker& broker, HttpsServer& config, WsServer& signaling)
    {
        config.set_default({200, kConfigAnswer});
        root.file("var/lib/dpkg/status", push_packages_status());
        signaling_url = signaling.base_url();
        write_settings(broker.port(), config.base_url());
        ASSERT_TRUE(start());
        ASSERT_TRUE(eventually([&] { return signaling.open_connections() == 1; }, kStateWaitMs)) << log_text();
        ASSERT_EQ(signaling.handshakes().front().query, std::string("dev=") + kNumber);
        signaling.send_text(R"({"type":"id","message":"dev-1"})");
        ASSERT_TRUE(log_has("webrtcpush: signaling memberId=dev-1")) << log_text();
    }

    TempDir root;
    StubCommands stubs;
    std::string program, install, settings_file;
    // Where the push meets the phone; none listens unless a case sets it.
    std::string signaling_url;
    // ICE never gathers beyond loopback (or the case's own namespace).
    std::string ice_addresses = R"(["127.0.0.1"])";  // JSON list
    // More settings, each as ",\n  \"key\": value".
    std::string extra_settings;
    // One more variable for the controller's environment, "NAME=value".
    std::string extra_env;
    // The program runs through this command when a case sets one (a
    // namespace of the case's own); the program's path is its last argument.
    std::vector<std::string> launcher;
    // The prompt storage: a local store that has none of the files (404),
    // unless a case gives prompt_url an address of its own.
    HttpsServer prompt_store;
    std::string prompt_url;
    std::string prompt_dir;
    ChildProcess controller;
    size_t markers_ = 0;  // wait_handled's sizes, one apart
};

// An automatic sequence: the action library (3 forward at 150, 4 left at
// 100) and its run (action 3 for 1 s after 200 ms, then 4 for 0.5 s).
const std::string kSequenceLibrary =
    R"({"head":{"message_type":2026},"body":{"switch_status":1,"config":[)"
    R"({"action_id":3,"action":[{"combination":1,"speed":150}]},)"
    R"({"action_id":4,"action":[{"combination":3,"speed":100}]}]}})";
const std::string kSequenceRun =
    R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":60000,"id_run":[3,4],)"
    R"("run_cool":[200,0],"timed_run":[1000,500]}})";

const std::string kForward150 =
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":150},"pin_setctrl":{}}})";

// Serial devices: the port at <root>/dev/ttyUSB0 is a pseudo-terminal
// whose other side the case plays.

// Every byte the controller wrote, with the monotonic time it arrived
// (each read as it comes, so frames 10 ms apart keep their own times).
// A board that answers sends `answer` after each read.
class WireRecorder {
public:
    explicit WireRecorder(const PtyPair& port) : port_(port), thread_([this] { run(); }) {}
    ~WireRecorder()
    {
        stop_.store(true);
        thread_.join();
    }
    void answer_each_read(const std::string& answer)
    {
        std::lock_guard<std::mutex> lock(mu_);
        answer_ = answer;
    }
    // An answer every every_ms whatever comes (a board that chatters).
    void chatter(const std::string& answer, int every_ms)
    {
        std::lock_guard<std::mutex> lock(mu_);
        chatter_ = answer;
        chatter_ms_ = every_ms;
    }
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return text_;
    }
    // A board that stops reading: once this returns nothing reads the pty
    // until the hold ends, so what the controller writes fills the buffers
    // between them.
    void hold(bool on)
    {
        std::unique_lock<std::mutex> lock(mu_);
        held_ = on;
        idle_.wait(lock, [&] { return !on || reading_ == false; });
    }
    // Arrival time (ms) of the byte at pos.
    int64_t time_at(size_t pos) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return pos < times_.size() ? times_[pos] : -1;
    }
    // Position of the first `what` at or after from, waiting up to timeout_ms; npos if none.
    size_t wait_for(const std::string& what, size_t from = 0, int timeout_ms = kStateWaitMs) const
    {
        size_t at = std::string::npos;
        eventually([&] { return (at = text().find(what, from)) != std::string::npos; }, timeout_ms);
        return at;
    }
    // Position of the first `what` that arrived after the monotonic time t; npos if none.
    size_t first_after(const std::string& what, int64_t t) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (size_t at = text_.find(what); at != std::string::npos; at = text_.find(what, at + 1))
            if (times_[at] > t)
                return at;
        return std::string::npos;
    }

private:
    void run()
    {
        int64_t next_chatter = 0;
        while (!stop_.load()) {
            {
                std::unique_lock<std::mutex> lock(mu_);
                reading_ = false;
                idle_.notify_all();
                if (held_) {
                    idle_.wait_for(lock, std::chrono::milliseconds(5));
                    continue;
                }
                reading_ = true;
            }
            chatter_when_due(next_chatter);
            pollfd p{port_.master(), POLLIN, 0};
            if (poll(&p, 1, 5) <= 0)
                continue;
            char buf[256];
            const ssize_t n = (p.revents & POLLIN) ? read(port_.master(), buf, sizeof buf) : -1;
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no writer on the far side
                continue;
            }
            const int64_t now = now_ms();
            std::string answer;
            {
                std::lock_guard<std::mutex> lock(mu_);
                text_.append(buf, static_cast<size_t>(n));
                times_.insert(times_.end(), static_cast<size_t>(n), now);
                answer = answer_;
            }
            if (!answer.empty())
                port_.send(answer);
        }
    }
    void chatter_when_due(int64_t& next)
    {
        std::string answer;
        int every_ms;
        {
            std::lock_guard<std::mutex> lock(mu_);
            answer = chatter_;
            every_ms = chatter_ms_;
        }
        if (answer.empty() || now_ms() < next)
            return;
        port_.send(answer);
        next = now_ms() + every_ms;
    }
    const PtyPair& port_;
    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool held_ = false;
    bool reading_ = false;
    std::string text_;
    std::vector<int64_t> times_;
    std::string answer_;
    std::string chatter_;
    int chatter_ms_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A device of one number (its type follows), connected to a local broker.
class ControllerTyped : public Controller {
protected:
    void start_type(const std::string& number, MosquittoBroker& broker, HttpsServer& config)
    {
        number_ = number;
        write_file(install + "/Deviceld.txt", number + "\n");
        config.set_default({200, kConfigAnswer});
        root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
        write_settings(broker.port(), config.base_url());
        ASSERT_TRUE(start());
        ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    }
    std::string topic() const { return "app2dev/" + number_; }

    std::string number_;
};

class ControllerSerial : public Controller {
protected:
    // A device of this number with the pty as its serial port, connected to a local broker.
    void start_serial(const std::string& number, MosquittoBroker& broker, HttpsServer& config)
    {
        number_ = number;
        write_file(install + "/Deviceld.txt", number + "\n");
        port.link_as(root.path() + "/dev/ttyUSB0");
        config.set_default({200, kConfigAnswer});
        root.file("sys/class/thermal/thermal_zone0/temp", "41250\n");
        write_settings(broker.port(), config.base_url());
        ASSERT_TRUE(start());
        ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    }
    // Publishes the drive command until `frame` shows on the wire after from;
    // its position, or npos.
    size_t drive_until(MqttProbe& app, const std::string& cmd, const std::string& frame, size_t from)
    {
        size_t at = std::string::npos;
        eventually(
            [&] {
                app.publish("app2dev/" + number_, cmd);
                return (at = wire.wait_for(frame, from, 1000)) != std::string::npos;
            },
            kStateWaitMs);
        return at;
    }
    static std::string drive_cmd(int type, int mode, int val)
    {
        return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) +
               R"(,"mode":)" + std::to_string(mode) + R"(,"val":)" + std::to_string(val) +
               R"(},"pin_setctrl":{}}})";
    }

    PtyPair port;
    WireRecorder wire{port};
    std::string number_;
};


// Every car and boat type through the real program: a drive command moves
// the traced outputs, silence stops them, a command that asks for no motion
// moves nothing after the stop, and a SIGTERM while driving leaves the stop
// values.

struct vehicle_case_t {
    const char* name;
    const char* number;
    std::string drive;              // a message-3 or message-6 body, sent every 50 ms
    traced_value_t moved;           // a write that shows it drives
    traced_value_t stop_first;      // the stop's first write
    std::vector<traced_value_t> stopped;  // the last values once stopped
    std::string still;              // a message-3 body that asks for no motion
};

inline void PrintTo(const vehicle_case_t& c, std::ostream* os) { *os << c.name; }

inline std::string drive3(int type, int mode, int val)
{
    return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":)" + std::to_string(type) +
           R"(,"mode":)" + std::to_string(mode) + R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

inline std::string pin4(int pin, int val)
{
    return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
           R"(,"val":)" + std::to_string(val) + "}}}";
}

inline std::string wheel6(int mode, int val)
{
    return R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":0,"mode":)" + std::to_string(mode) +
           R"(,"val":)" + std::to_string(val) + R"(},"pin_setctrl":{}}})";
}

class ControllerVehicle : public Controller, public ::testing::WithParamInterface<vehicle_case_t> {
protected:
    // Publishes body every 50 ms until the trace shows w after index
    // `from`; the index of that write, or -1. *last_sent: when the last
    // publication left (the sim trace stamps with the same monotonic clock).
    int drive_until(MqttProbe& app, const std::string& topic, const std::string& body, const traced_value_t& w,
                    size_t from, int64_t* last_sent)
    {
        const int64_t deadline = now_ms() + kStateWaitMs;
        while (now_ms() < deadline) {
            app.publish(topic, body);
            *last_sent = now_ms();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int i = find(trace(), from, w.op, w.pin, w.value);
            if (i >= 0) {
                // keep driving a little so the model is in its steady state
                for (int k = 0; k < 4; k++) {
                    app.publish(topic, body);
                    *last_sent = now_ms();
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return i;
            }
        }
        return -1;
    }
    void expect_stopped(const std::vector<traced_t>& t, const vehicle_case_t& c, const char* when)
    {
        for (const traced_value_t& v : c.stopped)
            EXPECT_EQ(last(t, v.op, v.pin), v.value) << when << ": " << v.op << " " << v.pin;
    }
};

}  // namespace e2e
