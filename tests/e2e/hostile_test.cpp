// Hostile files and floods against the running controller: the install
// folder and its log folder belong to the desktop user, who can plant links
// and FIFOs there; outside input can arrive far faster than a log may grow.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include "controller_fixture.h"
#include "logger/logger.h"
#include "support/udp_peer.h"

using namespace testsupport;
using namespace e2e;

namespace {

// The resident memory of a process in kB, or -1.
long rss_kb(pid_t pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string today_log_name()
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "log_%04d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

class Hostile : public Controller {
public:
    // for the rows of the tables below
    using Controller::install;
    using Controller::prompt_dir;
    using Controller::pub_until_sudo;
    using Controller::root;

protected:
    void SetUp() override
    {
        Controller::SetUp();
        secret = root.file("outside/secret", "root only\n");
        chmod(secret.c_str(), 0600);
        // the desktop user's folders (nobody stands in for that user)
        root.sub("home/orangepi/car/master/log");
        ASSERT_EQ(chown(install.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((install + "/log").c_str(), 65534, 65534), 0);
        // speech from a local service (a case that sends 2027 reaches nothing outside)
        speech.set_default({200, R"({"code":3000,"message":"Success","data":"SUQzBAAAAAAA"})"});
        extra_settings = ",\n  \"log_fetch_password\": \"right-pw\",\n  \"tts_base_url\": \"" + speech.base_url() + "\"";
    }

    // Every log the controller wrote, wherever its folder went.
    std::string logs() const
    {
        std::string all;
        for (const char* dir : {"/log", "/log.real"}) {
            struct stat st;
            if (lstat((install + dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                continue;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(install + dir, ec))
                all += read_file(e.path());
        }
        return all;
    }
    // Every day's file of the log folder in the order of their days: input
    // that runs past midnight goes on in the next day's file.
    std::string day_files() const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(install + "/log", ec))
            names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        std::string all;
        for (const std::string& n : names)
            all += read_file(n);
        return all;
    }
    bool logs_have(const std::string& text) const
    {
        return eventually([&] { return logs().find(text) != std::string::npos; }, 120000);
    }

    void secret_unchanged() const
    {
        EXPECT_EQ(read_file(secret), "root only\n");
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The tank answers a drive command (pin 2 goes to 89) and, unless told
    // not to, stops on the phone's silence after it (75 on pin 2) within the
    // stop bound.
    bool drives(MqttProbe& app, bool timed_stop = true)
    {
        const std::string topic = std::string("app2dev/") + kNumber;
        const size_t from = trace().size();
        int moved = -1;
        if (!eventually(
                [&] {
                    app.publish(topic, kForward150);
                    return eventually([&] { return (moved = find(trace(), from, "pwmWrite", 2, 89)) >= 0; }, 1000);
                },
                60000))
            return false;
        if (!timed_stop)
            return true;
        int64_t last_sent = 0;  // its write comes after this
        for (int k = 0; k < 4; k++) {
            last_sent = now_ms();
            app.publish(topic, kForward150);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // (the log folder may have moved: logs() finds it)
        const std::string handled = publish_marker(app, topic);
        if (handled.empty() ||
            !eventually([&] { return logs().find(handled) != std::string::npos; }, 30000)) {
            ADD_FAILURE() << "the drive commands were not all handled";
            return false;
        }
        // from the last command carried out to the stop
        const silence_t s = wait_silence(moved, {"pwmWrite", 2, 89}, {"pwmWrite", 2, 75}, last_sent);
        if (s.stop < 0) {
            ADD_FAILURE() << "no stop after the last drive command";
            return false;
        }
        std::cout << "stopped " << s.ms << " ms after the last command carried out" << std::endl;
        EXPECT_LE(s.ms, kStopBoundMs);
        return true;
    }

    int agent_port() const
    {
        cJSON* s = cJSON_Parse(read_file(settings_file).c_str());
        int port = s ? cJSON_GetObjectItem(s, "agent_port")->valueint : 0;
        cJSON_Delete(s);
        return port;
    }

public:
    // One request to the setup agent; its answer, or "" after 5 s.
    std::string ask_agent(UdpPeer& phone, const std::string& request)
    {
        phone.set_target(agent_port());
        phone.send(std::vector<uint8_t>(request.begin(), request.end()));
        auto r = phone.receive(5000);
        return r ? std::string(r->begin(), r->end()) : "";
    }

    std::string secret;
    HttpsServer speech;
};

struct planted_t {
    const char* name;
    std::function<void(Hostile&)> plant;  // before the start
    std::function<void(Hostile&, MosquittoBroker&, MqttProbe&)> act;  // once it runs
    const char* warning;
};

void PrintTo(const planted_t& c, std::ostream* os) { *os << c.name; }

class HostilePlanted : public Hostile, public ::testing::WithParamInterface<planted_t> {};

const planted_t kPlanted[] = {
    {"link_at_logging_configuration",
     [](Hostile& h) { ASSERT_EQ(symlink(h.secret.c_str(), (h.install + "/zlog.conf").c_str()), 0); }, nullptr,
     "zlog.conf is a link, not used: removed and made anew"},
    {"link_at_todays_log",
     [](Hostile& h) {
         ASSERT_EQ(symlink(h.secret.c_str(), (h.install + "/log/" + today_log_name()).c_str()), 0);
     },
     nullptr, "is a link, not used: removed and made anew"},
    {"link_at_new_number_file",
     [](Hostile& h) { ASSERT_EQ(symlink(h.secret.c_str(), (h.install + "/Deviceld.txt.new").c_str()), 0); },
     [](Hostile& h, MosquittoBroker& broker, MqttProbe&) {
         ASSERT_TRUE(h.pub_until_sudo(
             broker, R"({"head":{"message_type":2002},"body":{"id":"AB020200000002","date":"202405061230"}})"));
         struct stat st;
         ASSERT_EQ(lstat((h.install + "/Deviceld.txt").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(read_file(h.install + "/Deviceld.txt"), "AB020200000002");
     },
     "Deviceld.txt.new is a link, not used: removed"},
    {"log_folder_replaced_by_a_link_before_a_fetch", nullptr,
     [](Hostile& h, MosquittoBroker&, MqttProbe&) {
         // the folder the link points to holds a root-only file of today's name
         std::string there = h.root.sub("outside/logs");
         std::string planted = there + "/" + today_log_name();
         write_file(planted, "root only log\n");
         chmod(planted.c_str(), 0600);
         ASSERT_EQ(rename((h.install + "/log").c_str(), (h.install + "/log.real").c_str()), 0);
         ASSERT_EQ(symlink(there.c_str(), (h.install + "/log").c_str()), 0);
         UdpPeer phone;
         std::string answer = h.ask_agent(phone, R"({"cmd":"log_fetch","password":"right-pw"})");
         EXPECT_NE(answer.find("log_fetch_ready"), std::string::npos) << answer;
         EXPECT_EQ(answer.find(today_log_name()), std::string::npos) << answer;
         EXPECT_EQ(read_file(planted), "root only log\n");
     },
     "(or a folder above it) is a link, not used"},
    {"fifo_at_version", [](Hostile& h) { ASSERT_EQ(mkfifo((h.install + "/version.conf").c_str(), 0666), 0); },
     [](Hostile&, MosquittoBroker&, MqttProbe& app) {
         // the heartbeats go on, with the version unknown
         const std::string topic = std::string("dev2app/") + kNumber;
         ASSERT_TRUE(app.subscribe(topic));
         auto beats = [&] {
             std::vector<std::string> out;
             for (const std::string& p : app.payloads(topic))
                 if (p.find(R"("message_type":1})") != std::string::npos)
                     out.push_back(p);
             return out;
         };
         EXPECT_TRUE(eventually([&] { return beats().size() >= 2; }, 120000));
         for (const std::string& p : beats())
             EXPECT_NE(p.find(R"("version":"unknown")"), std::string::npos) << p;
     },
     "version.conf is not a regular file, not read"},
    {"fifo_at_number_file_with_a_backup",
     [](Hostile& h) {
         ASSERT_EQ(unlink((h.install + "/Deviceld.txt").c_str()), 0);
         ASSERT_EQ(mkfifo((h.install + "/Deviceld.txt").c_str(), 0666), 0);
         h.root.file("home/orangepi/car/master/deviceback/Deviceld.txt.202401010000", std::string(kNumber) + "\n");
     },
     nullptr, "Deviceld.txt is not a regular file, not read"},
    {"fifo_at_saved_language",
     [](Hostile& h) {
         ASSERT_EQ(chown(h.prompt_dir.c_str(), 65534, 65534), 0);
         ASSERT_EQ(mkfifo((h.prompt_dir + "/offline_lang.txt").c_str(), 0666), 0);
     },
     nullptr, "offline_lang.txt is not a regular file, not read"},
    {"install_folder_swapped_for_a_link_before_speech",
     [](Hostile& h) {
         // on the board the folder above the install folder is the desktop user's too
         ASSERT_EQ(chown((h.root.path() + "/home/orangepi/car").c_str(), 65534, 65534), 0);
     },
     [](Hostile& h, MosquittoBroker&, MqttProbe& app) {
         const std::string chosen = h.root.sub("outside/chosen");
         const std::string real = h.install + ".real";
         ASSERT_EQ(rename(h.install.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(chosen.c_str(), h.install.c_str()), 0);
         const std::string speak =
             R"({"head":{"message_type":2027},"body":{"type":"tts_audio","date":"hi","status":1}})";
         EXPECT_TRUE(eventually(
             [&] {
                 app.publish(std::string("app2dev/") + kNumber, speak);
                 return eventually([&] { return h.speech.request_count() > 0; }, 2000);
             },
             kStateWaitMs));
         // the log is written through the folder opened at the start
         EXPECT_TRUE(eventually(
             [&] { return read_file(real + "/log/" + today_log_name()).find("save_audio_file fail") != std::string::npos; },
             kStateWaitMs));
         std::error_code ec;
         EXPECT_TRUE(std::filesystem::is_empty(chosen, ec)) << "written through the link";
         ASSERT_EQ(unlink(h.install.c_str()), 0);
         ASSERT_EQ(rename(real.c_str(), h.install.c_str()), 0);
         EXPECT_FALSE(file_exists(h.install + "/audio.mp3"));
     },
     "(or a folder above it) is a link: audio.mp3 not written"},
};

// Each planted entry is refused with a warning; the file a link points to
// keeps its content and mode; the controller still drives.
TEST_P(HostilePlanted, IsRefusedAndTheControllerDrives)
{
    const planted_t& c = GetParam();
    if (c.plant)
        c.plant(*this);
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_have("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << logs();
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    if (c.act)
        c.act(*this, broker, app);
    EXPECT_TRUE(logs_have(c.warning)) << logs();
    secret_unchanged();
    EXPECT_TRUE(drives(app)) << logs();
    EXPECT_TRUE(controller.running());
}

INSTANTIATE_TEST_SUITE_P(Install, HostilePlanted, ::testing::ValuesIn(kPlanted),
                         [](const ::testing::TestParamInfo<planted_t>& i) { return std::string(i.param.name); });

// A number that cannot stand in a topic ("+" is a wildcard there) is no
// valid number: the device comes up under the placeholder topics, says
// so, and the backend can reach it there and rename it.
TEST_F(Hostile, WildcardNumberComesUpUnderThePlaceholderTopics)
{
    write_file(install + "/Deviceld.txt", "AB0202+0000001\n");
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    MqttProbe backend(broker.host(), broker.port());
    ASSERT_TRUE(backend.subscribe("#"));
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_have("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << logs();
    EXPECT_TRUE(logs_have("设备号含有不能用于 MQTT 主题的字符 (/、+、# 或控制字符): AB0202+0000001")) << logs();
    EXPECT_TRUE(backend.wait_for("dev2app/00000000000000",
                                 [](const std::string& p) { return p.find(R"("message_type":1})") != std::string::npos; },
                                 kStateWaitMs))
        << logs();
    const std::string rename =
        R"({"head":{"message_type":2002},"body":{"id":"AB020200000002","date":"202405061230"}})";
    EXPECT_TRUE(eventually(
        [&] {
            backend.publish("app2dev/00000000000000", rename);
            return eventually([&] { return !stubs.calls("sudo").empty(); }, 2000);
        },
        kStateWaitMs));
    EXPECT_EQ(read_file(install + "/Deviceld.txt"), "AB020200000002");
}

struct flood_t {
    const char* name;
    // One burst of the input; called again and again for 10 s.
    std::function<void(Hostile&, MqttProbe&, UdpPeer&)> send;
    const char* line;  // the line each one logs ("" when it is not fixed)
    // A flood of drive commands keeps driving until the last of those still
    // queued on the way (the probe's, the broker's) has arrived, long after
    // it was sent: the stop after it is not timed.
    bool queues_drives = false;
    // The line is written once a burst, so no count of left-out ones follows.
    bool logged_once = false;
};

void PrintTo(const flood_t& c, std::ostream* os) { *os << c.name; }

void send_udp(Hostile& h, UdpPeer& phone, const std::string& text)
{
    (void)h;
    phone.send(std::vector<uint8_t>(text.begin(), text.end()));
}

const flood_t kFloods[] = {
    {"drive_commands",
     [](Hostile&, MqttProbe& app, UdpPeer&) {
         for (int i = 0; i < 200; i++)
             app.publish(std::string("app2dev/") + kNumber, kForward150);
     },
     "", true},
    {"message_3_with_a_string_type",
     [](Hostile&, MqttProbe& app, UdpPeer&) {
         for (int i = 0; i < 200; i++)
             app.publish(std::string("app2dev/") + kNumber,
                         R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":")" + std::string(4000, 'x') +
                             R"(\n2026-01-01 00:00:00.000 [INFO] forged","mode":1,"val":150},"pin_setctrl":{}}})");
     },
     "message 3: pwm_ctrl needs numbers type, mode and val"},
    {"setup_agent_garbage",
     [](Hostile& h, MqttProbe&, UdpPeer& phone) {
         for (int i = 0; i < 200; i++)
             send_udp(h, phone, "{not json " + std::to_string(i));
     },
     "WiFi配置助手: JSON 解析失败"},
    {"wrong_log_fetch_password",
     [](Hostile& h, MqttProbe&, UdpPeer& phone) {
         for (int i = 0; i < 200; i++)
             send_udp(h, phone, R"({"cmd":"log_fetch","password":"wrong)" + std::to_string(i) + R"("})");
     },
     "设备调试: log_fetch 密码错误", false, true},
    {"password_with_a_nul_and_junk",
     [](Hostile& h, MqttProbe&, UdpPeer& phone) {
         for (int i = 0; i < 200; i++)
             send_udp(h, phone, R"({"cmd":"log_fetch","password":"right-pw\u0000junk"})");
     },
     "WiFi配置助手: 请求的 \"password\" 字段含 NUL，按无效值处理"},
};

class HostileFlood : public Hostile, public ::testing::WithParamInterface<flood_t> {};

// Ten seconds of one kind of input: the day's file grows by less than 1 MB,
// the first lines of the kind are there and so are the counts of those left
// out; the controller still drives. No line is forged by the input.
TEST_P(HostileFlood, GrowsTheLogByLessThanOneMegabyte)
{
    const flood_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    config.set_default({200, kConfigAnswer});
    write_settings(broker.port(), config.base_url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_have("MQTT已连接 127.0.0.1:" + std::to_string(broker.port()))) << logs();
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    UdpPeer phone;
    phone.set_target(agent_port());
    // the agent is up once it answers
    ASSERT_TRUE(eventually([&] { return !ask_agent(phone, R"({"cmd":"discover"})").empty(); }, 120000));

    const size_t before = day_files().size();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end)
        c.send(*this, app, phone);
    // the counts of the last second come with the next line of any kind
    if (!c.logged_once) {
        EXPECT_TRUE(logs_have("lines left out in the last second")) << logs().substr(0, 20000);
    }
    const std::string log = day_files();
    if (c.logged_once) {
        size_t n = 0;
        for (size_t at = log.find(c.line, before); at != std::string::npos; at = log.find(c.line, at + 1))
            n++;
        EXPECT_EQ(n, 1u);
    }
    EXPECT_LT(log.size() - before, 1u << 20);
    if (*c.line) {
        EXPECT_NE(log.find(c.line, before), std::string::npos);
    }
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00.000 [INFO] forged"), std::string::npos);
    EXPECT_TRUE(drives(app, !c.queues_drives));
    EXPECT_TRUE(controller.running());
}

INSTANTIATE_TEST_SUITE_P(Input, HostileFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<flood_t>& i) { return std::string(i.param.name); });

// A room member that names itself with a member id of 60 kB, frame after
// frame and in every message that carries one (its id, a leave, an offer, a
// candidate, an answer): the log takes each line cut to its bound and at
// most a burst a second from one place, the signaling loop answers after
// them, and the controller lives and drives.
TEST_F(Hostile, HugeMemberIdsFromSignalingKeepTheLogBounded)
{
    MosquittoBroker broker;
    HttpsServer config;
    WsServer signaling;
    ASSERT_NO_FATAL_FAILURE(start_pushing(broker, config, signaling));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());

    const size_t before = day_files().size();
    const std::string huge(60000, 'm');
    const std::string carriers[] = {
        R"({"type":"id","message":")" + huge + R"("})",
        R"({"type":"leave","memberId":")" + huge + R"("})",
        R"({"type":"offer","sdp":"v=0\r\n","memberId":")" + huge + R"("})",
        R"({"memberId":")" + huge +
            R"(","candidate":{"candidate":"candidate:1 1 udp 2 127.0.0.1 5000 typ host","sdpMLineIndex":0,"sdpMid":"0"}})",
        R"({"memberId":")" + huge + R"(","description":{"type":"answer","sdp":"v=0\r\n"}})",
    };
    for (int i = 0; i < 500; i++) {
        std::string frame = carriers[i % 5];
        // a member id of its own each time
        std::string n = std::to_string(i);
        frame.replace(frame.find(huge), n.size(), n);
        signaling.send_text(frame);
    }
    signaling.send_text(R"({"type":"num","message":4})");
    ASSERT_TRUE(logs_have("webrtcpush: signaling num peers=4")) << logs().substr(0, 20000);
    EXPECT_EQ(signaling.open_connections(), 1);
    EXPECT_TRUE(drives(app)) << logs().substr(0, 20000);
    EXPECT_TRUE(controller.running());

    const std::string log = day_files();
    EXPECT_LT(log.size() - before, 1u << 20);
    std::istringstream lines(log);
    std::string line;
    size_t longest = 0;
    while (std::getline(lines, line))
        longest = std::max(longest, line.size());
    // the stamp and level before the cut text, its length after it
    EXPECT_LE(longest, kLogLineMax + 64);
    EXPECT_NE(log.find("mmmm...(600"), std::string::npos);
}

// A room member sends candidate frames as fast as the controller takes them
// for 20 s. What waits for the sender is bounded where the frames arrive, so
// the memory stays flat however long the idles wait; and with nothing piled
// up behind it, a fresh offer after the flood is answered at once.
TEST_F(Hostile, CandidateFloodKeepsTheMemoryFlatAndAFreshOfferIsAnswered)
{
#if defined(__SANITIZE_ADDRESS__)
    // The allocator's quarantine would hold the flood's freed frames.
    const char* asan = std::getenv("ASAN_OPTIONS");
    extra_env = "ASAN_OPTIONS=" + (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=16";
#endif
    MosquittoBroker broker;
    HttpsServer config;
    WsServer signaling;
    ASSERT_NO_FATAL_FAILURE(start_pushing(broker, config, signaling));
    MqttProbe app(broker.host(), broker.port());
    ASSERT_TRUE(app.wait_connected());
    ASSERT_TRUE(log_has("webrtcpush libdatachannel started")) << log_text();

    std::vector<std::string> burst;
    for (int i = 0; i < 100; i++)
        burst.push_back(R"({"memberId":"viewer-2","candidate":{"candidate":"candidate:1 1 udp 2122260223 127.0.0.1 )" +
                        std::to_string(20000 + i) + R"( typ host","sdpMLineIndex":0,"sdpMid":"0"}})");
    const long before = rss_kb(controller.pid());
    long peak = before;
    size_t frames = 0;
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::seconds(20);
    auto sample = clock::now();
    while (clock::now() < end) {
        // full rate: whenever the controller has taken what was sent
        if (signaling.unsent_bytes() < 256 * 1024) {
            signaling.send_texts(burst);
            frames += burst.size();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (clock::now() >= sample) {
            peak = std::max(peak, rss_kb(controller.pid()));
            sample += std::chrono::milliseconds(250);
        }
    }
    // The controller has read the whole flood once it logs the frame after it.
    signaling.send_text(R"({"type":"num","message":4})");
    ASSERT_TRUE(logs_have("webrtcpush: signaling num peers=4")) << logs().substr(0, 20000);
    peak = std::max(peak, rss_kb(controller.pid()));
    std::cout << frames << " candidate frames in 20 s; RSS " << before / 1024 << " MB before, at most " << peak / 1024
              << " MB\n";

    std::string sdp = read_file(std::string(VC_SOURCE_DIR) + "/tests/rtc/data/webrtcbin_video.sdp");
    ASSERT_FALSE(sdp.empty());
    cJSON* offer = cJSON_CreateObject();
    cJSON_AddStringToObject(offer, "type", "offer");
    cJSON_AddStringToObject(offer, "sdp", sdp.c_str());
    cJSON_AddStringToObject(offer, "memberId", "phone-1");
    char* text = cJSON_PrintUnformatted(offer);
    cJSON_Delete(offer);
    const int64_t sent_us =
        std::chrono::duration_cast<std::chrono::microseconds>(clock::now().time_since_epoch()).count();
    signaling.send_text(text);
    free(text);
    int64_t answered_us = -1;
    eventually(
        [&] {
            for (const WsServer::Frame& f : signaling.received())
                if (f.t_us >= sent_us && f.text.find(R"("type":"answer")") != std::string::npos)
                    return (answered_us = f.t_us) >= 0;
            return false;
        },
        60000);
    ASSERT_GE(answered_us, 0) << "no answer within 60 s\n" << logs().substr(0, 20000);
    std::cout << "the offer after the flood was answered in " << (answered_us - sent_us) / 1000 << " ms\n";
    EXPECT_LE(answered_us - sent_us, kAnswerBoundMs * 1000);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory and the allocators' caches: the growth is what counts.
    EXPECT_LT(peak - before, 100 * 1024);
#else
    EXPECT_LT(peak, 100 * 1024);
#endif
    EXPECT_TRUE(drives(app)) << logs().substr(0, 20000);
    EXPECT_TRUE(controller.running());
}

}  // namespace
