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
    void answer_requests(MqttProbe& backend)
    {
        std::vector<std::string> payloads = backend.payloads(kNumber);
        for (; answered_ < payloads.size(); answered_++) {
            if (payloads[answered_].find(R"("message_type":3006)") == std::string::npos)
                continue;
            cJSON* j = cJSON_Parse(payloads[answered_].c_str());
            const char* id = cJSON_GetStringValue(cJSON_GetObjectItem(cJSON_GetObjectItem(j, "body"), "only_id"));
            if (id)
                backend.publish(std::string("app2dev/") + kNumber,
                                std::string(R"({"head":{"message_type":2006},"body":{"status":"1","only_id":")") +
                                    id + "\"}}");
            cJSON_Delete(j);
        }
    }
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

}  // namespace
