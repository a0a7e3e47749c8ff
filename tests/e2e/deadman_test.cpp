// The dead-man through the real program: a vehicle driven every 100 ms for
// a second, then the phone goes silent while a second client keeps
// publishing on the device's topic every 200 ms. Nothing that client sends
// is a command the vehicle carries out (another kind of message, a command
// without its values, or one the type has no use for), so it stops within
// 600 ms of the phone's last command, with verification off and on.
#include "controller_fixture.h"

using namespace testsupport;
using namespace e2e;

namespace {

constexpr const char* kKey = "e2e-deadman-key1";
constexpr const char* kToken = "eyJhbGciOiJIUzI1NiJ9.deadman-phone.sig";

std::string with_token(const std::string& type, const std::string& body_keys)
{
    return R"({"head":{"message_type":)" + type + R"(},"body":{)" + body_keys + R"("token":")" + kToken +
           R"(","token_time":")" + std::to_string(std::time(nullptr) + 3600) + R"("}})";
}

// A command of message type `type` with the body keys `keys`; with the
// phone's token when verified.
std::string command(const std::string& type, const std::string& keys, bool verified)
{
    if (verified)
        return with_token(type, keys + ",");
    return R"({"head":{"message_type":)" + type + R"(},"body":{)" + keys + "}}";
}

// What the phone drives, and how the trace shows it driving and stopped.
struct vehicle_t {
    const char* number;
    const char* drive_type;   // message type of the phone's command
    const char* drive_keys;   // its body keys
    traced_value_t moved;     // a write of the phone's command
    traced_value_t stop;      // the watchdog's stop
};

const char* const kForwardKeys = R"("pwm_ctrl":{"type":0,"mode":1,"val":150},"pin_setctrl":{})";
const vehicle_t kTank0202{"AB020200000001", "3", kForwardKeys, {"pwmWrite", 2, 89}, {"pwmWrite", 2, 75}};
const vehicle_t kCar0101{"AB010100000001", "3", kForwardKeys, {"pwmWrite", 21, 61}, {"pwmWrite", 21, 75}};
// a pan-tilt head turns on its deflected stick until the stop holds it
const vehicle_t kPtz0401{"AB040100000001", "7", R"("joystick_ctrl":{"x":0.3,"y":0,"r":1})", {"pwmWrite", 2, 72},
                         {"digitalWrite", 5, 0}};

// The backend of a device number: every 3006 it published since the last
// call answered "1" (the token is good); answered counts what was read.
void answer_token_requests(MqttProbe& backend, const std::string& number, size_t& answered)
{
    std::vector<std::string> payloads = backend.payloads(number);
    for (; answered < payloads.size(); answered++) {
        if (payloads[answered].find(R"("message_type":3006)") == std::string::npos)
            continue;
        cJSON* j = cJSON_Parse(payloads[answered].c_str());
        const char* id = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "body"), "only_id"));
        if (id)
            backend.publish(std::string("app2dev/") + number,
                            std::string(R"({"head":{"message_type":2006},"body":{"status":"1","only_id":")") + id +
                                "\"}}");
        cJSON_Delete(j);
    }
}

struct chatter_case_t {
    const char* name;
    std::string message;  // what the second client publishes every 200 ms
    bool verified;        // verification on, the phone's commands carry its token
    const vehicle_t* vehicle = &kTank0202;
};

void PrintTo(const chatter_case_t& c, std::ostream* os) { *os << c.name; }

class DeadMan : public Controller, public ::testing::WithParamInterface<chatter_case_t> {
protected:
    // The backend: every 3006 so far answered "1" (the token is good).
    void answer_requests(MqttProbe& backend) { answer_token_requests(backend, kNumber, answered_); }
    size_t answered_ = 0;
};

TEST_P(DeadMan, StopsOnThePhonesSilenceWhateverElseIsPublished)
{
    const chatter_case_t& c = GetParam();
    const vehicle_t& v = *c.vehicle;
    write_file(install + "/Deviceld.txt", std::string(v.number) + "\n");
    if (c.verified)
        extra_settings = std::string(",\n  \"verify_key\": \"") + kKey + "\"";
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe backend(broker.host(), broker.port());
    ASSERT_TRUE(backend.subscribe(v.number, kStateWaitMs));
    ASSERT_NO_FATAL_FAILURE(start_tank(broker, config));
    MqttProbe phone(broker.host(), broker.port());
    MqttProbe other(broker.host(), broker.port());
    ASSERT_TRUE(phone.wait_connected(kStateWaitMs));
    ASSERT_TRUE(other.wait_connected(kStateWaitMs));
    const std::string topic = std::string("app2dev/") + v.number;
    if (c.verified) {
        ASSERT_TRUE(backend.wait_for(
            v.number, [](const std::string& p) { return p.find(R"("message_type":3013)") != std::string::npos; },
            kStateWaitMs));
        ASSERT_TRUE(backend.publish(topic, R"({"head":{"message_type":2013},"body":")" +
                                               aes_ecb_base64(R"({"verify_status":1})", kKey) + "\"}"));
        ASSERT_TRUE(log_has("开启验证成功(加密校验通过), verify_status=1")) << log_text();
    }
    const std::string drive = command(v.drive_type, v.drive_keys, c.verified);

    // the second client talks all along, and on after the phone went silent
    std::atomic<bool> chatting{true};
    std::thread chatter([&] {
        while (chatting.load()) {
            other.publish(topic, c.message);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // the command every 100 ms until it drives, then for one second more
    int64_t last_sent = -1;
    const int64_t began = now_ms();
    int driving_from = -1;
    while (driving_from < 0 && now_ms() - began < kStateWaitMs) {
        phone.publish(topic, drive);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer_requests(backend);
        driving_from = find(trace(), 0, v.moved.op, v.moved.pin, v.moved.value);
    }
    for (int k = 0; driving_from >= 0 && k < 10; k++) {
        last_sent = now_ms();  // its write comes after this
        phone.publish(topic, drive);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer_requests(backend);
    }
    // every command of the phone handled before the silence is timed
    const bool handled = last_sent >= 0 && wait_handled(phone, topic);
    // the phone is silent; the other client goes on for 2.5 s
    while (last_sent >= 0 && now_ms() - last_sent < 2500) {
        answer_requests(backend);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    chatting.store(false);
    chatter.join();
    ASSERT_GE(last_sent, 0) << "it never drove\n" << log_text();

    ASSERT_TRUE(handled) << "the phone's commands were not all handled\n" << log_text();

    // the silence in the controller's time, from the last command it carried out
    const silence_t s = wait_silence(driving_from, v.moved, v.stop, last_sent);
    ASSERT_GE(s.stop, 0) << "no stop after the phone went silent\n" << log_text();
    const int stop = s.stop;
    const int64_t silence_ms = s.ms;
    std::vector<traced_t> t = trace();
    int held = -1;
    for (int i = driving_from; i <= stop; i++)
        if (t[i].op == v.moved.op && t[i].pin == v.moved.pin)
            held = t[i].value;
    std::cout << c.name << ": stopped " << silence_ms << " ms after the last command carried out (sent "
              << t[stop].t_ms - last_sent << " ms before the stop)" << std::endl;
    RecordProperty("stop_after_last_command_ms", static_cast<int>(silence_ms));
    EXPECT_GE(silence_ms, 350);  // the watchdog's fifth silent tick, never before the fourth
    EXPECT_LE(silence_ms, kStopBoundMs);
    // and nothing moved it again: the output keeps what it had at the stop
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t = trace();
    for (size_t i = stop + 1; i < t.size(); i++)
        if (t[i].op == v.moved.op && t[i].pin == v.moved.pin) {
            ASSERT_EQ(t[i].value, held) << "moved again " << t[i].t_ms - t[stop].t_ms << " ms after the stop";
        }
    if (c.verified) {
        // the phone's commands and the other client's gated ones went through
        EXPECT_EQ(log_text().find("验证不通过"), std::string::npos) << log_text();
    }
}

const char* const kCentredStick = R"("joystick_ctrl":{"x":0,"y":0,"r":1})";
const char* const kWheelStop = R"("pwm_ctrl":{"type":0,"mode":1,"val":0},"pin_setctrl":{})";
const char* const kMode9 = R"("pwm_ctrl":{"type":0,"mode":9,"val":150},"pin_setctrl":{})";
const char* const kPin99 = R"("pwm_ctrl":{},"pin_setctrl":{"pin":99,"val":1})";
// finite as a double, out of range as the driver's float
const char* const kHugeStick = R"("joystick_ctrl":{"x":1e39,"y":0,"r":1})";

const chatter_case_t kChatter[] = {
    {"Unlisted9999", R"({"head":{"message_type":9999},"body":{}})", false},
    {"Audio5", R"({"head":{"message_type":5},"body":{}})", false},
    {"WifiScan2003", R"({"head":{"message_type":2003},"body":{}})", false},
    {"DriveBodyNotObject", R"({"head":{"message_type":3},"body":"forward"})", false},
    {"DriveWithoutValues", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1},"pin_setctrl":{}}})", false},
    {"StickNotObject", R"({"head":{"message_type":7},"body":{"joystick_ctrl":1}})", false},
    {"Unlisted9999Verified", R"({"head":{"message_type":9999},"body":{}})", true},
    {"Audio5Verified", R"({"head":{"message_type":5},"body":{}})", true},
    {"WifiScan2003Verified", R"({"head":{"message_type":2003},"body":{}})", true},
    {"DriveWithoutValuesVerified", with_token("3", R"("pwm_ctrl":{"mode":1},"pin_setctrl":{},)"), true},
    // gated and let through with the phone's token, but it moves nothing
    {"StreamRefreshWithTokenVerified", with_token("2", ""), true},
    // well-formed commands the type has no use for: a stick to a tank or a
    // car, a wheel command to a type without a steering wheel, a drive
    // mode no row takes, a pin outside the type's table, a stick value the
    // pan-tilt driver refuses; with verification on they carry a valid token
    {"CentredStickTo0202", command("7", kCentredStick, false), false},
    {"CentredStickTo0101", command("7", kCentredStick, false), false, &kCar0101},
    {"WheelTo0202", command("6", kWheelStop, false), false},
    {"Mode9To0202", command("3", kMode9, false), false},
    {"Pin99To0202", command("4", kPin99, false), false},
    {"HugeStickTo0401", command("7", kHugeStick, false), false, &kPtz0401},
    {"CentredStickTo0202Verified", command("7", kCentredStick, true), true},
    {"CentredStickTo0101Verified", command("7", kCentredStick, true), true, &kCar0101},
    {"WheelTo0202Verified", command("6", kWheelStop, true), true},
    {"Mode9To0202Verified", command("3", kMode9, true), true},
    {"Pin99To0202Verified", command("4", kPin99, true), true},
    {"HugeStickTo0401Verified", command("7", kHugeStick, true), true, &kPtz0401},
};

INSTANTIATE_TEST_SUITE_P(SecondClient, DeadMan, ::testing::ValuesIn(kChatter),
                         [](const auto& info) { return std::string(info.param.name); });

// The second client's commands are carried out, but only a command that
// sets something moving keeps the vehicle going: a lamp switched on and
// off, a steering centre, a centred stick (or one to a type without a
// head) leave the phone's silence to stop it within 600 ms of its last
// command, as the controller's trace or the board's wire shows it carried
// out; a forward or a fire press from the second client holds it.

// What shows in the trace (or, for a serial board, on its wire).
struct seen_t {
    traced_value_t gpio;
    std::string frame;
};

const std::string kRelayForward = bytes({0x00, 0xF1, 0xFF});
const std::string kRelayStop = bytes({0x00, 0x02, 0xFF, 0x00, 0x01, 0xFF, 0x00, 0x03, 0xFF, 0x00, 0x04, 0xFF});

struct driven_t {
    const char* number;
    const char* drive_type;
    const char* drive_keys;
    seen_t carried;  // a write only the phone's command makes: when the controller carried it out
    seen_t stop;     // the watchdog's (or the link's) stop
    // a pin command the phone sends after each drive when the drive itself
    // leaves no write of its own (a head turns on its stored stick): its
    // write is `carried`
    const char* marker_keys = nullptr;
    bool serial = false;  // a relay board that answers every frame
};

const char* const kLamp1 = R"("pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":1})";
const char* const kLamp0 = R"("pwm_ctrl":{},"pin_setctrl":{"pin":6,"val":0})";
const char* const kSteerCentre = R"("pwm_ctrl":{"type":0,"mode":3,"val":0},"pin_setctrl":{})";
const char* const kFire = R"("pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1})";

const driven_t kDriven0101{"AB010100000001", "3", kForwardKeys, {{"pwmWrite", 21, 61}, ""},
                           {{"pwmWrite", 21, 75}, ""}};
// 0202's stop shows on a channel only the stop's defaults write (a recoil
// writes the neutral on the tracks too)
const driven_t kDriven0202{"AB020200000001", "3", kForwardKeys, {{"pwmWrite", 2, 89}, ""},
                           {{"softPwmWrite", 24, 0}, ""}};
const driven_t kDriven0106{"AB010600000001", "3", kForwardKeys, {{"softPwmWrite", 7, 46}, ""},
                           {{"softPwmWrite", 7, 0}, ""}};
const driven_t kDriven0105{"AB010500000001", "3", kForwardKeys, {{"", 0, 0}, kRelayForward},
                           {{"", 0, 0}, kRelayStop}, nullptr, true};
const driven_t kDriven0401{"AB040100000001", "7", R"("joystick_ctrl":{"x":0.3,"y":0,"r":1})",
                           {{"digitalWrite", 10, 1}, ""}, {{"digitalWrite", 5, 0}, ""},
                           R"("pwm_ctrl":{},"pin_setctrl":{"pin":10,"val":1})"};

struct other_t {
    const char* type;
    const char* keys;
};

struct moving_case_t {
    const char* name;
    const driven_t* vehicle;
    std::vector<other_t> other;  // the second client's commands, in turn every 200 ms
    bool verified = false;
    // the second client's commands set something moving; it switches the
    // lamp on after each, so the trace shows when they were carried out
    bool holds = false;
};

void PrintTo(const moving_case_t& c, std::ostream* os) { *os << c.name; }

class DeadManMoving : public Controller, public ::testing::WithParamInterface<moving_case_t> {
protected:
    void answer_requests(MqttProbe& backend) { answer_token_requests(backend, number_, answered_); }
    // Times of every sighting, in order.
    std::vector<int64_t> seen(const seen_t& s) const
    {
        std::vector<int64_t> at;
        if (!s.frame.empty()) {
            const std::string text = wire.text();
            for (size_t p = text.find(s.frame); p != std::string::npos; p = text.find(s.frame, p + 1))
                at.push_back(wire.time_at(p));
            return at;
        }
        for (const traced_t& w : trace())
            if (w.op == s.gpio.op && w.pin == s.gpio.pin && w.value == s.gpio.value)
                at.push_back(w.t_ms);
        return at;
    }

    std::string number_;
    size_t answered_ = 0;
    PtyPair port;
    WireRecorder wire{port};
};

TEST_P(DeadManMoving, OnlyACommandThatSetsSomethingMovingHoldsTheVehicle)
{
    const moving_case_t& c = GetParam();
    const driven_t& v = *c.vehicle;
    number_ = v.number;
    write_file(install + "/Deviceld.txt", std::string(v.number) + "\n");
    if (v.serial) {
        port.link_as(root.path() + "/dev/ttyUSB0");
        wire.answer_each_read(bytes({0x00, 0x00, 0xFF}));
    }
    if (c.verified)
        extra_settings = std::string(",\n  \"verify_key\": \"") + kKey + "\"";
    MosquittoBroker broker;
    HttpsServer config;
    MqttProbe backend(broker.host(), broker.port());
    ASSERT_TRUE(backend.subscribe(v.number, kStateWaitMs));
    ASSERT_NO_FATAL_FAILURE(start_tank(broker, config));
    if (v.serial) {
        ASSERT_TRUE(log_has("串口启动成功")) << log_text();
    }
    MqttProbe phone(broker.host(), broker.port());
    MqttProbe other(broker.host(), broker.port());
    ASSERT_TRUE(phone.wait_connected(kStateWaitMs));
    ASSERT_TRUE(other.wait_connected(kStateWaitMs));
    const std::string topic = std::string("app2dev/") + v.number;
    if (c.verified) {
        ASSERT_TRUE(backend.wait_for(
            v.number, [](const std::string& p) { return p.find(R"("message_type":3013)") != std::string::npos; },
            kStateWaitMs));
        ASSERT_TRUE(backend.publish(topic, R"({"head":{"message_type":2013},"body":")" +
                                               aes_ecb_base64(R"({"verify_status":1})", kKey) + "\"}"));
        ASSERT_TRUE(log_has("开启验证成功(加密校验通过), verify_status=1")) << log_text();
    }
    const std::string drive = command(v.drive_type, v.drive_keys, c.verified);
    const std::string marker = v.marker_keys ? command("4", v.marker_keys, c.verified) : "";
    std::vector<std::string> others;
    for (const other_t& o : c.other)
        others.push_back(command(o.type, o.keys, c.verified));
    const std::string other_marker = c.holds ? command("4", kLamp1, c.verified) : "";

    std::atomic<bool> chatting{true};
    std::thread chatter([&] {
        for (size_t k = 0; chatting.load(); k++) {
            other.publish(topic, others[k % others.size()]);
            if (!other_marker.empty())
                other.publish(topic, other_marker);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    auto phone_drives = [&] {
        phone.publish(topic, drive);
        if (!marker.empty())
            phone.publish(topic, marker);
    };
    int64_t last_sent = -1;
    const int64_t began = now_ms();
    bool driving = false;
    while (!driving && now_ms() - began < kStateWaitMs) {
        phone_drives();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer_requests(backend);
        driving = !seen(v.carried).empty();
    }
    for (int k = 0; driving && k < 10; k++) {
        phone_drives();
        last_sent = now_ms();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer_requests(backend);
    }
    while (last_sent >= 0 && now_ms() - last_sent < 2500) {
        answer_requests(backend);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    chatting.store(false);
    chatter.join();
    ASSERT_GE(last_sent, 0) << "it never drove\n" << log_text();

    // the first stop after the phone's last command (the publish time only
    // finds it; the bound is measured on the controller's own clock)
    int64_t stop = -1;
    eventually(
        [&] {
            for (int64_t t : seen(v.stop))
                if (t > last_sent) {
                    stop = t;
                    return true;
                }
            return false;
        },
        10000);
    ASSERT_GE(stop, 0) << "no stop after the phone went silent\n" << log_text();
    if (c.holds) {
        // The second client kept something moving: every stop while it
        // talked came only after its commands had paused (as carried out:
        // the lamp it switched on after each), never while they came.
        const std::vector<int64_t> held = seen({{"digitalWrite", 6, 1}, ""});
        ASSERT_FALSE(held.empty());
        int64_t longest_hold = 0;
        int64_t hold_from = -1;
        for (int64_t s : seen(v.stop)) {
            if (s <= last_sent || s > held.back())
                continue;
            int64_t before = -1;
            for (int64_t h : held)
                if (h < s)
                    before = h;
            EXPECT_GE(s - before, 350) << "stopped " << s - before
                                       << " ms after the second client's last moving command";
        }
        // how long it was held past the phone's last command
        for (int64_t h : held)
            if (h > last_sent && hold_from < 0)
                hold_from = h;
        if (hold_from >= 0)
            longest_hold = held.back() - hold_from;
        std::cout << c.name << ": held " << longest_hold << " ms past the phone's silence\n";
        EXPECT_GE(longest_hold, 1500);
        return;
    }
    int64_t carried_out = -1;
    for (int64_t t : seen(v.carried))
        if (t < stop)
            carried_out = t;
    ASSERT_GE(carried_out, 0);
    const int64_t silence_ms = stop - carried_out;
    std::cout << c.name << ": stopped " << silence_ms << " ms after the phone's last command was carried out\n";
    RecordProperty("stop_after_last_command_ms", static_cast<int>(silence_ms));
    EXPECT_GE(silence_ms, 350);
    EXPECT_LE(silence_ms, kStopBoundMs);
}

const moving_case_t kMoving[] = {
    {"Lamp0101", &kDriven0101, {{"4", kLamp1}, {"4", kLamp0}}},
    {"SteerCentre0101", &kDriven0101, {{"3", kSteerCentre}}},
    {"LampAndSteerCentre0101Verified", &kDriven0101, {{"4", kLamp1}, {"3", kSteerCentre}, {"4", kLamp0}}, true},
    {"Lamp0202", &kDriven0202, {{"4", kLamp1}, {"4", kLamp0}}},
    {"LampAndCentredStick0202", &kDriven0202, {{"4", kLamp1}, {"7", kCentredStick}, {"4", kLamp0}}},
    {"SteerCentre0106", &kDriven0106, {{"3", kSteerCentre}}},
    {"SteerCentre0105", &kDriven0105, {{"3", kSteerCentre}}},
    {"LampAndSteerCentre0105", &kDriven0105, {{"4", kLamp1}, {"3", kSteerCentre}, {"4", kLamp0}}},
    {"CentredStick0401", &kDriven0401, {{"7", kCentredStick}}},
    {"LampAndCentredStick0401", &kDriven0401, {{"4", kLamp1}, {"7", kCentredStick}, {"4", kLamp0}}},
    // something moving: the vehicle goes on while the second client drives or fires
    {"ForwardHolds0202", &kDriven0202, {{"3", kForwardKeys}}, false, true},
    {"FireHolds0202", &kDriven0202, {{"4", kFire}}, false, true},
    {"ForwardHolds0101Verified", &kDriven0101, {{"3", kForwardKeys}}, true, true},
};

INSTANTIATE_TEST_SUITE_P(SecondClient, DeadManMoving, ::testing::ValuesIn(kMoving),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
