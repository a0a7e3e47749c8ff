// The controller program as a user runs it: a temporary root, a local
// broker, a local configuration service, a stub sudo.
#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

TEST_F(Controller, RebootRequestedOverMqttAndIpc)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                             R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})"});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    ASSERT_TRUE(log_has("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << log_text();
    EXPECT_NE(log_text().find("1:app2dev/AB020200000001,2:dev2app/AB020200000001,3:AB020200000001,"
                              "4:ser2dev/AB020200000001"),
              std::string::npos);
    // the region language once online (the QR step), the broker list, then the stream mode
    ASSERT_EQ(config.request_count(), 3u);
    for (const HttpRequest& r : config.requests())
        EXPECT_EQ(r.target, "/device/getConfig?deviceNo=AB020200000001");
    // the 0202 set-up ran on the simulated pins
    EXPECT_NE(read_file(root.path() + "/gpio.jsonl").find(R"("op":"softPwmCreate","pin":27)"), std::string::npos);

    const std::string reboot = R"({"head":{"message_type":2011},"body":{}})";
    ASSERT_TRUE(pub_until_sudo(broker, reboot));
    EXPECT_EQ(stubs.calls("sudo")[0], std::vector<std::string>{"reboot"});
    size_t after_mqtt = stubs.calls("sudo").size();

    // the same through the local socket
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = root.path() + "/tmp/device_msg.sock";
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(write(fd, reboot.data(), reboot.size()), static_cast<ssize_t>(reboot.size()));
    close(fd);
    ASSERT_TRUE(eventually([&] { return stubs.calls("sudo").size() > after_mqtt; }, kStateWaitMs));
    EXPECT_EQ(stubs.calls("sudo").back(), std::vector<std::string>{"reboot"});
    EXPECT_TRUE(controller.running());
}

// The demo's road: drive a 0202 forward with message 3, watch the watchdog
// stop it when the messages stop, and the heartbeats arrive.
TEST_F(Controller, TankDrivesStopsOnSilenceAndBeats)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(std::string("dev2app/") + kNumber, kStateWaitMs));
    ASSERT_TRUE(app.subscribe(std::string("dev_rtinfo/") + kNumber, kStateWaitMs));

    // forward 150: pin 2 = 89, pin 21 neutral
    int drive = -1;
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(std::string("app2dev/") + kNumber, kForward150);
            return eventually([&] { return (drive = find(trace(), 0, "pwmWrite", 2, 89)) >= 0; }, 1000);
        },
        kStateWaitMs));
    // the stop: neutral on pin 21, then on pin 2
    int stop = -1;
    ASSERT_TRUE(eventually([&] { return (stop = find(trace(), drive, "pwmWrite", 2, 75)) >= 0; }, kStateWaitMs));
    std::vector<traced_t> t = trace();
    ASSERT_GT(stop, 0);
    EXPECT_EQ(t[stop - 1].op, "pwmWrite");
    EXPECT_EQ(t[stop - 1].pin, 21);
    EXPECT_EQ(t[stop - 1].value, 75);
    int last_drive = drive;
    for (int i = drive; i < stop; i++)
        if (t[i].op == "pwmWrite" && t[i].pin == 2 && t[i].value == 89)
            last_drive = i;
    // the watchdog waits four silent ticks at least before it stops
    EXPECT_GE(t[stop].t_ms - t[last_drive].t_ms, 300);
    EXPECT_EQ(find(t, stop, "pwmWrite", 2, 89), -1);

    // heartbeats on dev2app: the sim converter's 4.2 V and 4.3 V, the temperature file
    EXPECT_TRUE(app.wait_for(
        std::string("dev2app/") + kNumber,
        [](const std::string& p) {
            return p.find(R"("ID":"app2dev/AB020200000001","V":"10.50","I":"2.50","Tem":"41.25°C")") !=
                   std::string::npos;
        },
        kStateWaitMs));
    // the turret at 2.525 V reads 180 degrees
    EXPECT_TRUE(app.wait_for(
        std::string("dev_rtinfo/") + kNumber,
        [](const std::string& p) { return p == R"({"type":"tank_angle","angle":180})"; }, kStateWaitMs));
}

// Verification on, and a phone whose drive commands carry a token: the
// test answers every 3006 as the backend would.
class ControllerVerify : public Controller, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr const char* kKey = "e2e-verify-key16";
    static constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.phone-of-the-test.sig";

    void SetUp() override
    {
        Controller::SetUp();
        extra_settings = std::string(",\n  \"verify_key\": \"") + kKey + "\"";
    }
    static std::string drive_with_token()
    {
        return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":150},"pin_setctrl":{},)"
               R"("token":")" + std::string(kToken) + R"(","token_time":")" +
               std::to_string(std::time(nullptr) + 3600) + R"("}})";
    }
    // The request ids of the 3006 the device sent so far.
    static std::vector<std::string> requests(const MqttProbe& app)
    {
        std::vector<std::string> ids;
        for (const std::string& p : app.payloads(kNumber)) {
            if (p.find(R"("message_type":3006)") == std::string::npos)
                continue;
            cJSON* j = cJSON_Parse(p.c_str());
            const cJSON* body = cJSON_GetObjectItem(j, "body");
            EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(body, "data")), kToken);
            if (const char* id = cJSON_GetStringValue(cJSON_GetObjectItem(body, "only_id")))
                ids.push_back(id);
            cJSON_Delete(j);
        }
        return ids;
    }
};

// Refused: the drive commands keep coming every 100 ms, and the tank
// stops on its own after the last one the gate let through. Confirmed: it
// drives for as long as they come.
TEST_P(ControllerVerify, RefusedTokenStopsTheTankConfirmedTokenDrives)
{
    const bool refused = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(kNumber, kStateWaitMs));
    start_tank(broker, config);
    const std::string app2dev = std::string("app2dev/") + kNumber;

    // the switch question follows the connection; the encrypted answer switches
    ASSERT_TRUE(app.wait_for(
        kNumber, [](const std::string& p) { return p == R"({"body":{"verify_status":0},"head":{"message_type":3013}})"; },
        kStateWaitMs));
    ASSERT_TRUE(app.publish(app2dev, R"({"head":{"message_type":2013},"body":")" +
                                         aes_ecb_base64(R"({"verify_status":1})", kKey) + "\"}"));
    ASSERT_TRUE(log_has("开启验证成功(加密校验通过), verify_status=1")) << log_text();

    std::atomic<bool> publishing{true};
    std::atomic<int64_t> last_sent{0};
    std::thread phone([&] {
        const std::string drive = drive_with_token();
        while (publishing.load()) {
            app.publish(app2dev, drive);
            last_sent.store(now_ms());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The backend: one answer per request, "0" three times or "1" once.
    size_t answered = 0;
    auto answer_requests = [&] {
        std::vector<std::string> ids = requests(app);
        for (; answered < ids.size(); answered++)
            app.publish(app2dev, std::string(R"({"head":{"message_type":2006},"body":{"status":")") +
                                     (refused ? "0" : "1") + R"(","only_id":")" + ids[answered] + "\"}}");
    };
    const std::string verdict = refused ? "topic验证超过3次不通过，禁止使用" : "获得验证正确, onlyid=";
    bool decided = eventually(
        [&] {
            answer_requests();
            return log_text().find(verdict) != std::string::npos;
        },
        kStateWaitMs);
    const int64_t decided_at = now_ms();
    // commands go on for two seconds more
    while (decided && now_ms() - decided_at < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t commands_until = last_sent.load();
    std::vector<traced_t> during = trace();
    publishing.store(false);
    phone.join();
    ASSERT_TRUE(decided) << log_text();

    const int first_drive = find(during, 0, "pwmWrite", 2, 89);
    ASSERT_GE(first_drive, 0) << "the token was allowed at first";
    int last_drive = first_drive;
    for (size_t i = first_drive; i < during.size(); i++)
        if (during[i].op == "pwmWrite" && during[i].pin == 2 && during[i].value == 89)
            last_drive = static_cast<int>(i);
    const int stop = find(during, last_drive, "pwmWrite", 2, 75);
    const std::string log = log_text();
    if (refused) {
        ASSERT_GE(stop, 0) << "no stop while refused commands kept coming";
        const int64_t gap = during[stop].t_ms - during[last_drive].t_ms;
        std::cout << "stop " << gap << " ms after the last command the gate let through; refused commands went on "
                  << (commands_until - during[stop].t_ms) << " ms after the stop\n";
        RecordProperty("stop_after_last_admitted_ms", static_cast<int>(gap));
        EXPECT_GE(gap, 400);
        EXPECT_LE(gap, kStopBoundMs);
        EXPECT_GE(commands_until - during[stop].t_ms, 1000);
        EXPECT_EQ(requests(app).size(), 3u);
        EXPECT_NE(log.find("验证不通过"), std::string::npos);
        // the token never in full in the log
        EXPECT_EQ(log.find(kToken), std::string::npos);
    } else {
        EXPECT_EQ(stop, -1) << "stopped at " << during[stop].t_ms << " while confirmed commands kept coming";
        EXPECT_GE(during[last_drive].t_ms, commands_until - 300);
        EXPECT_EQ(log.find("验证不通过"), std::string::npos);
        // and once they stop, the watchdog stops the tank
        EXPECT_TRUE(eventually([&] { return find(trace(), last_drive, "pwmWrite", 2, 75) >= 0; }, kStateWaitMs));
    }
}

INSTANTIATE_TEST_SUITE_P(Token, ControllerVerify, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Refused" : "Confirmed"); });

class ControllerSignal : public Controller, public ::testing::WithParamInterface<int> {};

// Stopped while it drives: the outputs are at their stop values when the
// process is gone, although drive commands keep coming.
TEST_P(ControllerSignal, StopsTheOutputsBeforeExit)
{
    const int sig = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));
    std::atomic<bool> publishing{true};
    std::thread phone([&] {
        while (publishing.load()) {
            app.publish(std::string("app2dev/") + kNumber, kForward150);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    bool driving = eventually([&] { return find(trace(), 0, "pwmWrite", 2, 89) >= 0; }, kStateWaitMs);
    if (driving)
        kill(controller.pid(), sig);
    int status = driving ? controller.wait(kStateWaitMs) : -1;
    publishing.store(false);
    phone.join();
    ASSERT_TRUE(driving);
    EXPECT_EQ(status, 128 + sig);

    std::vector<traced_t> t = trace();
    EXPECT_EQ(last(t, "pwmWrite", 21), 75);
    EXPECT_EQ(last(t, "pwmWrite", 2), 75);
    for (int pin : {5, 7, 24, 26, 27})
        EXPECT_EQ(last(t, "softPwmWrite", pin), 0) << pin;
    EXPECT_EQ(last(t, "digitalWrite", 6), 0);
    EXPECT_NE(log_text().find("signal " + std::to_string(sig) + ": stopping the device before exit"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, ControllerSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Term" : "Int"); });

TEST_F(Controller, WithThePushPackagesPresentTheNativePushStarts)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    root.file("var/lib/dpkg/status", push_packages_status());
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    ASSERT_TRUE(log_has("webrtcpush: starting native WebRTC push")) << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find("runtime_deps: deb packages OK"), std::string::npos);
    EXPECT_NE(log.find("runtime_deps: WebRTC push ready"), std::string::npos);
    EXPECT_NE(log.find("WEBRTCPUSH: libdatachannel native push mode"), std::string::npos);
    EXPECT_EQ(log.find("runtime_deps: WebRTC stack failed"), std::string::npos);
    EXPECT_TRUE(stubs.calls("apt-get").empty());
    EXPECT_EQ(stubs.calls("pkill").front(), std::vector<std::string>{"chromium"});
    EXPECT_TRUE(controller.running());
}

// A phone on a real receiver (headless Chromium in a network namespace of
// the case's own, or webrtcbin on loopback) joins through a local signaling
// server and watches the controller's test camera and test tone.
class ControllerPhone : public Controller, public ::testing::WithParamInterface<const char*> {
protected:
    bool chromium() const { return std::string(GetParam()) == "chromium"; }
    void SetUp() override
    {
        Controller::SetUp();
        const std::string why = chromium() ? chromium_missing() : webrtcbin_missing();
        if (!why.empty())
            GTEST_SKIP() << why;
        if (chromium()) {
            // Chromium gathers nothing on loopback alone. Everything the case
            // starts from here on (broker, services, controller) lives inside.
            ns = std::make_unique<NetNamespace>();
            if (!ns->ok())
                GTEST_SKIP() << ns->error();
            ice_addresses = std::string(R"([")") + NetNamespace::kAddress0 + R"("])";
        }
    }
    void TearDown() override
    {
        peer.reset();
        Controller::TearDown();
    }
    void start_peer()
    {
        PeerOptions o;
        o.data = false;
        peer = chromium() ? start_chromium_peer(o, peer_dir) : start_webrtcbin_peer(o, peer_dir);
        ASSERT_TRUE(peer && peer->started());
    }
    size_t log_count(const std::string& text) const
    {
        const std::string log = log_text();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            n++;
        return n;
    }

    std::unique_ptr<NetNamespace> ns;
    TempDir peer_dir;
    std::unique_ptr<PeerProcess> peer;
};

TEST_P(ControllerPhone, DecodesLiveVideoAndAudioItsRembSetsTheEncoderAndAReloadGetsAFreshStream)
{
    MosquittoBroker broker;
    HttpsServer config;
    WsServer signaling;
    ASSERT_NO_FATAL_FAILURE(start_pushing(broker, config, signaling));

    start_peer();
    PhoneRelay phone(signaling, *peer);
    std::string last;
    ASSERT_TRUE(phone.until_decoded(kStateWaitMs, &last)) << last << "\n" << peer->log() << "\n" << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find("libdatachannel: peer state=connected"), std::string::npos);
    EXPECT_NE(log.find("libdatachannel: H264 track open, requesting IDR"), std::string::npos);
    EXPECT_NE(log.find("libdatachannel: Opus track open"), std::string::npos);
    if (chromium()) {
        // Chromium's first estimates lie well below our starting 1.4 Mbit/s.
        EXPECT_TRUE(log_has("libdatachannel: REMB raw=", kStateWaitMs)) << log_text();
    }

    // The page reloads: a new receiver with new ICE credentials gets its
    // own stream while the controller runs on.
    peer.reset();
    start_peer();
    PhoneRelay reloaded(signaling, *peer);
    ASSERT_TRUE(reloaded.until_decoded(kStateWaitMs, &last)) << last << "\n" << peer->log() << "\n" << log_text();
    EXPECT_EQ(log_count("libdatachannel: applying offer mid="), 2u);
    EXPECT_GE(log_count("libdatachannel: SDP answer sent"), 2u);
    EXPECT_TRUE(controller.running());
}

INSTANTIATE_TEST_SUITE_P(Receivers, ControllerPhone, ::testing::Values("chromium", "webrtcbin"));

// The controller, its services and a phone (webrtcbin on loopback) in a
// network namespace that holds loopback and the case's own addresses only:
// through start-up and a call, nothing looks a name up or sends a packet
// anywhere else.
TEST_F(Controller, NothingIsLookedUpOrReachedBeyondTheCase)
{
    if (const std::string why = webrtcbin_missing(); !why.empty())
        GTEST_SKIP() << why;
    NetNamespace ns;
    if (!ns.ok())
        GTEST_SKIP() << ns.error();
    NetworkWatch watch;
    ASSERT_TRUE(watch.ok()) << watch.error();
    // The watch sees a lookup and a packet of this namespace.
    addrinfo* res = nullptr;
    EXPECT_NE(getaddrinfo("watch-probe.rcvehicle.example", nullptr, nullptr, &res), 0);
    if (res)
        freeaddrinfo(res);
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
        close(fd);
    }
    ASSERT_TRUE(eventually([&] { return !watch.lookups().empty() && !watch.foreign().empty(); }));
    const size_t probe_lookups = watch.lookups().size();
    ASSERT_EQ(watch.foreign(), std::vector<std::string>{"arp 192.0.2.1"});

    MosquittoBroker broker;
    HttpsServer config;
    WsServer signaling;
    ASSERT_NO_FATAL_FAILURE(start_pushing(broker, config, signaling));
    TempDir peer_dir;
    PeerOptions o;
    o.data = false;
    auto peer = start_webrtcbin_peer(o, peer_dir);
    ASSERT_TRUE(peer && peer->started());
    PhoneRelay phone(signaling, *peer);
    std::string last;
    ASSERT_TRUE(phone.until_decoded(kStateWaitMs, &last)) << last << "\n" << peer->log() << "\n" << log_text();

    std::vector<std::string> lookups = watch.lookups();
    lookups.erase(lookups.begin(), lookups.begin() + probe_lookups);
    EXPECT_EQ(lookups, std::vector<std::string>{}) << log_text();
    EXPECT_EQ(watch.foreign(), std::vector<std::string>{"arp 192.0.2.1"}) << log_text();
    EXPECT_TRUE(controller.running());
    peer.reset();
}

TEST_F(Controller, WithAPushPackageThatCannotBeInstalledTheBrowserPageStaysOpen)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    root.file("var/lib/dpkg/status", push_packages_status("gstreamer1.0-nice") +
                                         "Package: chromium-browser\nStatus: install ok installed\n"
                                         "Version: 1:110\n\nPackage: xdotool\nStatus: install ok installed\n"
                                         "Version: 1:3\n\n");
    stubs.add("apt-get", 100);
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    const std::string page = std::string("https://localhost/live?dev=") + kNumber;
    auto browser_runs = [&] {
        for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc"))
            if (read_file(e.path().string() + "/cmdline").find(page) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(browser_runs, kStateWaitMs)) << log_text();
    std::string log = log_text();
    EXPECT_NE(log.find("runtime_deps: failed to install gstreamer1.0-nice"), std::string::npos) << log;
    EXPECT_NE(log.find("runtime_deps: WebRTC stack failed, will use Chromium browser"), std::string::npos);
    EXPECT_EQ(log.find("webrtcpush: starting native WebRTC push"), std::string::npos);
    EXPECT_EQ(stubs.calls("chromium-browser").back(),
              (std::vector<std::string>{"--use-fake-ui-for-media-stream", page}));
    EXPECT_EQ(stubs.calls("su").back()[1], "orangepi");

    // the page closes: it is opened again
    ASSERT_TRUE(log_has("browser_launch_chromium: running"));
    for (const auto& e : std::filesystem::directory_iterator(root.path() + "/proc"))
        std::filesystem::remove_all(e.path());
    ASSERT_TRUE(eventually([&] { return stubs.calls("chromium-browser").size() >= 2 && browser_runs(); }, kStateWaitMs))
        << log_text();
    EXPECT_TRUE(controller.running());
}

// Sound: the profile block and the two modules at start-up, the final
// prompt through the player, and a link from the phone through sudo as one
// argument, answered with 3001 on the device's topic.
TEST_F(Controller, SoundAtStartUpAndOnRequest)
{
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, R"({"code":200,"message":"ok","data":{"mqtt":["127.0.0.1"],)"
                             R"("videoUrlForDevice":"https://localhost/live?dev=","moreInfo":{"language":"CN"}}})"});
    const std::string profile =
        root.file("usr/share/pulseaudio/alsa-mixer/profile-sets/default.conf", "[General]\n");
    const std::string prompt = root.file("home/orangepi/audio/connectionSuccessful.mp3", "mp3");
    MqttProbe probe(broker.host(), broker.port());
    ASSERT_TRUE(probe.subscribe(kNumber, kStateWaitMs));
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());

    ASSERT_TRUE(eventually([&] { return !stubs.calls("ffplay").empty(); }, kStateWaitMs)) << log_text();
    EXPECT_EQ(stubs.calls("ffplay")[0], (std::vector<std::string>{"-nodisp", "-autoexit", "-loglevel", "quiet", prompt}));
    EXPECT_NE(read_file(profile).find("[Profile plenko-duplex]\n"), std::string::npos);
    auto pactl = stubs.calls("pactl");
    ASSERT_EQ(pactl.size(), 4u);
    EXPECT_EQ(pactl[1], (std::vector<std::string>{"load-module", "module-alsa-sink", "device=hw:2,0"}));
    EXPECT_EQ(pactl[3], (std::vector<std::string>{"load-module", "module-alsa-source", "device=hw:2,0"}));
    EXPECT_TRUE(log_has("音频命令执行初始化成功"));

    const std::string link = "https://127.0.0.1:9/a b;$(touch x).mp3";
    const std::string msg = R"({"head":{"message_type":2001},"body":{"audioLink":")" + link +
                            R"(","key":"k1","status":0,"volume":1.5}})";
    ASSERT_TRUE(pub_until_sudo(broker, msg));
    EXPECT_EQ(stubs.calls("sudo")[0], (std::vector<std::string>{"-n", "ffplay", "-nodisp", "-autoexit", "-loglevel",
                                                                "warning", "-af", "volume=1.500", link}));
    EXPECT_TRUE(probe.wait_for(kNumber, [&](const std::string& p) {
        return p == R"({"body":{"type":"audio","audioLink":")" + link +
                        R"(","key":"k1","status":1,"volume":1.5},"head":{"message_type":3001}})";
    }, kStateWaitMs));
}

// The exit comes after the device set-up: the 0107's speed-controller
// thread is running by then and must not turn the exit into an abort.
TEST_F(Controller, UnreachableConfigurationServiceEndsStartUpWithTheSpeedControllerRunning)
{
    write_file(install + "/Deviceld.txt", "AB010700000001\n");
    write_settings(free_tcp_port(), "https://127.0.0.1:" + std::to_string(free_tcp_port()));
    ASSERT_TRUE(start());
    EXPECT_EQ(controller.wait(kStateWaitMs), 250);
    EXPECT_NE(log_text().find("car0107 esc thread started (20ms tick, dedicated pthread)"), std::string::npos);
}

TEST_F(Controller, UnreachableConfigurationServiceEndsStartUp)
{
    write_settings(free_tcp_port(), "https://127.0.0.1:" + std::to_string(free_tcp_port()));
    ASSERT_TRUE(start());
    EXPECT_EQ(controller.wait(kStateWaitMs), 250);  // exit code -6
    std::string log = log_text();
    EXPECT_NE(log.find("http_mqtt_video_init failure"), std::string::npos) << log;
    EXPECT_NE(log.find("请求mqtt服务器和video数据失败"), std::string::npos);
    EXPECT_EQ(log.find("IPC Unix socket 服务已启动"), std::string::npos);
}

const std::string kRelayStop = bytes({0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF, 0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF});
const std::string kRelayForward = bytes({0x00, 0xF1, 0xFF});

// The relay board never answers: the four closes go out four times half
// a second after start-up; after a drive command the closes come within
// 600 ms (the watchdog's stop on the phone's silence, the link stop).
TEST_F(ControllerSerial, RideOnCarClosesOnSilenceAndOnSigterm)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_serial("AB010500000001", broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));

    // the set-up's closes, then the link stop's four
    const std::string start_frames = kRelayStop + kRelayStop + kRelayStop + kRelayStop + kRelayStop;
    ASSERT_NE(wire.wait_for(start_frames), std::string::npos) << hex(wire.text()) << log_text();
    EXPECT_TRUE(log_has("串口启动成功"));

    size_t open = drive_until(app, drive_cmd(0, 1, 150), kRelayForward, start_frames.size());
    ASSERT_NE(open, std::string::npos) << hex(wire.text());
    // The closes after the last open (a command still on its way when the
    // drive stopped may open once more: its closes are the ones looked for).
    size_t last_open = open, closes = std::string::npos;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string text = wire.text();
            last_open = text.rfind(kRelayForward);
            closes = text.find(kRelayStop, last_open);
            return closes != std::string::npos;
        },
        kStateWaitMs))
        << hex(wire.text().substr(open));
    EXPECT_LE(wire.time_at(closes) - wire.time_at(last_open), kStopBoundMs) << hex(wire.text().substr(open)) << log_text();
    // nothing opens again
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(wire.text().find(kRelayForward, closes), std::string::npos) << hex(wire.text().substr(open));

    // driving again, then SIGTERM: the closes go out before the process ends
    size_t again = drive_until(app, drive_cmd(0, 1, 150), kRelayForward, closes);
    ASSERT_NE(again, std::string::npos);
    const size_t before_signal = wire.text().size();
    kill(controller.pid(), SIGTERM);
    EXPECT_EQ(controller.wait(kStateWaitMs), 128 + SIGTERM) << log_text();
    EXPECT_NE(wire.wait_for(kRelayStop, before_signal, kStateWaitMs), std::string::npos) << hex(wire.text().substr(again));
    EXPECT_NE(log_text().find("signal 15: stopping the device before exit"), std::string::npos) << log_text();
}

TEST_F(ControllerSerial, RobotArmMovesAServoAndStopsOnSilenceAndOnSigterm)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_serial("AB050200000001", broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));

    const std::string centred = "#000P1500T0500!#001P1500T0500!#002P1500T0500!#003P1500T0500!"
                                "#004P1500T0500!#005P1500T0500!";
    ASSERT_NE(wire.wait_for(centred), std::string::npos) << wire.text() << log_text();
    // no message since start-up: the watchdog's stop
    ASSERT_NE(wire.wait_for("$TZ!$DST!", centred.size()), std::string::npos) << wire.text();

    size_t servo = drive_until(app, drive_cmd(1200, 23, 1500), "#002P1500T1200!", centred.size());
    ASSERT_NE(servo, std::string::npos) << wire.text();
    size_t last = servo;
    for (size_t p = servo; (p = wire.text().find("#002P1500T1200!", p + 1)) != std::string::npos;)
        last = p;
    size_t stop = wire.wait_for("$TZ!$DST!", last, kStateWaitMs);
    ASSERT_NE(stop, std::string::npos) << wire.text().substr(servo);
    EXPECT_GE(wire.time_at(stop) - wire.time_at(last), 300);

    size_t chassis = drive_until(app, drive_cmd(0, 1, 100), "$QJ!", stop);
    ASSERT_NE(chassis, std::string::npos) << wire.text().substr(stop);
    const size_t before_signal = wire.text().size();
    kill(controller.pid(), SIGTERM);
    EXPECT_EQ(controller.wait(kStateWaitMs), 128 + SIGTERM);
    EXPECT_NE(wire.wait_for("$TZ!$DST!", before_signal, kStateWaitMs), std::string::npos)
        << wire.text().substr(chassis);
    EXPECT_NE(log_text().find("arm0502: init serial ready"), std::string::npos);
}

TEST_F(ControllerSerial, PositioningDeviceReportsItsTags)
{
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe app(broker.host(), broker.port());
    const std::string topic = "positioning/AB040300000001";
    ASSERT_TRUE(app.subscribe(topic, kStateWaitMs));
    start_serial("AB040300000001", broker, config);
    ASSERT_NE(wire.wait_for(bytes({0x01, 0x10, 0x00, 0x3B, 0x00, 0x01, 0x02, 0x00, 0x04, 0xA3, 0x18})),
              std::string::npos)
        << hex(wire.text());
    // tag 3 at x 300 (0x012C), y 3338 (0x0D0A: a carriage return and a line feed)
    std::string rec(20, '\0');
    rec[8] = 3;
    rec[10] = 1;
    rec[13] = 0x01;
    rec[14] = 0x2C;
    rec[15] = 0x0D;
    rec[16] = 0x0A;
    ASSERT_TRUE(port.send(rec));
    EXPECT_TRUE(app.wait_for(topic, [](const std::string& p) {
        return p == R"({"body":{"id":3,"resX":300,"resY":3338},"head":{"message_type":1}})";
    }, kStateWaitMs)) << log_text();
}

// The pan-tilt head through the real program: the joystick (message 7)
// turns the pan; the watchdog's stop after the silence holds it where it
// is instead of letting the stored stick drive it on to its limit.
TEST_F(ControllerSerial, PanTiltHeadFollowsTheJoystickAndHoldsOnSilence)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_serial("AB040100000001", broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));
    // home: 135 degrees pan (76), 90 tilt (59)
    ASSERT_TRUE(eventually([&] { return find(trace(), 0, "pwmWrite", 2, 76) >= 0; }, kStateWaitMs));
    // a slow stick: about 22 degrees a second toward the pan's limit (75 degrees, count 54)
    const std::string stick = R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0.3,"y":0,"r":1}}})";
    int moving = -1;
    ASSERT_TRUE(eventually(
        [&] {
            app.publish("app2dev/AB040100000001", stick);
            return eventually([&] { return (moving = find(trace(), 0, "pwmWrite", 2, 72)) >= 0; }, 2000);
        },
        kStateWaitMs))
        << log_text();
    // the watchdog's stop sets the plain outputs low
    int stop = -1;
    ASSERT_TRUE(eventually([&] { return (stop = find(trace(), moving, "digitalWrite", 5, 0)) >= 0; }, kStateWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int held = last(trace(), "pwmWrite", 2);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(last(trace(), "pwmWrite", 2), held);
    EXPECT_GT(held, 54);
    EXPECT_EQ(last(trace(), "pwmWrite", 21), 59);
    EXPECT_NE(log_text().find("PTZ driver task start (device 401)"), std::string::npos);
}
// Turret and automatic sequences of a 0202, published as the backend and
// the phone do, with mosquitto_pub.
class ControllerTank : public Controller {
protected:
    // Indexes of tank stops (75 on pin 21, then on pin 2) at or after from.
    static std::vector<int> stops(const std::vector<traced_t>& t, size_t from)
    {
        std::vector<int> out;
        for (size_t i = from; i + 1 < t.size(); i++)
            if (t[i].op == "pwmWrite" && t[i].pin == 21 && t[i].value == 75 && t[i + 1].op == "pwmWrite" &&
                t[i + 1].pin == 2 && t[i + 1].value == 75)
                out.push_back(static_cast<int>(i));
        return out;
    }
};

// Two stored actions, one two-step sequence: forward for 1000 ms after a
// 200 ms wait, stop, left for 500 ms, stop; the watchdog does not stop a
// running sequence. Switched off, the tank stops and stays stopped, and
// the watchdog stops the next drive command's silence again.
TEST_F(ControllerTank, SequenceRunsItsStepsAndSilenceAfterItStops)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.subscribe(kNumber, kStateWaitMs));
    // the device asked for its action library once
    ASSERT_TRUE(app.wait_for(kNumber, [](const std::string& p) {
        return p == R"({"head":{"message_type":3019},"body":{"cmd":"device_control_demand_date","status":1}})";
    }, kStateWaitMs));
    const std::string reply =
        R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":1}})";
    ASSERT_TRUE(eventually(
        [&] {
            pub(broker, kSequenceLibrary);
            pub(broker, kSequenceRun);
            return app.wait_for(kNumber, [&](const std::string& p) { return p == reply; }, 1000);
        },
        kStateWaitMs));
    EXPECT_TRUE(log_has("open device auto"));

    // forward (pin 2 at 89), the stop, left (pin 21 at 65), the stop
    int forward = -1, left = -1;
    ASSERT_TRUE(eventually([&] { return (forward = find(trace(), 0, "pwmWrite", 2, 89)) >= 0; }, kStateWaitMs));
    ASSERT_TRUE(eventually([&] { return (left = find(trace(), forward, "pwmWrite", 21, 65)) >= 0; }, kStateWaitMs));
    std::vector<int> after_left;
    ASSERT_TRUE(eventually([&] { return !(after_left = stops(trace(), left)).empty(); }, kStateWaitMs));
    std::vector<traced_t> t = trace();
    std::vector<int> first_stops = stops(t, forward);
    ASSERT_FALSE(first_stops.empty());
    const int stop1 = first_stops[0];
    EXPECT_LT(stop1, left);
    // the clock is the watchdog's 20 ms ticks: a step lasts its time at least
    EXPECT_GE(t[stop1].t_ms - t[forward].t_ms, 960);
    EXPECT_GE(t[after_left[0]].t_ms - t[left].t_ms, 460);
    EXPECT_EQ(find(t, stop1, "pwmWrite", 2, 89), -1) << "forward again before the interval";

    // A long forward step, then the switch off: the worker stops the tank,
    // and it stays stopped. (the sequence had ended: with no interval it
    // starts again at once)
    size_t from = trace().size();
    pub(broker, R"({"head":{"message_type":2025},"body":{"switch_status":1,"interval":0,"id_run":[3],)"
                R"("run_cool":[0],"timed_run":[60000]}})");
    ASSERT_TRUE(eventually([&] { return find(trace(), from, "pwmWrite", 2, 89) >= 0; }, kStateWaitMs));
    pub(broker, R"({"head":{"message_type":2025},"body":{"switch_status":0}})");
    ASSERT_TRUE(log_has("close device auto"));
    auto last_forward_in = [&](const std::vector<traced_t>& now) {
        int at = static_cast<int>(from);
        for (size_t i = from; i < now.size(); i++)
            if (now[i].op == "pwmWrite" && now[i].pin == 2 && now[i].value == 89)
                at = static_cast<int>(i);
        return at;
    };
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<traced_t> now = trace();
            return !stops(now, last_forward_in(now)).empty();
        },
        kStateWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    t = trace();
    const int last_forward = last_forward_in(t);
    EXPECT_EQ(find(t, stops(t, last_forward)[0], "pwmWrite", 2, 89), -1);
    EXPECT_EQ(last(t, "pwmWrite", 2), 75);
    EXPECT_EQ(last(t, "pwmWrite", 21), 75);

    // the watchdog counts again: one drive command, and the silence after
    // it stops the tank
    const size_t before_drive = t.size();
    int driven = -1;
    ASSERT_TRUE(eventually(
        [&] {
            pub(broker, kForward150);
            return eventually([&] { return (driven = find(trace(), before_drive, "pwmWrite", 2, 89)) >= 0; }, 1000);
        },
        kStateWaitMs));
    EXPECT_TRUE(eventually([&] { return !stops(trace(), driven).empty(); }, kStateWaitMs)) << log_text();
}

// Fire commands every 200 ms from message 4: the motor on channel 27 at
// 30, off with the first command after 1000 ms, and the recoil: back at
// 90 (pin 2 at 67) for about 155 ms, then the stop of the backward drive.
TEST_F(ControllerTank, FiresAndRecoilsFromMessage4)
{
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    EXPECT_TRUE(log_has("using 202 shot init"));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected(kStateWaitMs));
    const std::string fire = R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}}})";
    int on = -1;
    ASSERT_TRUE(eventually(
        [&] {
            app.publish(std::string("app2dev/") + kNumber, fire);
            return eventually([&] { return (on = find(trace(), 0, "softPwmWrite", 27, 30)) >= 0; }, 1000);
        },
        kStateWaitMs));
    for (int i = 0; i < 9; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        app.publish(std::string("app2dev/") + kNumber, fire);
    }
    int off = -1, back = -1;
    ASSERT_TRUE(eventually([&] { return (off = find(trace(), on, "softPwmWrite", 27, 0)) >= 0; }, kStateWaitMs));
    ASSERT_TRUE(eventually([&] { return (back = find(trace(), off, "pwmWrite", 2, 67)) >= 0; }, kStateWaitMs));
    std::vector<traced_t> t = trace();
    EXPECT_GE(t[off].t_ms - t[on].t_ms, 1000);
    int end_back = find(t, back, "pwmWrite", 2, 75);
    ASSERT_TRUE(eventually([&] { t = trace(); return (end_back = find(t, back, "pwmWrite", 2, 75)) >= 0; }, kStateWaitMs));
    EXPECT_GE(t[end_back].t_ms - t[back].t_ms, 140);
    EXPECT_TRUE(log_has("线程池打开"));
    EXPECT_TRUE(log_has("limit task started."));
    // the cool-down: the commands after the shot fire nothing
    EXPECT_EQ(find(t, off, "softPwmWrite", 27, 30), -1);
}

}  // namespace
