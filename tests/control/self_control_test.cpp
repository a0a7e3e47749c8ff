// Automatic sequences: the action library (2026), the sequence and its
// switch (2025 with its reply 3018), the engine on the 20 ms tick, the
// worker, and the once-per-run request 3019.
#include <thread>

#include "control/self_control.h"
#include "control_fixture.h"
#include "core/device_id.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/verify.h"
#include "platform/fileroot.h"

using namespace testsupport;

namespace {

constexpr const char* kNumber = "AB020200000001";

struct published_t {
    std::string topic, payload;
    int qos;
};
std::mutex s_pub_mutex;
std::vector<published_t> s_published;

int capture(const char* topic, const char* payload, int qos)
{
    std::lock_guard<std::mutex> lock(s_pub_mutex);
    s_published.push_back({topic, payload, qos});
    return 1;
}

const std::string kReplyOn =
    R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":1}})";
const std::string kReplyOff =
    R"({"head":{"message_type":3018},"body":{"cmd":"device_mycontrol","switch_reply_status":0}})";

class Sequence : public ControlDevice {
protected:
    void SetUp() override
    {
        ControlDevice::SetUp();
        settings_mutable().startup_wait_scale = 0;
        fileroot_set(root.path());
        root.file("home/orangepi/car/master/Deviceld.txt", std::string(kNumber) + "\n");
        device_identity_reset_for_test();
        device_id_file_init();
        device_mqtt_topic_init();
        {
            std::lock_guard<std::mutex> lock(s_pub_mutex);
            s_published.clear();
        }
        self_control_set_publisher(capture);
        mqtt_handlers_t& h = mqtt_handlers();
        h.device_walk_control = device_walk_control;
        h.device_pin_message = device_pin_message;
        h.set_self_control_index = set_self_control_index;
        h.receive_self_contorl_mqtt = receive_self_contorl_mqtt;
        h.receive_self_contorl_date_mqtt = receive_self_contorl_date_mqtt;
    }
    void TearDown() override
    {
        stop_ticks();
        ControlDevice::TearDown();
        mqtt_handlers() = mqtt_handlers_t{};
        VERIFIED_MODE.store(0);
        g_verify_index.store(0);
        self_control_set_publisher(nullptr);
        device_identity_reset_for_test();
        fileroot_set("");
    }

    static int send(int type, const std::string& body)
    {
        std::string text = R"({"head":{"message_type":)" + std::to_string(type) + R"(},"body":)" + body + "}";
        return mqtt_payload_dispatch(text.data(), text.size());
    }
    static std::vector<published_t> published()
    {
        std::lock_guard<std::mutex> lock(s_pub_mutex);
        return s_published;
    }
    // One watchdog tick and the engine pass it allows (no worker thread).
    std::vector<pin_write_t> tick()
    {
        mark();
        set_self_control_time_countfuntion();
        self_device_control_task();
        return writes();
    }
    // The watchdog's ticks on a thread of their own, as long as the switch is on.
    void start_ticks()
    {
        ticking_ = true;
        ticker_ = std::thread([this] {
            while (ticking_.load()) {
                delay_ms(20);
                if (get_self_control_index())
                    set_self_control_time_countfuntion();
            }
        });
    }
    void stop_ticks()
    {
        ticking_ = false;
        if (ticker_.joinable())
            ticker_.join();
    }
    // Times a tank stop (75 on pin 21, then on pin 2) follows the history mark.
    int stops_since(size_t from) const
    {
        std::vector<gpio_sim::Call> all = gpio_sim::history();
        int n = 0;
        for (size_t i = from; i + 1 < all.size(); i++)
            if (all[i].op == "pwmWrite" && all[i].pin == 21 && all[i].value == 75 && all[i + 1].op == "pwmWrite" &&
                all[i + 1].pin == 2 && all[i + 1].value == 75)
                n++;
        return n;
    }

    TempDir root;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

// Action 3 drives forward at 150 (pin 2 at 89), action 4 turns left at
// 100 (pin 21 at 65).
const std::string kLibrary =
    R"({"switch_status":1,"config":[{"action_id":3,"action":[{"combination":1,"speed":150}]},)"
    R"({"action_id":4,"action":[{"combination":3,"speed":100}]}]})";

// What one tick did, by the writes it made.
std::string phase_of(const std::vector<pin_write_t>& w)
{
    if (w.empty())
        return "wait";
    for (const pin_write_t& x : w) {
        if (x == pwm(2, 89))
            return "action3";
        if (x == pwm(21, 65))
            return "action4";
    }
    if (w.size() >= 2 && w[0] == pwm(21, 75) && w[1] == pwm(2, 75))
        return "stop";
    return "other";
}

TEST_F(Sequence, TwoStepsRunAndRepeatAfterTheInterval)
{
    init(202);
    send(2026, kLibrary);
    EXPECT_TRUE(published().empty());  // 2026 is not answered
    send(2025, R"({"switch_status":1,"interval":1000,"id_run":[3,4],"run_cool":[200,0],"timed_run":[1000,500]})");
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].topic, kNumber);
    EXPECT_EQ(published()[0].payload, kReplyOn);
    EXPECT_EQ(published()[0].qos, 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "open device auto"));
    EXPECT_TRUE(get_self_control_index());

    // runs of (phase, ticks of 20 ms)
    std::vector<std::pair<std::string, int>> runs;
    for (int i = 0; i < 152; i++) {
        std::string p = phase_of(tick());
        if (runs.empty() || runs.back().first != p)
            runs.push_back({p, 0});
        runs.back().second++;
    }
    const std::vector<std::pair<std::string, int>> expected = {
        {"wait", 10},    // 20 to 200 ms: the wait before step 0
        {"action3", 50}, // 220 to 1200 ms
        {"stop", 1},
        {"action4", 25}, // from the next tick for 500 ms
        {"stop", 1},
        {"wait", 60},    // the 1000 ms interval, then step 0's 200 ms wait
        {"action3", 5},
    };
    EXPECT_EQ(runs, expected);
}

struct message_case_t {
    const char* name;
    const char* body;  // null: no body at all
    const char* reply;  // null: none
    const char* log;
    bool on_after;
};

void PrintTo(const message_case_t& c, std::ostream* os) { *os << c.name; }

class Sequence2025 : public Sequence, public ::testing::WithParamInterface<message_case_t> {};

TEST_P(Sequence2025, SwitchReplyAndRefusals)
{
    const message_case_t& c = GetParam();
    init(202);
    if (c.body) {
        cJSON* body = cJSON_Parse(c.body);
        ASSERT_NE(body, nullptr);
        receive_self_contorl_mqtt(body);
        cJSON_Delete(body);
    } else {
        receive_self_contorl_mqtt(nullptr);
    }
    std::vector<published_t> p = published();
    if (c.reply) {
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].payload, c.reply);
    } else {
        EXPECT_TRUE(p.empty());
    }
    EXPECT_TRUE(log.has_text(c.log)) << c.log;
    EXPECT_EQ(get_self_control_index(), c.on_after);
}

std::string ids(int n, int id)
{
    std::string s = "[";
    for (int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(id);
    return s + "]";
}

const std::string k150Ids = R"({"switch_status":1,"id_run":)" + ids(150, 7) + "}";

const message_case_t kMessages[] = {
    {"On", R"({"switch_status":1,"interval":10,"id_run":[1]})", kReplyOn.c_str(), "open device auto", true},
    {"Off", R"({"switch_status":0})", nullptr, "close device auto", false},
    {"OtherValueUpdatesOnly", R"({"switch_status":2,"id_run":[1]})", kReplyOff.c_str(), "", false},
    {"StatusAsText", R"({"switch_status":"1"})", nullptr, "Invalid switch_status!", false},
    {"NoStatus", R"({"interval":5})", nullptr, "Invalid switch_status!", false},
    {"NoBody", nullptr, nullptr, "JSON error!", false},
    {"KeysInAnyCase", R"({"Switch_Status":1,"ID_RUN":[2]})", kReplyOn.c_str(), "open device auto", true},
    {"OneHundredFiftyIds", k150Ids.c_str(), kReplyOn.c_str(), "open device auto", true},
    {"Id99", R"({"switch_status":1,"id_run":[0,99]})", kReplyOn.c_str(), "open device auto", true},
    {"Id100Refused", R"({"switch_status":1,"id_run":[0,100]})", nullptr, "Invalid id_run", false},
    {"NegativeIdRefused", R"({"switch_status":1,"id_run":[-1]})", nullptr, "Invalid id_run", false},
    {"FractionalIdRefused", R"({"switch_status":1,"id_run":[1.5]})", nullptr, "Invalid id_run", false},
    {"TextTimeRefused", R"({"switch_status":1,"id_run":[1],"timed_run":["9"]})", nullptr, "Invalid timed_run", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Sequence2025, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// 0403's watchdog runs its serial loop and never ticks a sequence: the
// reply must not say that it runs. 0105's loop has a thread of its own,
// so its sequences run.
struct serial_type_case_t {
    int type;
    bool runs;
};
void PrintTo(const serial_type_case_t& c, std::ostream* os) { *os << c.type; }
class SequenceSerialTypes : public Sequence, public ::testing::WithParamInterface<serial_type_case_t> {};

TEST_P(SequenceSerialTypes, OnlyATypeWhoseLoopHoldsTheWatchdogStaysOff)
{
    const serial_type_case_t& c = GetParam();
    init(c.type);
    {
        std::lock_guard<std::mutex> lock(s_pub_mutex);
        s_published.clear();
    }
    send(2025, R"({"switch_status":1,"id_run":[1],"timed_run":[100]})");
    ASSERT_EQ(published().size(), 1u);
    EXPECT_EQ(published()[0].payload, c.runs ? kReplyOn : kReplyOff);
    EXPECT_EQ(get_self_control_index(), c.runs);
    EXPECT_EQ(log.has_text("automatic mode is not available on type " + std::to_string(c.type)), !c.runs);
    EXPECT_EQ(log.has_text("open device auto"), c.runs);
}
INSTANTIATE_TEST_SUITE_P(Types, SequenceSerialTypes, ::testing::Values(serial_type_case_t{105, true},
                                                                      serial_type_case_t{403, false}),
                         [](const auto& info) { return std::to_string(info.param.type); });

// Entries above speed 2 drive, the others are pin commands.
TEST_F(Sequence, EntriesDriveOrSetPins)
{
    init(202);
    send(2026, R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":1,"speed":80},)"
               R"({"combination":27,"speed":1}]}]})");
    send(2025, R"({"switch_status":1,"id_run":[1],"run_cool":[0],"timed_run":[100]})");
    EXPECT_EQ(tick(), (std::vector<pin_write_t>{pwm(2, 82), pwm(21, 75), soft(26, 0), soft(27, 30)}));
}

// An action "forward, gun off": the off entry switches the firing motor off
// and leaves the action's own forward drive alone (no stop of the drive,
// which message 4's gun-off sends).
struct gun_off_case_t {
    int type;
    pin_write_t forward;  // what forward at 150 writes
};

void PrintTo(const gun_off_case_t& c, std::ostream* os) { *os << c.type; }

class SequenceGunOff : public Sequence, public ::testing::WithParamInterface<gun_off_case_t> {};

TEST_P(SequenceGunOff, LeavesTheActionsDriveAlone)
{
    const gun_off_case_t& c = GetParam();
    init(c.type);
    send(2026, R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":1,"speed":150},)"
               R"({"combination":27,"speed":0}]}]})");
    send(2025, R"({"switch_status":1,"id_run":[1],"run_cool":[0],"timed_run":[1000]})");
    for (int i = 0; i < 5; i++) {
        std::vector<pin_write_t> w = tick();
        EXPECT_NE(std::find(w.begin(), w.end(), c.forward), w.end()) << "tick " << i;
        EXPECT_EQ(gpio_sim::pin(c.forward.pin).pwm_value, c.forward.value) << "tick " << i;
        EXPECT_EQ(gpio_sim::pin(27).soft_value, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Tanks, SequenceGunOff,
                         ::testing::Values(gun_off_case_t{202, pwm(2, 89)}, gun_off_case_t{203, pwm(21, 89)},
                                           gun_off_case_t{204, pwm(2, 89)}),
                         [](const auto& info) { return std::to_string(info.param.type); });

// A sequence starts from rest: switching automatic mode on stops what the
// phone was driving, and a 2025 sent again stops the step it cuts short,
// before the first wait begins; nothing moves during that wait.
TEST_F(Sequence, StartsFromRest)
{
    init(202);
    send(2026, kLibrary);
    pwm_ctrl_t forward{0, 1, 150};
    ASSERT_EQ(device_walk_control(202, &forward), command_effect_t::moving);
    ASSERT_EQ(gpio_sim::pin(2).pwm_value, 89);
    ASSERT_TRUE(device_gpio_control(202, 6, 1));  // a lamp on
    send(2025, R"({"switch_status":1,"interval":0,"id_run":[4],"run_cool":[1000],"timed_run":[1000]})");
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75) << "forward held into the wait";
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(gpio_sim::pin(6).level, 0);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(phase_of(tick()), "wait") << i;
    EXPECT_EQ(phase_of(tick()), "action4");

    // the same again while a step drives: its drive ends with the 2025
    send(2025, R"({"switch_status":1,"interval":0,"id_run":[3],"run_cool":[0],"timed_run":[60000]})");
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    EXPECT_EQ(phase_of(tick()), "action3");
    send(2025, R"({"switch_status":1,"interval":0,"id_run":[3],"run_cool":[1000],"timed_run":[1000]})");
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75) << "the step's drive held into the new wait";
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(phase_of(tick()), "wait") << i;
}

// A 0204 step that fires for 4 s, on the ticks and the recoil task's
// passes (two a millisecond): the entry goes the way of the phone's fire
// command, so the motor's timeout ends it after 1.5 s, and its cool count
// lets the phone's press fire again 5 s after the sequence's shot.
TEST_F(Sequence, A0204FireEntryTimesTheMotorAndCoolsDown)
{
    static int ms;
    ms = 0;
    turret_set_clock_for_test([]() -> int64_t { return ms; });
    init(204);
    gpio_sim::set_input(12, 1);  // pull-up: no shot seen
    ASSERT_EQ(device_shot_cooling_init(), 0);
    send(2026, R"({"switch_status":1,"config":[{"action_id":5,"action":[{"combination":27,"speed":1}]}]})");
    send(2025, R"({"switch_status":1,"interval":60000,"id_run":[5],"run_cool":[0],"timed_run":[4000]})");
    int on_ms = -1, off_ms = -1;
    auto run_tick = [&] {
        ms += 20;
        if (get_self_control_index())
            tick();
        for (int i = 0; i < 40; i++)
            tank_shot_back_stop_pass(ms);
        const int v = gpio_sim::pin(27).soft_value;
        if (v == 100 && on_ms < 0)
            on_ms = ms;
        if (v == 0 && on_ms >= 0 && off_ms < 0)
            off_ms = ms;
    };
    while (ms < 4100)
        run_tick();
    ASSERT_EQ(on_ms, 20);
    EXPECT_GE(off_ms, on_ms + 1480);
    EXPECT_LE(off_ms, on_ms + 1520) << "the motor ran until the step ended";
    // the phone takes over and holds the fire button
    const std::string fire = R"({"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}})";
    int fired_ms = -1;
    while (ms < 12000 && fired_ms < 0) {
        for (int k = 0; k < 10; k++)
            run_tick();
        send(4, fire);
        if (gpio_sim::pin(27).soft_value == 100)
            fired_ms = ms;
    }
    EXPECT_FALSE(get_self_control_index());
    EXPECT_GE(fired_ms, on_ms + 5000);
    EXPECT_LE(fired_ms, on_ms + 5200) << "the phone's press waited a cool-down of its own";
}

// An action that drives 0106 forward and switches its back input on: the
// pin command switches the forward input off first, every pass.
TEST_F(Sequence, EntriesKeepThe0106BridgeInterlock)
{
    init(106);
    send(2026, R"({"switch_status":1,"config":[{"action_id":1,"action":[{"combination":1,"speed":100},)"
               R"({"combination":5,"speed":1}]}]})");
    send(2025, R"({"switch_status":1,"id_run":[1],"run_cool":[0],"timed_run":[100]})");
    for (int i = 0; i < 3; i++)
        tick();
    EXPECT_EQ(gpio_sim::pin(5).soft_value, 50);
    EXPECT_EQ(gpio_sim::pin(7).soft_value, 0);
    EXPECT_EQ(both_inputs_on({{5, 7}, {24, 26}}), "");
}

// A configuration sent again replaces the action's entries; the table
// never holds more than 100; ids outside 0 to 99 are refused; the clear
// request empties the last action stored.
TEST_F(Sequence, LibraryUpdatesReplaceAndStayBounded)
{
    init(202);
    auto entries = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; i++)
            s += std::string(i ? "," : "") + R"({"combination":6,"speed":1})";
        return s + "]";
    };
    auto library = [&](int id, int n) {
        return R"({"switch_status":1,"config":[{"action_id":)" + std::to_string(id) + R"(,"action":)" + entries(n) +
               "}]}";
    };
    send(2025, R"({"switch_status":1,"id_run":[5],"run_cool":[0],"timed_run":[100000]})");
    tick();  // t 20 ms: runs action 5, still empty
    send(2026, library(5, 150));
    EXPECT_EQ(tick().size(), 100u);
    send(2026, library(5, 3));
    EXPECT_EQ(tick().size(), 3u);
    send(2026, library(5, 3));
    EXPECT_EQ(tick().size(), 3u);
    for (int bad : {100, -1, 1000000}) {
        log.clear();
        send(2026, library(bad, 2));
        EXPECT_TRUE(log.has_text("without an action_id from 0 to 99 refused")) << bad;
        EXPECT_EQ(tick().size(), 3u);
    }
    // an entry without a number is not run
    send(2026, R"({"switch_status":1,"config":[{"action_id":5,"action":[{"combination":6},)"
               R"({"combination":6,"speed":1}]}]})");
    EXPECT_EQ(tick().size(), 1u);
    send(2026, R"({"switch_status":0})");
    EXPECT_EQ(tick().size(), 0u);
}

struct long_case_t {
    const char* name;
    int64_t run_cool, timed_run;
};

void PrintTo(const long_case_t& c, std::ostream* os) { *os << c.name; }

class SequenceLong : public Sequence, public ::testing::WithParamInterface<long_case_t> {};

// The tick count stops at 30001 (600.02 s): longer waits and runs still end.
TEST_P(SequenceLong, StepLongerThanTenMinutesEnds)
{
    const long_case_t& c = GetParam();
    init(202);
    send(2026, R"({"switch_status":1,"config":[{"action_id":2,"action":[{"combination":1,"speed":150}]}]})");
    send(2025, R"({"switch_status":1,"interval":0,"id_run":[2],"run_cool":[)" + std::to_string(c.run_cool) +
                   R"(],"timed_run":[)" + std::to_string(c.timed_run) + "]}");
    int stopped_at = -1;
    for (int i = 1; i <= 30002 && stopped_at < 0; i++) {
        set_self_control_time_countfuntion();
        const size_t before = gpio_sim::history().size();
        if (i < 29990) {
            // cheap ticks: only the last ones are looked at
            if (i % 1000 == 0)
                self_device_control_task();
            continue;
        }
        self_device_control_task();
        if (stops_since(before) > 0)
            stopped_at = i;
    }
    EXPECT_EQ(stopped_at, 30001);
}

const long_case_t kLong[] = {
    {"Run700s", 0, 700000},
    {"Wait20Minutes", 1200000, 20},
    {"HugeNumbers", 0, 1000000000000},
};

INSTANTIATE_TEST_SUITE_P(Cases, SequenceLong, ::testing::ValuesIn(kLong),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sequence, DataRequestGoesOutOnce)
{
    EXPECT_EQ(get_device_self_control_configuration_initialization(), 0);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    EXPECT_EQ(get_device_self_control_configuration_initialization(), -1);
    std::vector<published_t> p = published();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].topic, kNumber);
    EXPECT_EQ(p[0].payload, R"({"head":{"message_type":3019},"body":{"cmd":"device_control_demand_date","status":1}})");
    EXPECT_EQ(p[0].qos, 0);
}

class SequenceWorker : public Sequence {
protected:
    void SetUp() override
    {
        Sequence::SetUp();
        self_control_use_thread_for_test(true);
        init(202);
        send(2026, kLibrary);
    }
};

// Switched off: the worker stops the device once, and not again.
TEST_F(SequenceWorker, SwitchOffStopsOnce)
{
    send(2025, R"({"switch_status":1,"id_run":[3],"run_cool":[0],"timed_run":[60000]})");
    start_ticks();
    ASSERT_TRUE(eventually([] { return gpio_sim::pin(2).pwm_value == 89; }, 10000));
    const size_t from = gpio_sim::history().size();
    send(2025, R"({"switch_status":0})");
    EXPECT_FALSE(get_self_control_index());
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "close device auto"));
    ASSERT_TRUE(eventually([&] { return stops_since(from) >= 1; }, 10000));
    delay_ms(400);
    EXPECT_EQ(stops_since(from), 1);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 75);
}

// A phone drive ends automatic mode; after the worker's one stop the
// phone's commands drive as usual.
TEST_F(SequenceWorker, PhoneDriveEndsAutomaticMode)
{
    send(2025, R"({"switch_status":1,"id_run":[4],"run_cool":[0],"timed_run":[60000]})");
    start_ticks();
    ASSERT_TRUE(eventually([] { return gpio_sim::pin(21).pwm_value == 65; }, 10000));
    const size_t from = gpio_sim::history().size();
    const std::string forward = R"({"pwm_ctrl":{"type":0,"mode":1,"val":150},"pin_setctrl":{}})";
    send(3, forward);
    EXPECT_FALSE(get_self_control_index());
    ASSERT_TRUE(eventually([&] { return stops_since(from) >= 1; }, 10000));
    delay_ms(200);
    send(3, forward);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 89);
    EXPECT_EQ(gpio_sim::pin(21).pwm_value, 75);
    delay_ms(400);
    EXPECT_EQ(stops_since(from), 1);
    EXPECT_EQ(gpio_sim::pin(2).pwm_value, 89);
}

// A 2025 again while the worker drives a step, with the worker's passes
// on their own thread: however the 2025 falls between a pass's look at
// the clock and its drive, the tank is at rest once the 2025 is handled
// and stays so through the new wait.
TEST_F(SequenceWorker, RestartWhileDrivingLeavesTheTankAtRest)
{
    start_ticks();
    const std::string drive = R"({"switch_status":1,"id_run":[3],"run_cool":[0],"timed_run":[60000]})";
    const std::string wait = R"({"switch_status":1,"id_run":[3],"run_cool":[60000],"timed_run":[1000]})";
    for (int round = 0; round < 20; round++) {
        send(2025, drive);
        ASSERT_TRUE(eventually([] { return gpio_sim::pin(2).pwm_value == 89; }, 10000)) << round;
        delay_ms(round % 5 * 3);
        const long passes = self_control_pass_count();
        send(2025, wait);
        // a pass under way at the 2025 is over once the next one began
        ASSERT_TRUE(eventually([&] { return self_control_pass_count() >= passes + 2; }, 10000));
        ASSERT_EQ(gpio_sim::pin(2).pwm_value, 75) << "round " << round;
    }
}

// With automatic mode on the worker waits for each tick: one engine pass
// per tick and none in between, instead of a core spent spinning.
TEST_F(SequenceWorker, OnePassPerTick)
{
    send(2025, R"({"switch_status":1,"id_run":[3],"run_cool":[0],"timed_run":[60000]})");
    delay_ms(200);
    EXPECT_EQ(self_control_pass_count(), 0);
    for (long i = 1; i <= 50; i++) {
        set_self_control_time_countfuntion();
        ASSERT_TRUE(eventually([&] { return self_control_pass_count() >= i; }, 5000)) << i;
        delay_ms(5);
    }
    delay_ms(300);
    EXPECT_EQ(self_control_pass_count(), 50);
}

// A phone that the token gate blocks must not drive through a sequence:
// 2025 and 2026 pass the gate of the drive commands.
// The backend's 2026 answers the device's own 3019 and carries no token,
// nor does 2025: with verification on, even while the phone is blocked,
// the library is stored and the sequence starts.
TEST_F(Sequence, VerificationDoesNotGateTheSequences)
{
    init(202);
    static std::atomic<int> gate_calls{0};
    gate_calls.store(0);
    mqtt_handlers().verify_gate = [](cJSON*) -> int {
        gate_calls++;
        return kVerifyBlocked;
    };
    VERIFIED_MODE.store(1);
    send(2026, kLibrary);
    send(2025, R"({"switch_status":1,"id_run":[3],"run_cool":[0],"timed_run":[1000]})");
    EXPECT_TRUE(get_self_control_index());
    EXPECT_FALSE(published().empty());  // the 3018 reply
    EXPECT_EQ(phase_of(tick()), "action3");
    EXPECT_EQ(gate_calls.load(), 0);
    EXPECT_FALSE(log.has_text("验证不通过"));
}

}  // namespace
