// Device tables: pin set-up, stop and reset, dispatch, servo counts.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/device.h"
#include "control_fixture.h"
#include "logger/logger.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "support/support.h"

namespace {

class Device : public ControlDevice {
protected:
    static std::vector<int> pins_with(const std::string& op, int value)
    {
        std::vector<int> out;
        for (const gpio_sim::Call& c : gpio_sim::history())
            if (c.op == op && c.value == value && std::find(out.begin(), out.end(), c.pin) == out.end())
                out.push_back(c.pin);
        return out;
    }
};

struct SetupCase {
    const char* name;
    int id;
    std::vector<int> outputs;
    std::vector<int> soft_pwm;
    std::vector<int> inputs;
    bool hardware_pwm;  // pins 21 and 2 set up at clock 480, range 1000
};

void PrintTo(const SetupCase& c, std::ostream* os) { *os << c.name; }

class DeviceSetup : public Device, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(DeviceSetup, PinsOfTheRow)
{
    const SetupCase& c = GetParam();
    device_init(c.id);
    EXPECT_EQ(g_device_type.load(), c.id);
    EXPECT_EQ(pins_with("pinMode", OUTPUT), c.outputs);
    // every output starts low (a stop may write levels of its own as well)
    std::vector<int> low = pins_with("digitalWrite", LOW);
    for (int p : c.outputs)
        EXPECT_NE(std::find(low.begin(), low.end(), p), low.end()) << p;
    EXPECT_EQ(pins_with("softPwmCreate", 0), c.soft_pwm);
    for (int p : c.soft_pwm)
        EXPECT_EQ(gpio_sim::pin(p).soft_range, 100) << p;
    EXPECT_EQ(pins_with("pinMode", INPUT), c.inputs);
    EXPECT_EQ(pins_with("pullUpDnControl", PUD_UP), c.inputs);
    if (c.hardware_pwm) {
        for (int p : {21, 2}) {
            gpio_sim::PinState s = gpio_sim::pin(p);
            EXPECT_EQ(s.mode, PWM_OUTPUT) << p;
            EXPECT_EQ(s.pwm_clock, 480) << p;
            EXPECT_EQ(s.pwm_range, 1000u) << p;
        }
    } else {
        EXPECT_TRUE(gpio_sim::history("pwmSetClock", 21).empty());
    }
    EXPECT_EQ(g_gpiocount, static_cast<int>(c.outputs.size()));
    EXPECT_EQ(g_gpio_softpwmcount, static_cast<int>(c.soft_pwm.size()));
    EXPECT_EQ(g_gpio_inputcount, static_cast<int>(c.inputs.size()));
}

const SetupCase kSetupCases[] = {
    {"Car0103WithInputs", 103, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {11, 12, 14, 17, 18, 20}, true},
    {"Tank0202", 202, {6, 16, 20, 22}, {5, 7, 24, 26, 27}, {12}, true},
    {"Car0105SerialRelay", 105, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}, true},
    // no plain outputs at all; its own PWM set-up is the model's
    {"Car0106SoftPwmOnly", 106, {}, {5, 7, 24, 26}, {}, false},
    {"Dog0501", 501, {6, 10, 16, 20, 22, 23, 25}, {5, 7, 24, 26, 27}, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, DeviceSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The three pin lists of every row of the set-up table, as kept after the
// set-up, and each pin set up as its list says (a model's own set-up or stop
// may touch further pins).
struct pin_lists_t {
    int id;
    std::vector<int> outputs, soft_pwm, inputs;
};

void PrintTo(const pin_lists_t& c, std::ostream* os) { *os << c.id; }

class DevicePinLists : public Device, public ::testing::WithParamInterface<pin_lists_t> {};

TEST_P(DevicePinLists, KeptAndSetUp)
{
    const pin_lists_t& c = GetParam();
    device_init(c.id);
    EXPECT_EQ(std::vector<int>(g_gpiowpi, g_gpiowpi + g_gpiocount), c.outputs);
    EXPECT_EQ(std::vector<int>(g_gpioPwm, g_gpioPwm + g_gpio_softpwmcount), c.soft_pwm);
    EXPECT_EQ(std::vector<int>(g_gpio_input, g_gpio_input + g_gpio_inputcount), c.inputs);
    const std::vector<int> out = pins_with("pinMode", OUTPUT), low = pins_with("digitalWrite", LOW),
                           soft = pins_with("softPwmCreate", 0), in = pins_with("pinMode", INPUT),
                           pull = pins_with("pullUpDnControl", PUD_UP);
    auto has = [](const std::vector<int>& v, int p) { return std::find(v.begin(), v.end(), p) != v.end(); };
    for (int p : c.outputs)
        EXPECT_TRUE(has(out, p) && has(low, p)) << "output " << p;
    for (int p : c.soft_pwm)
        EXPECT_TRUE(has(soft, p) && gpio_sim::pin(p).soft_range == 100) << "soft PWM " << p;
    for (int p : c.inputs)
        EXPECT_TRUE(has(in, p) && has(pull, p)) << "input " << p;
    EXPECT_EQ(in, c.inputs);  // nothing else is made an input
}

const pin_lists_t kPinLists[] = {
    {101, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {102, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {5, 7}, {}},
    {103, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {11, 12, 14, 17, 18, 20}},
    {104, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {11, 12, 14, 20}},
    {105, {5, 6, 7, 9, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
    {106, {}, {5, 7, 24, 26}, {}},
    {107, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {202, {6, 16, 20, 22}, {5, 7, 24, 26, 27}, {12}},
    {203, {6, 16, 20, 22}, {5, 7, 24, 26, 27}, {12}},
    {204, {6, 16, 20, 22}, {5, 7, 24, 26, 27}, {12}},
    {206, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, {}},
    {207, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, {}},
    {301, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, {}},
    {302, {6, 16, 20, 22, 23}, {5, 7, 24, 26, 27}, {}},
    {401, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {404, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {405, {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {406, {5, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27}, {}, {}},
    {403, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
    {501, {6, 10, 16, 20, 22, 23, 25}, {5, 7, 24, 26, 27}, {}},
    {502, {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26}, {27}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, DevicePinLists, ::testing::ValuesIn(kPinLists),
                         [](const auto& info) { return std::to_string(info.param.id); });

TEST_F(Device, EveryTypeCodeHasARowInTheSetUpTable)
{
    for (int id : {101, 102, 103, 104, 105, 106, 107, 202, 203, 204, 206, 207, 301, 302, 401, 403, 404, 405, 406,
                   501, 502}) {
        g_device_type.store(0);
        device_init(id);
        EXPECT_EQ(g_device_type.load(), id);
    }
    EXPECT_FALSE(log.has_text("not found"));
}

TEST_F(Device, UnknownTypeTouchesNothing)
{
    device_init(201);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device ID 201 not found!"));
    EXPECT_EQ(g_device_type.load(), 0);
    EXPECT_TRUE(gpio_sim::history().empty());

    pwm_ctrl_t cmd{0, 1, 150};
    device_walk_control(0, &cmd);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device walk control ID 0 not found!"));
    device_stop(0);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device gpio stop is low ID 0 not found!"));
}

TEST_F(Device, TablesWithoutRows)
{
    pwm_ctrl_t cmd{0, 1, 150};
    device_walk_control(501, &cmd);  // the robot dog has no drive row
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device walk control ID 501 not found!"));
    device_stop(403);  // the positioning device has no stop row
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device gpio stop is low ID 403 not found!"));
    device_end_close(999);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device pthread close  ID 999 not found!"));
}

struct StopCase {
    const char* name;
    int id;
    std::vector<int> outputs_low;   // written low by the stop
    std::vector<int> soft_zero;     // soft PWM written 0 by the stop
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DeviceStop : public Device, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DeviceStop, ResetsOnlyItsPins)
{
    const StopCase& c = GetParam();
    device_init(c.id);
    // raise everything so that the writes of the stop show
    for (int i = 0; i < g_gpiocount; i++)
        digitalWrite(g_gpiowpi[i], HIGH);
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmWrite(g_gpioPwm[i], 50);
    gpio_sim::reset();
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmCreate(g_gpioPwm[i], 50, 100);  // the sim forgot the channels
    size_t before = gpio_sim::history().size();

    device_stop(c.id);
    std::vector<int> low, zero;
    auto h = gpio_sim::history();
    for (size_t i = before; i < h.size(); i++) {
        if (h[i].op == "digitalWrite" && h[i].value == LOW)
            low.push_back(h[i].pin);
        if (h[i].op == "softPwmWrite" && h[i].value == 0)
            zero.push_back(h[i].pin);
    }
    EXPECT_EQ(low, c.outputs_low);
    EXPECT_EQ(zero, c.soft_zero);
}

const StopCase kStopCases[] = {
    // 6 and 16 stay, 20 and 22 go low; the firing motor on 27 goes off
    // after the row's defaults
    {"Tank0204", 204, {20, 22}, {5, 7, 24, 26, 27}},
    // 16, 20 and 22 stay for every other type
    {"Tank0202", 202, {6}, {5, 7, 24, 26, 27}},
    {"Car0101", 101, {5, 6, 7, 10, 23, 24, 25, 26, 27}, {}},
    // 5 and 7 stay as outputs and as soft PWM
    {"Car0102", 102, {6, 10, 23, 24, 25, 26, 27}, {}},
};

INSTANTIATE_TEST_SUITE_P(Rows, DeviceStop, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The stop of a process that ends leaves nothing on, whatever the stop
// lists keep (16, 20 and 22; 0102's 5 and 7; 0204's 6, 16 and 27) and
// on types whose stop lists are not reached (0403 has no stop row).
class DeviceShutdown : public Device, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceShutdown, LeavesEveryOutputAtItsDefault)
{
    const int id = GetParam();
    device_init(id);
    // every output the set-up made, the row's lists and the model's own
    // (0302's bridge enable on 18 and channels 11 to 20, the pan-tilt power on 6)
    std::vector<int> outputs, channels;
    for (int pin = 0; pin < 64; pin++) {
        if (gpio_sim::pin(pin).mode == OUTPUT)
            outputs.push_back(pin);
        if (gpio_sim::pin(pin).soft_pwm)
            channels.push_back(pin);
    }
    ASSERT_FALSE(outputs.empty() && channels.empty());
    for (int pin : outputs)
        digitalWrite(pin, HIGH);
    for (int pin : channels)
        softPwmWrite(pin, 50);
    device_shutdown_stop();
    for (int pin : outputs)
        EXPECT_EQ(gpio_sim::pin(pin).level, LOW) << "output " << pin;
    for (int pin : channels)
        EXPECT_EQ(gpio_sim::pin(pin).soft_value, 0) << "channel " << pin;
}

INSTANTIATE_TEST_SUITE_P(Types, DeviceShutdown,
                         ::testing::Values(101, 102, 103, 104, 105, 106, 107, 202, 203, 204, 206, 207, 301, 302,
                                           401, 403, 404, 405, 406, 501, 502));

// The pin-27 sequence of 0102 runs on its own clock: once the process
// stops, its next phase writes nothing.
TEST_F(Device, ShutdownEndsThePin27Sequence)
{
    device_init(102);
    ASSERT_TRUE(car0102_pin27_pass(1000));  // the start-up pulse: 5 at 80
    ASSERT_EQ(gpio_sim::pin(5).soft_value, 80);
    device_shutdown_stop();
    EXPECT_EQ(gpio_sim::pin(5).soft_value, 0);
    EXPECT_EQ(gpio_sim::pin(7).soft_value, 0);
    const size_t before = gpio_sim::history().size();
    EXPECT_FALSE(car0102_pin27_pass(2500));
    EXPECT_EQ(gpio_sim::history().size(), before);
}

std::vector<pwm_ctrl_t> s_wheel;
command_effect_t record_wheel(pwm_ctrl_t* cmd)
{
    s_wheel.push_back(*cmd);
    return cmd->mode != 9 ? command_effect_t::moving : command_effect_t::none;  // 9: a mode the wheel has no use for
}

TEST_F(Device, SteeringWheelCommand)
{
    s_wheel.clear();
    steering_device_t saved = s_steering_devices[0];
    s_steering_devices[0].wheel_input = record_wheel;  // the 0102 row
    g_device_type.store(102);

    // the answer is the wheel function's: whether it carried the command out
    auto send = [](const char* json) {
        cJSON* body = cJSON_Parse(json);
        const bool acted = steering_mqtt_recv(body) != command_effect_t::none;
        cJSON_Delete(body);
        return acted;
    };
    EXPECT_TRUE(send(R"({"pwm_ctrl":{"type":2,"mode":3,"val":120},"pin_setctrl":{}})"));
    EXPECT_FALSE(send(R"({"pwm_ctrl":{"type":2,"mode":3,"val":120}})"));          // no pin_setctrl
    EXPECT_FALSE(send(R"({"pwm_ctrl":{"type":2,"mode":3},"pin_setctrl":{}})"));   // no val
    EXPECT_TRUE(send(R"({"PWM_CTRL":{"Type":1,"Mode":4,"VAL":60},"pin_setctrl":5})"));
    EXPECT_FALSE(send(R"({"pwm_ctrl":{"type":0,"mode":9,"val":60},"pin_setctrl":{}})"));
    ASSERT_EQ(s_wheel.size(), 3u);
    EXPECT_EQ(s_wheel[0].type, 2);
    EXPECT_EQ(s_wheel[0].mode, 3);
    EXPECT_EQ(s_wheel[0].val, 120);
    EXPECT_EQ(s_wheel[1].mode, 4);
    EXPECT_EQ(s_wheel[1].val, 60);
    s_steering_devices[0] = saved;
}

TEST_F(Device, SteeringWheelOnATypeWithoutWheelDoesNothing)
{
    g_device_type.store(202);
    cJSON* body = cJSON_Parse(R"({"pwm_ctrl":{"type":0,"mode":3,"val":120},"pin_setctrl":{}})");
    EXPECT_EQ(steering_mqtt_recv(body), command_effect_t::none);
    cJSON_Delete(body);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(gpio_sim::history().empty());
    EXPECT_EQ(get_steering_control(), nullptr);
}

TEST(ServoCount, Angles)
{
    const std::pair<double, int> cases[] = {{0, 25},  {90, 75},  {135, 100}, {180, 125},
                                            {36, 44}, {117, 89}, {162, 114}};
    for (auto [angle, count] : cases)
        EXPECT_EQ(servo_angle_count(angle), count) << angle;
}

}  // namespace
