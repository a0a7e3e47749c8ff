// The command dispatcher as one table of messages: result, watchdog reset,
// the handler calls made and the log lines.
#include <gtest/gtest.h>

#include <mutex>

#include "core/device_state.h"
#include "core/json_ptr.h"
#include "core/settings.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"
#include "mqtt/verify.h"
#include "platform/fileroot.h"
#include "support/support.h"

using testsupport::LogCapture;

namespace {

// Exercises device_message_receive and mqtt_payload_dispatch by filling mqtt_handlers() with
// recorders. Each recorder appends a short text to s_calls and answers from shared settings:
// s_verdict, s_effect, s_2013_result and s_push_usable. A test sets those together with
// VERIFIED_MODE, g_device_type and the watchdog counter g_devcontrol_exit_count, dispatches a
// message, and compares the calls, the counter and the log. Work queued to dispatcher jobs is
// checked only after dispatcher_jobs_drain_for_test. Each fixture empties the handler table in
// TearDown.
std::mutex s_mu;
std::vector<std::string> s_calls;
int s_verdict = 0;          // what the recording receive_jwt decides
command_effect_t s_effect = command_effect_t::moving;  // what the recording device control answers
// What the 2013 recorder returns for a string body; any other body gives -1.
int s_2013_result = 0;
// Answers both push queries; true makes the dispatcher skip the stream refresh for message 2.
bool s_push_usable = false;

// Appends under s_mu, so recorders called from different threads do not race on the vector.
void rec(const std::string& call)
{
    std::lock_guard<std::mutex> lock(s_mu);
    s_calls.push_back(call);
}

// Prints a value compactly so a recorded call can be compared as text; a null print becomes an
// empty string, and the buffer is freed with cJSON_free.
std::string body_text(cJSON* body)
{
    char* t = cJSON_PrintUnformatted(body);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// Starts from an empty table, so no handler from another test survives, then fills every slot the
// tests reach.
void install_recorders()
{
    mqtt_handlers_t& h = mqtt_handlers();
    h = mqtt_handlers_t{};
    // Recorded as "walk id type mode val"; Drive's pwm_ctrl on device type 202 gives "walk 202 0 1
    // 150".
    h.device_walk_control = [](int id, pwm_ctrl_t* c) {
        rec("walk " + std::to_string(id) + " " + std::to_string(c->type) + " " + std::to_string(c->mode) + " " +
            std::to_string(c->val));
        return s_effect;
    };
    h.device_pin_message = [](int id, int pin, int val) {
        rec("pin " + std::to_string(id) + " " + std::to_string(pin) + " " + std::to_string(val));
        return s_effect;
    };
    h.steering_mqtt_recv = [](cJSON* b) {
        rec("steering " + body_text(b));
        return s_effect;
    };
    h.ptz_driver_set_joystick_json = [](cJSON* j) {
        rec("joystick " + body_text(j));
        return s_effect;
    };
    h.set_self_control_index = [](bool on) { rec(std::string("auto ") + (on ? "on" : "off")); };
    h.receive_self_contorl_mqtt = [](cJSON*) { rec("2025"); };
    h.receive_self_contorl_date_mqtt = [](cJSON*) { rec("2026"); };
    // With VERIFIED_MODE at 0 it returns kVerifyOff without recording. Otherwise it records "jwt"
    // and blocks when s_verdict is non-zero, so "jwt" in a call list shows the gate was asked.
    h.verify_gate = [](cJSON*) {
        if (VERIFIED_MODE.load() == 0)
            return static_cast<int>(kVerifyOff);
        rec("jwt");
        return static_cast<int>(s_verdict ? kVerifyBlocked : kVerifyAllowed);
    };
    h.message2006_verify = [](cJSON*) {
        rec("2006");
        return 0;
    };
    // An object body records "not a string" and returns -1, which the dispatcher reports as result
    // 1, as in Switch2013PlainObject.
    h.message2013_recverigy_open = [](cJSON* b) {
        rec(std::string("2013 ") + (cJSON_IsString(b) ? b->valuestring : "not a string"));
        return cJSON_IsString(b) ? s_2013_result : -1;  // as the verification does
    };
    h.mqtt_verify_data_clear = [](cJSON*) {
        rec("2016");
        return 0;
    };
    h.webrtcpush_should_use_mpp = [] { return s_push_usable; };
    h.webrtcpush_is_running = [] { return s_push_usable; };
    h.refresh_cam = [] { rec("refresh_cam"); };
    h.audio_devices_register = [] { rec("register"); };
    h.audioplay_mqtt_receive = [](cJSON*) { rec("2001"); };
    h.audioplay_local_mqtt_receive = [](cJSON*) { rec("2017"); };
    h.mqtt_audio_tts = [](cJSON*) {
        rec("2027");
        return 0;
    };
    h.scan_wifi_json = [] { rec("2003"); };
    h.device_send_saved_wifi = [] { rec("2007"); };
    h.device_wifi_rec_sava = [](cJSON*) { rec("2008"); };
    h.device_wifi_rec_delete = [](cJSON*) { rec("2009"); };
    h.tailscale_control = [](cJSON*) {
        rec("2028");
        return 0;
    };
}

struct DispatchCase {
    const char* name;
    const char* message;
    // The return value of device_message_receive.
    int result;
    // Whether the counter went from 4 to 0.
    bool watchdog_reset;
    // The exact recorded calls, in order.
    std::vector<std::string> calls;
    std::vector<std::string> logs = {};      // lines that must be there
    int verified = 0;                         // VERIFIED_MODE
    int verdict = 0;                          // g_verify_index after receive_jwt
    // DriveOnUnknownType uses 0, and the walk is then recorded with id 0.
    int device_type = 202;
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }

class Dispatch : public ::testing::TestWithParam<DispatchCase> {
protected:
    // The shared settings live for the whole process, so each case starts from the same values.
    void SetUp() override
    {
        install_recorders();
        s_calls.clear();
        s_2013_result = 0;
        s_push_usable = false;
        s_effect = command_effect_t::moving;
    }
    void TearDown() override { mqtt_handlers() = mqtt_handlers_t{}; }
    LogCapture log;
};

const char* kDrive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":150},"pin_setctrl":{}}})";

TEST_P(Dispatch, Message)
{
    const DispatchCase& c = GetParam();
    VERIFIED_MODE.store(static_cast<uint8_t>(c.verified));
    g_verify_index.store(0);
    s_verdict = c.verdict;
    g_device_type.store(c.device_type);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        // Starting at 4 makes a reset to 0 visible; any other value left behind fails the check.
        g_devcontrol_exit_count = 4;
    }
    cJSON* doc = cJSON_Parse(c.message);
    // Every row must parse; the ASSERT stops before a null document could be dispatched.
    ASSERT_NE(doc, nullptr) << c.message;
    EXPECT_EQ(device_message_receive(doc), c.result);
    cJSON_Delete(doc);
    {
        std::lock_guard<std::mutex> lock(g_exit_count_mutex);
        EXPECT_EQ(g_devcontrol_exit_count, c.watchdog_reset ? 0 : 4);
    }
    EXPECT_EQ(s_calls, c.calls);
    for (const std::string& line : c.logs)
        EXPECT_TRUE(log.has_text(line)) << line;
    if (c.verified) {
        // With verification on, the line logged when verification is off must not appear.
        EXPECT_FALSE(log.has_text("不使用验证"));
    }
}

// Results seen across rows: 3 when the message or its head is unusable, or the type is text. 1
// when the body is missing or not an object. 0 otherwise, including unlisted types. Keys match in
// any case. "auto off" is recorded for every message 3 or 4 whose body is an object, even when
// blocked. Message 4 sends 1 for a positive pin value such as 200, and leaves 0 or -1 as they are.
const DispatchCase kCases[] = {
    // heads
    {"TypeAsString", R"({"head":{"message_type":"3"},"body":{}})", 3, false, {}},
    {"HeadNotObject", R"({"head":3,"body":{}})", 3, false, {}},
    {"NoHead", R"({"body":{"pwm_ctrl":{}}})", 3, false, {}},
    {"NotAnObject", R"([1,2])", 3, false, {}},
    {"BodyNotObject", R"({"head":{"message_type":3},"body":"x"})", 1, false, {}},
    {"NoBody", R"({"head":{"message_type":2011}})", 1, false, {}},
    {"UnlistedType", R"({"head":{"message_type":9999},"body":{}})", 0, false, {}},
    {"KeysAnyCase",
     R"({"HEAD":{"Message_Type":3},"BODY":{"pwm_ctrl":{"mode":1,"type":0,"val":150},"pin_setctrl":{}}})",
     0, true, {"walk 202 0 1 150", "auto off"}, {"不使用验证"}},

    // message 3
    {"Drive", kDrive, 0, true, {"walk 202 0 1 150", "auto off"}},
    {"DriveWithoutPinSetctrl", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":150}}})",
     0, false, {"auto off"}},
    {"DriveMissingVal", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0},"pin_setctrl":{}}})",
     0, false, {"auto off"}, {"pwm_ctrl"}},
    {"DriveValNotNumber",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":"150"},"pin_setctrl":{}}})", 0,
     false, {"auto off"}},
    {"DriveBlocked", kDrive, 0, false, {"jwt", "auto off"}, {"验证不通过"}, 1, 1},
    {"DriveVerified", kDrive, 0, true, {"jwt", "walk 202 0 1 150", "auto off"}, {}, 1, 0},
    {"DriveOnUnknownType", kDrive, 0, true, {"walk 0 0 1 150", "auto off"}, {}, 0, 0, 0},

    // message 4
    {"PinPositiveBecomesOne",
     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":200}}})", 0, true,
     {"pin 202 5 1", "auto off"}},
    {"PinNegativeStays",
     R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":-1}}})", 0, true,
     {"pin 202 5 -1", "auto off"}},
    {"PinZero", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":7,"val":0}}})", 0, true,
     {"pin 202 7 0", "auto off"}},
    {"PinWithoutPwmCtrl", R"({"head":{"message_type":4},"body":{"pin_setctrl":{"pin":5,"val":1}}})", 0, false,
     {"auto off"}},
    {"PinMissingPin", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"val":1}}})", 0, false,
     {"auto off"}},
    {"PinBlocked", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})", 0,
     false, {"jwt", "auto off"}, {"验证不通过"}, 1, 1},

    // messages 2, 6, 7
    {"RefreshStream", R"({"head":{"message_type":2},"body":{}})", 0, false, {"refresh_cam"}, {"不使用验证"}},
    {"RefreshBlocked", R"({"head":{"message_type":2},"body":{}})", 0, false, {"jwt"}, {"验证不通过"}, 1, 1},
    {"Steering", R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":0,"mode":3,"val":120},"pin_setctrl":{}}})",
     0, true, {R"(steering {"pwm_ctrl":{"type":0,"mode":3,"val":120},"pin_setctrl":{}})"}},
    {"SteeringBlocked", R"({"head":{"message_type":6},"body":{}})", 0, false, {"jwt"}, {"验证不通过"}, 1, 1},
    {"Joystick", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":1,"y":2,"r":3}}})", 0, true,
     {R"(joystick {"x":1,"y":2,"r":3})"}},
    {"JoystickNotObject", R"({"head":{"message_type":7},"body":{"joystick_ctrl":5}})", 0, false, {},
     {"joystick_ctrl invalid"}},
    // verification on: a control message that is not acted on is no sign of life
    {"JoystickNotObjectVerifying", R"({"head":{"message_type":7},"body":{"joystick_ctrl":5}})", 0, false, {},
     {"joystick_ctrl invalid"}, 1, 0},
    {"DriveBodyNotObjectVerifying", R"({"head":{"message_type":3},"body":"x"})", 1, false, {}, {}, 1, 0},
    {"UngatedWhileBlocked", R"({"head":{"message_type":2017},"body":{}})", 0, false, {"2017"}, {}, 1, 1},
    {"JoystickBlocked", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{}}})", 0, false, {"jwt"},
     {"验证不通过"}, 1, 1},

    // the backend's sequence messages carry no token: no gate, even for a
    // device whose phone is blocked
    {"Auto2025", R"({"head":{"message_type":2025},"body":{}})", 0, false, {"2025"}},
    {"Auto2026", R"({"head":{"message_type":2026},"body":{}})", 0, false, {"2026"}},
    {"Auto2025Verifying", R"({"head":{"message_type":2025},"body":{}})", 0, false, {"2025"}, {}, 1, 1},
    {"Auto2026Verifying", R"({"head":{"message_type":2026},"body":{}})", 0, false, {"2026"}, {}, 1, 1},

    // the rest of the catalogue: not gated
    {"Audio5", R"({"head":{"message_type":5},"body":{}})", 0, false, {"register"}, {}, 1, 1},
    {"Audio2001", R"({"head":{"message_type":2001},"body":{}})", 0, false, {"2001"}, {}, 1, 1},
    {"Wifi2003", R"({"head":{"message_type":2003},"body":{}})", 0, false, {"2003"}},
    {"Verify2006", R"({"head":{"message_type":2006},"body":{}})", 0, false, {"2006"}},
    {"Wifi2007", R"({"head":{"message_type":2007},"body":{}})", 0, false, {"2007"}},
    {"Wifi2008", R"({"head":{"message_type":2008},"body":{}})", 0, false, {"2008"}},
    {"Wifi2009", R"({"head":{"message_type":2009},"body":{}})", 0, false, {"2009"}},
    {"Refresh2012", R"({"head":{"message_type":2012},"body":{}})", 0, false, {"refresh_cam"}, {}, 1, 1},
    {"Switch2013", R"({"head":{"message_type":2013},"body":"c2VjcmV0"})", 0, false, {"2013 c2VjcmV0"}},
    {"Switch2013PlainObject", R"({"head":{"message_type":2013},"body":{"verify_status":1}})", 1, false,
     {"2013 not a string"}},
    {"Clear2016", R"({"head":{"message_type":2016},"body":{}})", 0, false, {"2016"}},
    {"Clip2017", R"({"head":{"message_type":2017},"body":{}})", 0, false, {"2017"}},
    {"Tts2027", R"({"head":{"message_type":2027},"body":{}})", 0, false, {"2027"}},
    {"Vpn2028", R"({"head":{"message_type":2028},"body":{}})", 0, false, {"2028"}},
};

// Row names become test names, so they must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Catalogue, Dispatch, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The watchdog's sign of life: a command of the driver that the gate lets
// through and that device control says set something moving on the
// current type. The dispatcher judges no command by its shape: whatever
// reaches device control counts only as device control answers. Each
// message with verification off, on with the token allowed and on with it
// refused (never a sign of life), and with device control answering that
// it set something moving, that it carried it out moving nothing (a stop,
// a lamp: only the lamp's command time is kept), and that it did not.
struct LifeCase {
    const char* name;
    const char* message;
    // True when the message gets as far as a device control handler.
    bool reaches_control;  // handed to a command of device control
};

void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }

class SignOfLife : public ::testing::TestWithParam<LifeCase> {
protected:
    void SetUp() override { install_recorders(); }
    // The loop leaves verification on with the token refused and the effect at none, so both are
    // restored for other tests.
    void TearDown() override
    {
        mqtt_handlers() = mqtt_handlers_t{};
        VERIFIED_MODE.store(0);
        s_effect = command_effect_t::moving;
    }
    LogCapture log;
};

TEST_P(SignOfLife, OnlyWhatTheTypeSetMovingResetsTheWatchdog)
{
    const LifeCase& c = GetParam();
    g_device_type.store(202);
    struct mode_t {
        const char* name;
        int verified;
        int verdict;
    };
    // Nine runs per message: three device control answers, each with three gate settings.
    for (command_effect_t effect : {command_effect_t::moving, command_effect_t::still, command_effect_t::none}) {
        for (const mode_t& m : {mode_t{"verification off", 0, 0}, mode_t{"token allowed", 1, 0},
                                mode_t{"token refused", 1, 1}}) {
            VERIFIED_MODE.store(static_cast<uint8_t>(m.verified));
            s_verdict = m.verdict;
            s_effect = effect;
            {
                std::lock_guard<std::mutex> lock(g_exit_count_mutex);
                g_devcontrol_exit_count = 4;
                // Starting at -1 makes any stamp of the command time visible.
                g_devcontrol_command_ms = -1;
            }
            json_ptr doc(cJSON_Parse(c.message));
            ASSERT_NE(doc.get(), nullptr) << c.message;
            device_message_receive(doc.get());
            // carried requires reaching control, a gate that lets it through and an answer other
            // than none. For "still" with the token allowed, carried is true but resets is false,
            // so only the command time changes.
            const bool carried = c.reaches_control && effect != command_effect_t::none && m.verdict == 0;
            const bool resets = carried && effect == command_effect_t::moving;
            const char* answer = effect == command_effect_t::moving ? ", set moving"
                                 : effect == command_effect_t::still ? ", carried out moving nothing"
                                                                      : ", not carried out";
            std::lock_guard<std::mutex> lock(g_exit_count_mutex);
            EXPECT_EQ(g_devcontrol_exit_count, resets ? 0 : 4) << m.name << answer;
            EXPECT_EQ(g_devcontrol_command_ms != -1, carried) << m.name << answer << ": the lamp's command time";
        }
    }
}

// The driver's commands reach device control whenever their fields are present, even with values
// it may refuse, such as mode 9, pin 99 or x as "left". Malformed bodies, message 2 and the
// ungated or unlisted types never do.
const LifeCase kLifeCases[] = {
    // the driver's commands: device control decides (a mode no row takes,
    // a pin outside the table, a stick value the driver refuses are its
    // to refuse)
    {"Drive", kDrive, true},
    {"DriveMode9", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":9,"type":0,"val":150},"pin_setctrl":{}}})",
     true},
    {"Pin", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5,"val":1}}})", true},
    {"Pin99", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":99,"val":1}}})", true},
    {"Wheel", R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":140},"pin_setctrl":{}}})",
     true},
    // the wheel's body goes to device control whole, which reads it
    {"WheelIncomplete", R"({"head":{"message_type":6},"body":{"pwm_ctrl":{"mode":3}}})", true},
    {"Stick", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0.3,"y":0,"r":1}}})", true},
    {"StickAsText", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":"0.3","y":"0","r":"1"}}})", true},
    {"StickWithoutR", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":0.3,"y":0}}})", true},
    {"StickNotANumber", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":"left","y":0,"r":1}}})", true},
    {"StickBeyondAFloat", R"({"head":{"message_type":7},"body":{"joystick_ctrl":{"x":1e39,"y":0,"r":1}}})", true},
    // control types that carry no command for device control
    {"DriveBodyNotObject", R"({"head":{"message_type":3},"body":"x"})", false},
    {"DriveNoBody", R"({"head":{"message_type":3}})", false},
    {"DriveEmptyBody", R"({"head":{"message_type":3},"body":{}})", false},
    {"DriveWithoutPinSetctrl", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":150}}})",
     false},
    {"DriveValNotNumber",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":"150"},"pin_setctrl":{}}})", false},
    {"PinMissingVal", R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":5}}})", false},
    {"PinBodyNotObject", R"({"head":{"message_type":4},"body":[4]})", false},
    {"StickNotObject", R"({"head":{"message_type":7},"body":{"joystick_ctrl":5}})", false},
    // a gated message that moves nothing
    {"StreamRefresh", R"({"head":{"message_type":2},"body":{}})", false},
    // unknown and ungated messages, whoever sends them
    {"Unlisted9999", R"({"head":{"message_type":9999},"body":{}})", false},
    {"UnlistedNoBody", R"({"head":{"message_type":9999}})", false},
    {"Audio5", R"({"head":{"message_type":5},"body":{}})", false},
    {"Audio2001", R"({"head":{"message_type":2001},"body":{}})", false},
    {"Wifi2003", R"({"head":{"message_type":2003},"body":{}})", false},
    {"Verify2006", R"({"head":{"message_type":2006},"body":{"status":"1","only_id":"x"}})", false},
    {"Switch2013", R"({"head":{"message_type":2013},"body":"c2VjcmV0"})", false},
    {"Switch2013Object", R"({"head":{"message_type":2013},"body":{"verify_status":1}})", false},
    {"Auto2025", R"({"head":{"message_type":2025},"body":{}})", false},
    {"Tts2027", R"({"head":{"message_type":2027},"body":{}})", false},
};

INSTANTIATE_TEST_SUITE_P(Messages, SignOfLife, ::testing::ValuesIn(kLifeCases),
                         [](const auto& info) { return std::string(info.param.name); });

class DispatchFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_recorders();
        s_calls.clear();
        s_2013_result = 0;
        s_push_usable = false;
        VERIFIED_MODE.store(0);
    }
    void TearDown() override
    {
        // Dispatcher jobs still queued or running are stopped before the handler table is emptied.
        dispatcher_jobs_stop_for_test();
        mqtt_handlers() = mqtt_handlers_t{};
    }
    // Parses, dispatches and frees, returning the dispatch result.
    int send(const char* json)
    {
        cJSON* doc = cJSON_Parse(json);
        int rc = device_message_receive(doc);
        cJSON_Delete(doc);
        return rc;
    }
    LogCapture log;
};

TEST_F(DispatchFixture, FailedSwitchMessageIsResultOne)
{
    s_2013_result = -1;
    // A failed 2013 handler makes the message's result 1.
    EXPECT_EQ(send(R"({"head":{"message_type":2013},"body":"x"})"), 1);
}

TEST_F(DispatchFixture, RefreshSkippedWhileThePushRuns)
{
    s_push_usable = true;
    EXPECT_EQ(send(R"({"head":{"message_type":2},"body":{}})"), 0);
    EXPECT_TRUE(s_calls.empty());
    // The skip line names the gate's outcome: verify off here, and JWT verify ok once a token is
    // allowed.
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "refresh_cam skipped (webrtcpush): MQTT type2 verify off"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "不使用验证"));
    VERIFIED_MODE.store(1);
    s_verdict = 0;
    log.clear();
    EXPECT_EQ(send(R"({"head":{"message_type":2},"body":{}})"), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "refresh_cam skipped (webrtcpush): MQTT type2 JWT verify ok"));
    // 2012 refreshes whatever runs
    s_calls.clear();
    // 2012 calls refresh_cam even while the push is usable.
    EXPECT_EQ(send(R"({"head":{"message_type":2012},"body":{}})"), 0);
    EXPECT_EQ(s_calls, std::vector<std::string>{"refresh_cam"});
}

TEST_F(DispatchFixture, EmptySlotLogsAndDoesNothing)
{
    mqtt_handlers() = mqtt_handlers_t{};
    EXPECT_EQ(send(R"({"head":{"message_type":2028},"body":{}})"), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_NOTICE, "tailscale_control is not part of this build yet"));
    // With no 2013 handler the result is 1, as for a failed switch.
    EXPECT_EQ(send(R"({"head":{"message_type":2013},"body":"x"})"), 1);
    // verification on but no way to check a token: blocked
    VERIFIED_MODE.store(1);
    // With verification on and no gate handler the drive is blocked, yet the result is still 0.
    EXPECT_EQ(send(kDrive), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "验证不通过"));
}

TEST_F(DispatchFixture, RebootThroughSudo)
{
    testsupport::StubCommands stubs;
    stubs.add("sudo");
    EXPECT_EQ(send(R"({"head":{"message_type":2011},"body":{}})"), 0);
    // The reboot runs as a dispatcher job, so results are read only after the queue drains.
    dispatcher_jobs_drain_for_test();
    ASSERT_EQ(stubs.calls("sudo").size(), 1u);
    EXPECT_EQ(stubs.calls("sudo")[0], std::vector<std::string>{"reboot"});
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "重启成功"));

    // A sudo that exits with 1 gives the "reboot fail" error and no success line.
    stubs.add("sudo", 1);
    log.clear();
    EXPECT_EQ(send(R"({"head":{"message_type":2011},"body":{}})"), 0);
    dispatcher_jobs_drain_for_test();
    EXPECT_FALSE(log.has_text("重启成功"));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "reboot fail"));
}

TEST_F(DispatchFixture, RenameNeedsBothStrings)
{
    testsupport::StubCommands stubs;
    stubs.add("sudo");
    // An id without a date, and an id that is not a string, are both ignored: nothing is logged
    // and sudo is never called.
    EXPECT_EQ(send(R"({"head":{"message_type":2002},"body":{"id":"AB020200000009"}})"), 0);
    EXPECT_EQ(send(R"({"head":{"message_type":2002},"body":{"id":5,"date":"202405061230"}})"), 0);
    dispatcher_jobs_drain_for_test();
    EXPECT_FALSE(log.has_text("设备ID"));
    EXPECT_TRUE(stubs.calls("sudo").empty());
    // both there: logged after the rename (which finds no number file here)
    testsupport::TempDir root;
    fileroot_set(root.path());
    EXPECT_EQ(send(R"({"head":{"message_type":2002},"body":{"id":"AB020200000009","date":"202405061230"}})"), 0);
    dispatcher_jobs_drain_for_test();
    EXPECT_TRUE(log.has_text("设备文件不存在"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "设备ID: AB020200000009"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "日期: 202405061230"));
    fileroot_set("");
}

// A reboot whose sudo hangs: the routing thread is back at once, a drive
// command right behind it is carried out, and the reboots that come while
// one waits ride on it.
TEST_F(DispatchFixture, SlowWorkNeverHoldsTheRoutingThread)
{
    testsupport::TempDir dir;
    const std::string go = dir.path() + "/go";
    testsupport::StubCommands stubs;
    // The stub sudo loops until the file "go" exists, checking every 0.02 s.
    stubs.add_script("sudo", "while [ ! -e '" + go + "' ]; do sleep 0.02; done\n");
    g_device_type.store(202);
    EXPECT_EQ(send(R"({"head":{"message_type":2011},"body":{}})"), 0);
    // the first one runs (sudo called), the next ones wait behind it
    ASSERT_TRUE(testsupport::eventually([&] { return stubs.calls("sudo").size() == 1; }));
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(send(R"({"head":{"message_type":2011},"body":{}})"), 0);
    EXPECT_EQ(send(kDrive), 0);
    // The drive is recorded at once while sudo still waits, so it did not queue behind the reboot.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"walk 202 0 1 150", "auto off"}));
    testsupport::write_file(go, "");
    dispatcher_jobs_drain_for_test();
    // 51 reboot messages give two sudo calls: the one that hung and one more for all 50 that came
    // while it waited.
    EXPECT_EQ(stubs.calls("sudo").size(), 2u);
    EXPECT_EQ(log.count("重启成功"), 2);
}

TEST(DispatchPayload, AsItComesOffTheBroker)
{
    install_recorders();
    s_calls.clear();
    g_device_type.store(0);
    const char drive[] = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":2,"type":1,"val":90},"pin_setctrl":{}}})";
    // The length excludes the terminating NUL.
    EXPECT_EQ(mqtt_payload_dispatch(drive, sizeof drive - 1), 0);
    EXPECT_EQ(mqtt_payload_dispatch("not json", 8), -1);
    EXPECT_EQ(mqtt_payload_dispatch("", 0), -1);
    EXPECT_EQ(mqtt_payload_dispatch(nullptr, 4), -1);
    // not NUL-terminated: only the given bytes count
    std::string cut = std::string(drive) + "garbage";
    // The given length stops before "garbage", so the message parses as the plain drive.
    EXPECT_EQ(mqtt_payload_dispatch(cut.data(), sizeof drive - 1), 0);
    // Type 1, mode 2 and val 90 on device type 0 are recorded as "walk 0 1 2 90", once for each
    // accepted payload.
    EXPECT_EQ(s_calls, (std::vector<std::string>{"walk 0 1 2 90", "auto off", "walk 0 1 2 90", "auto off"}));

    // over 512 KB: dropped unparsed, with a log line; at the limit: parsed
    LogCapture log;
    s_calls.clear();
    std::string padded(drive);
    // Spaces go in before the closing brace, so the JSON stays valid at kMqttPayloadMax + 1 bytes,
    // 524289 in the log line.
    padded.insert(padded.size() - 1, std::string(kMqttPayloadMax + 1 - padded.size(), ' '));
    EXPECT_EQ(mqtt_payload_dispatch(padded.data(), padded.size()), -1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "MQTT payload of 524289 bytes dropped (limit 524288)"));
    // Removing one space brings the payload to exactly 524288 bytes, which is parsed and
    // dispatched.
    padded.erase(padded.size() - 2, 1);
    EXPECT_EQ(mqtt_payload_dispatch(padded.data(), padded.size()), 0);
    EXPECT_EQ(s_calls, (std::vector<std::string>{"walk 0 1 2 90", "auto off"}));
    // This test has no fixture, so it empties the handler table itself.
    mqtt_handlers() = mqtt_handlers_t{};
}

}  // namespace
