// Pin commands through the per-type handler table.
#include <thread>

#include "control_fixture.h"
#include "logger/logger.h"
#include "mqtt/dispatcher.h"
#include "mqtt/handlers.h"

namespace {

// One row per case: the device type, the inputs held low before the command, the pin and value
// sent, and every write the command must make, in order.
struct pin_case_t {
    const char* name;
    int device;
    std::vector<int> closed_inputs;  // limit switches read 0
    int pin;
    int val;
    std::vector<pin_write_t> expected;
};

// GoogleTest prints a parameter with this overload, so a failing case shows its name rather than a
// dump of the struct's bytes.
void PrintTo(const pin_case_t& c, std::ostream* os) { *os << c.name; }

class PinCommand : public ControlDevice, public ::testing::WithParamInterface<pin_case_t> {};

// Each row starts from a fresh init of its type. The listed inputs are set low after init and
// before the command, so the handler sees them when it runs.
TEST_P(PinCommand, Writes)
{
    const pin_case_t& c = GetParam();
    init(c.device);
    for (int input : c.closed_inputs)
        gpio_sim::set_input(input, 0);
    device_gpio_control(c.device, c.pin, c.val);
    // The whole vector is compared, so both the count and the order of writes matter. For example,
    // ArmOn103 needs pin 27 written before pin 26.
    EXPECT_EQ(writes(), c.expected);
}

// Read across rows: 101 takes only the values 0 and 1 on listed pins, so -3, 2, pin 0 and pin 21
// write nothing. 102 follows each digital write with soft PWM at 50, or 0 when off. 104 swaps pins
// 24 and 26. On 103, a low input 11 forces 26 and 27 off whatever the value, while 253 and 254 set
// three outputs together. The boat and dog types drive soft PWM channels.
const pin_case_t kPinCases[] = {
    {"PlainOn101", 101, {}, 24, 1, {dw(24, 1)}},
    {"PlainOff101", 101, {}, 24, 0, {dw(24, 0)}},
    {"NegativeDoesNothing101", 101, {}, 24, -3, {}},
    {"SequenceSpeed2DoesNothing101", 101, {}, 24, 2, {}},
    {"PinZeroDoesNothing101", 101, {}, 0, 1, {}},
    {"PinNotInListDoesNothing101", 101, {}, 21, 1, {}},
    {"OutputAndSoftPwm102", 102, {}, 5, 1, {dw(5, 1), soft(5, 50)}},
    {"SoftPwmOff102", 102, {}, 7, 0, {dw(7, 0), soft(7, 0)}},
    // pin 27 belongs to the 0102 sequence, which takes it whatever the value
    {"Pin27GoesToTheSequence102", 102, {}, 27, 1, {}},
    {"Remap24To26_104", 104, {}, 24, 1, {dw(26, 1)}},
    {"Remap26To24_104", 104, {}, 26, 1, {dw(24, 1)}},
    {"Pin27Sets23_401", 401, {}, 27, 1, {dw(23, 1)}},
    {"Pin27Sets23_404", 404, {}, 27, 0, {dw(23, 0)}},
    {"Pin27Itself405", 405, {}, 27, 1, {dw(27, 1)}},
    {"ArmOn103", 103, {}, 26, 1, {dw(27, 1), dw(26, 1)}},
    {"ArmOff103", 103, {}, 26, 0, {dw(27, 0), dw(26, 0)}},
    {"SwitchOnInput11Guards26_103", 103, {11}, 26, 1, {dw(26, 0), dw(27, 0)}},
    {"GuardActsWhateverTheValue103", 103, {11}, 26, 5, {dw(26, 0), dw(27, 0)}},
    {"SwitchOnInput20Guards24_103", 103, {20}, 24, 1, {dw(24, 0)}},
    {"SwitchGuardsOnlyItsOwnPin103", 103, {20}, 26, 1, {dw(27, 1), dw(26, 1)}},
    {"SwitchOnInput18Guards7_103", 103, {18}, 7, 1, {dw(7, 0)}},
    {"Virtual253_103", 103, {}, 253, 1, {dw(27, 0), dw(26, 1), dw(24, 1)}},
    {"Virtual254_103", 103, {}, 254, 1, {dw(27, 1), dw(26, 0), dw(24, 0)}},
    {"VirtualOff_103", 103, {}, 253, 0, {dw(27, 0), dw(26, 0), dw(24, 0)}},
    {"VirtualValue2DoesNothing103", 103, {}, 254, 2, {}},
    {"OtherPinPlain103", 103, {}, 10, 1, {dw(10, 1)}},
    {"BoatPin27DrivesChannel26_301", 301, {}, 27, 1, {soft(26, 35)}},
    {"BoatPin27Off_302", 302, {}, 27, 0, {soft(26, 0), soft(27, 0)}},
    {"BoatOtherChannel301", 301, {}, 5, 1, {soft(5, 35)}},
    {"BoatPlainOutput301", 301, {}, 6, 1, {dw(6, 1)}},
    {"DogPin27_501", 501, {}, 27, 1, {soft(27, 40), soft(7, 100)}},
    {"DogPin27Off_501", 501, {}, 27, 0, {soft(27, 0), soft(7, 0)}},
    {"DogOtherChannel501", 501, {}, 24, 1, {soft(24, 35)}},
    {"TankPlainOutput202", 202, {}, 6, 1, {dw(6, 1)}},
    {"TankPlainOutput0204", 204, {}, 22, 1, {dw(22, 1)}},
    {"PanTiltPwm401HasNoChannels", 401, {}, 5, 1, {dw(5, 1)}},
};

// The generator names each instance after its row. Names must be unique and contain only letters,
// digits and underscores, or GoogleTest rejects them.
INSTANTIATE_TEST_SUITE_P(Cases, PinCommand, ::testing::ValuesIn(kPinCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Type 403 and type 0 have no row in the table. The command writes nothing and logs an error
// naming the type. The log is not cleared between the two loops, so each check looks for its own
// type's line.
TEST_F(ControlDevice, TypesWithoutARowAreRefused)
{
    for (int type : {403, 0}) {
        init(type);
        device_gpio_control(type, 24, 1);
        EXPECT_TRUE(writes().empty());
        EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "Error: Device gpio control ID " + std::to_string(type) + " not found!"));
    }
}

// The same first command through several brokers at once: one lookup,
// one start of the turret task.
TEST_F(ControlDevice, FirstLookupRunsOnceAcrossThreads)
{
    init(202);
    // All eight threads spin until this flag is set, so their first commands start as close
    // together as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            device_gpio_control(202, 6, 1);
        });
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    // Eight overlapping first commands give exactly one lookup line and one task start in the log.
    // Each command still makes its own write, so there are eight writes.
    EXPECT_EQ(log.count("线程函数:202"), 1);
    EXPECT_EQ(log.count("device_gpio_control_threadpoll_init start"), 1);
    EXPECT_EQ(writes().size(), 8u);
}

// 0106's bridges: the motor's inputs 5 and 7, the steering's 24 and 26.
// While it drives one way, a pin command that switches the other input on
// switches the driven one off first; the next drive command switches back
// the same way.
const std::vector<std::pair<int, int>> k0106Bridges = {{5, 7}, {24, 26}};

// One drive mode, paired with the bridge input it switches on and the opposite input a pin command
// then switches on.
struct bridge_case_t {
    const char* name;
    pwm_ctrl_t drive;
    int pin;      // switched on by the pin command
    int partner;  // the input the drive had on
};

void PrintTo(const bridge_case_t& c, std::ostream* os) { *os << c.name; }

class Bridge0106 : public ControlDevice, public ::testing::WithParamInterface<bridge_case_t> {};

// For ForwardThenPin5, drive mode 1 at 100 turns on input 7. Pin 5 on then sets pin 5's soft PWM
// to 50, and input 7 must be off in both its soft value and its level. Sending the same drive
// again clears pin 5 and turns 7 back on. An empty string from both_inputs_on means no pair has
// both inputs on.
TEST_P(Bridge0106, PinCommandKeepsTheInterlock)
{
    const bridge_case_t& c = GetParam();
    init(106);
    // The parameter is const and the command is sent twice, so a local copy is what gets passed by
    // pointer.
    pwm_ctrl_t drive = c.drive;
    device_walk_control(106, &drive);
    ASSERT_GT(gpio_sim::pin(c.partner).soft_value, 0);
    device_gpio_control(106, c.pin, 1);
    EXPECT_EQ(gpio_sim::pin(c.pin).soft_value, 50);
    EXPECT_EQ(gpio_sim::pin(c.partner).soft_value, 0);
    EXPECT_EQ(gpio_sim::pin(c.partner).level, 0);
    device_walk_control(106, &drive);
    EXPECT_EQ(gpio_sim::pin(c.pin).soft_value, 0);
    EXPECT_GT(gpio_sim::pin(c.partner).soft_value, 0);
    EXPECT_EQ(both_inputs_on(k0106Bridges), "");
}

const bridge_case_t kBridgeCases[] = {
    {"ForwardThenPin5", {0, 1, 100}, 5, 7},
    {"BackThenPin7", {0, 2, 100}, 7, 5},
    {"LeftThenPin26", {0, 3, 50}, 26, 24},
    {"RightThenPin24", {0, 4, 50}, 24, 26},
};

INSTANTIATE_TEST_SUITE_P(Cases, Bridge0106, ::testing::ValuesIn(kBridgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The phone's drive and a sequence's pin command on two threads: neither
// switches an input on between the other's off and on.
TEST_F(ControlDevice, Bridge0106HoldsAgainstADriveOnAnotherThread)
{
    // 2000 drives against 2000 pin commands on another thread. Only the final state is checked,
    // after both threads have finished.
    init(106);
    std::thread driver([] {
        for (int i = 0; i < 2000; i++) {
            pwm_ctrl_t forward{0, 1, 100};
            device_walk_control(106, &forward);
        }
    });
    for (int i = 0; i < 2000; i++)
        device_gpio_control(106, 5, 1);
    driver.join();
    EXPECT_EQ(both_inputs_on(k0106Bridges), "");
}

// Message 4 from the dispatcher: any positive value is on.
TEST_F(ControlDevice, Message4TurnsPositiveValuesIntoOn)
{
    init(101);
    // The pin handler is installed only for this test. It is cleared before the write check so
    // that later tests start with empty handlers.
    mqtt_handlers().device_pin_message = device_pin_message;
    auto send = [](int val) {
        std::string text = R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":24,"val":)" +
                           std::to_string(val) + "}}}";
        return mqtt_payload_dispatch(text.data(), text.size());
    };
    // Dispatch returns 0 for all three values, but only 200 and 0 write anything. 200 counts as
    // on, giving dw(24, 1), 0 gives dw(24, 0), and -3 gives nothing.
    EXPECT_EQ(send(200), 0);
    EXPECT_EQ(send(0), 0);
    EXPECT_EQ(send(-3), 0);
    mqtt_handlers() = mqtt_handlers_t{};
    EXPECT_EQ(writes(), (std::vector<pin_write_t>{dw(24, 1), dw(24, 0)}));
}

}  // namespace
