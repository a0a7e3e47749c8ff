// A second client floods slow messages while the phone drives a 0202 tank:
// every drive command is still carried out on arrival, and the stop after
// silence still comes on time. How late they come is the benchmark's
// business; these cases hold the bounds.
#include "controller_fixture.h"
#include "support/udp_peer.h"

using namespace testsupport;
using namespace e2e;

namespace {

// The head's message type of a reply (printed compact or indented), or -1.
int message_type(const std::string& payload)
{
    cJSON* j = cJSON_Parse(payload.c_str());
    const cJSON* t = cJSON_GetObjectItem(cJSON_GetObjectItem(j, "head"), "message_type");
    int type = cJSON_IsNumber(t) ? t->valueint : -1;
    cJSON_Delete(j);
    return type;
}

struct flood_case_t {
    const char* name;
    std::vector<std::string> messages;  // sent in turn, 50 a second
    bool held_connect;                   // a Wi-Fi connect through the setup agent hangs meanwhile
};

void PrintTo(const flood_case_t& c, std::ostream* os) { *os << c.name; }

const std::string kSoundSetUp = R"({"head":{"message_type":5},"body":{}})";
const std::string kScan = R"({"head":{"message_type":2003},"body":{}})";
const std::string kSaved = R"({"head":{"message_type":2007},"body":{}})";
const std::string kSave = R"({"head":{"message_type":2008},"body":{"wifi_ssid":"Cafe","wifi_password":"secret12"}})";
const std::string kDelete = R"({"head":{"message_type":2009},"body":{"wifi_ssid":"Cafe"}})";
const std::string kVpnOff = R"({"head":{"message_type":2028},"body":{"authkey":"stop"}})";
const std::string kReboot = R"({"head":{"message_type":2011},"body":{}})";

class ControllerFlood : public Controller, public ::testing::WithParamInterface<flood_case_t> {
protected:
    void SetUp() override
    {
        Controller::SetUp();
        release = root.path() + "/release";
        // each registration of a sound-server side takes its time, as on the board
        stubs.add_script("pactl", "sleep 0.02\n");
        // a connect hangs for 90 s or until the case lets it go
        stubs.add_script("nmcli", "if [ \"$1 $2 $3\" = 'device wifi connect' ]; then\n"
                                  "  n=0; while [ ! -e '" + release + "' ] && [ $n -lt 900 ]; do sleep 0.1; n=$((n+1)); done\n"
                                  "fi\n");
    }
    void TearDown() override
    {
        write_file(release, "");
        Controller::TearDown();
    }
    // The setup agent's port, from the settings the fixture wrote.
    int agent_port() const
    {
        cJSON* j = cJSON_Parse(read_file(settings_file).c_str());
        int port = cJSON_GetObjectItem(j, "agent_port")->valueint;
        cJSON_Delete(j);
        return port;
    }
    bool connect_held() const
    {
        for (const auto& c : stubs.calls("nmcli"))
            if (c.size() >= 3 && c[0] == "device" && c[1] == "wifi" && c[2] == "connect")
                return true;
        return false;
    }
    std::string release;
};

// forward 150 shows as 89 on pin 2, a drive of 0 as neutral 75: the phone
// alternates them, so each command leaves a write of its own
const std::string kStill = drive3(0, 1, 0);

TEST_P(ControllerFlood, DriveCommandsAreCarriedOutOnArrivalAndSilenceStops)
{
    const flood_case_t& c = GetParam();
    MosquittoBroker broker;
    HttpsServer config;
    start_tank(broker, config);
    MqttProbe phone(broker.host(), broker.port());
    ASSERT_TRUE(phone.wait_connected());
    ASSERT_TRUE(phone.subscribe(kNumber));
    ASSERT_TRUE(eventually(
        [&] {
            phone.publish(std::string("app2dev/") + kNumber, kForward150);
            return eventually([&] { return find(trace(), 0, "pwmWrite", 2, 89) >= 0; }, 1000);
        },
        20000));

    UdpPeer app;
    if (c.held_connect) {
        app.set_target(agent_port());
        const std::string req = R"({"cmd":"config","ssid":"Cafe","password":"secret12","action":"connect"})";
        ASSERT_TRUE(eventually(
            [&] {
                app.send(std::vector<uint8_t>(req.begin(), req.end()));
                return eventually([&] { return connect_held(); }, 2000);
            },
            20000))
            << log_text();
    }

    // the second client: 50 messages a second for 5 s
    MqttProbe other(broker.host(), broker.port());
    ASSERT_TRUE(other.wait_connected());
    std::atomic<bool> flooding{true};
    int64_t last_flood = 0;
    std::thread flood([&] {
        for (size_t i = 0; flooding.load(); i++) {
            last_flood = now_ms();
            other.publish(std::string("app2dev/") + kNumber, c.messages[i % c.messages.size()]);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    // the phone: a command every 200 ms, the flood's 5 s long, ending forward
    struct sent_t {
        int64_t at;
        int value;  // what pin 2 shows for it
    };
    std::vector<sent_t> sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 25; i++) {
        bool forward = i % 2 == 0;
        sent.push_back({now_ms(), forward ? 89 : 75});
        phone.publish(std::string("app2dev/") + kNumber, forward ? kForward150 : kStill);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    flooding.store(false);
    flood.join();
    const int64_t last_publish = sent.back().at;
    // silence: neither client has sent anything since
    const int64_t silent_from = std::max(last_publish, last_flood);

    // the watchdog's stop after the last command: neutral on pin 2 again
    int last_write = -1, stop = -1;
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<traced_t> t = trace();
            last_write = -1;
            for (size_t i = 0; i < t.size(); i++)
                if (t[i].op == "pwmWrite" && t[i].pin == 2 && t[i].value == 89 && t[i].t_ms >= last_publish)
                    last_write = static_cast<int>(i);
            return last_write >= 0 && (stop = find(t, last_write + 1, "pwmWrite", 2, 75)) >= 0;
        },
        10000))
        << log_text();
    std::vector<traced_t> t = trace();

    // each command has its write on pin 2, in order, within 500 ms of its publish
    size_t from = 0;
    for (size_t i = 0; i < sent.size(); i++) {
        SCOPED_TRACE("command " + std::to_string(i));
        int at = -1;
        for (size_t k = from; k < t.size(); k++)
            if (t[k].op == "pwmWrite" && t[k].pin == 2 && t[k].value == sent[i].value && t[k].t_ms >= sent[i].at) {
                at = static_cast<int>(k);
                break;
            }
        ASSERT_GE(at, 0) << "never carried out";
        EXPECT_LE(t[at].t_ms - sent[i].at, kCommandBoundMs);
        from = static_cast<size_t>(at) + 1;
    }
    EXPECT_LE(t[stop].t_ms - silent_from, kStopBoundMs);

    if (c.held_connect) {
        // the scans that waited for the connect are answered once it ends
        write_file(release, "");
        EXPECT_TRUE(phone.wait_for(kNumber, [](const std::string& p) { return message_type(p) == 3003; }, 120000))
            << log_text();
    }
    EXPECT_TRUE(controller.running());
}

const flood_case_t kFloods[] = {
    {"SoundServerSetUp", {kSoundSetUp}, false},
    {"WifiScanAndListDuringAHeldConnect", {kScan, kSaved}, true},
    {"EverySlowKindAtOnce", {kSoundSetUp, kScan, kSaved, kSave, kDelete, kVpnOff, kReboot}, true},
};

INSTANTIATE_TEST_SUITE_P(Floods, ControllerFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<flood_case_t>& i) { return std::string(i.param.name); });

}  // namespace
