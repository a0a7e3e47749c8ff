/*
 * Holds the current type's pin lists and sets up their pins. It resets outputs while sparing each
 * model's keep list, and turns servo angles into hardware PWM counts. It gates output commands
 * against shutdown with a flag and an in-flight counter, and forwards a model's own pin and drive
 * commands through two atomic function slots. The init functions fill the lists that the reset
 * functions and the pin handlers read later. device_command_scope and device_commands_halt work as
 * a pair, so a halt waits for the commands already counted.
 */
#include "control/outputs.h"

#include <atomic>
#include <initializer_list>

#include "core/timeutil.h"
#include "platform/gpio.h"

int g_gpiowpi[30];
int g_gpiocount = 0;
int g_gpioPwm[20];
int g_gpio_softpwmcount = 0;
int g_gpio_input[20];
int g_gpio_inputcount = 0;

thread_pool_t* g_pool_device_gpio_control_t = nullptr;

namespace {

// The shutdown gate. Sequentially consistent on both sides: a command
// either sees the flag or is counted before the stop looks.
std::atomic<bool> s_halted{false};
std::atomic<int> s_in_flight{0};

std::atomic<device_pin_command_fn> s_pin_command{nullptr};
std::atomic<device_drive_command_fn> s_drive_command{nullptr};

// Copies until the -1 terminator or until capacity is reached, whichever comes first, and returns
// how many were copied.
int copy_pins(const int* pins, int* out, int capacity)
{
    int n = 0;
    while (n < capacity && pins[n] != -1) {
        out[n] = pins[n];
        n++;
    }
    return n;
}

bool in_list(int pin, std::initializer_list<int> list)
{
    for (int p : list)
        if (p == pin)
            return true;
    return false;
}

}  // namespace

void init_gpiowpi(const int* pins)
{
    g_gpiocount = copy_pins(pins, g_gpiowpi, 30);
    for (int i = 0; i < g_gpiocount; i++) {
        pinMode(g_gpiowpi[i], OUTPUT);
        digitalWrite(g_gpiowpi[i], LOW);
    }
}

void init_gpiopwm(const int* pins)
{
    g_gpio_softpwmcount = copy_pins(pins, g_gpioPwm, 20);
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmCreate(g_gpioPwm[i], 0, 100);
}

void init_gpio_input(const int* pins)
{
    g_gpio_inputcount = copy_pins(pins, g_gpio_input, 20);
    for (int i = 0; i < g_gpio_inputcount; i++) {
        pinMode(g_gpio_input[i], INPUT);
        pullUpDnControl(g_gpio_input[i], PUD_UP);
    }
}

void physics_pwm_init(void)
{
    pinMode(21, PWM_OUTPUT);
    pinMode(2, PWM_OUTPUT);
    pwmSetClock(21, 480);
    // Range 1000 is the frame of 1000 counts that servo_angle_count assumes.
    pwmSetRange(21, 1000);
    pwmSetClock(2, 480);
    pwmSetRange(2, 1000);
}

void pin_all_default(void)
{
    // Pins 16, 20 and 22 keep their level; every other listed output goes LOW.
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {16, 20, 22}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void car0102_pin_all_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {5, 7, 16, 20, 22}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void tank0204_pin_all_default(void)
{
    for (int i = 0; i < g_gpiocount; i++)
        if (!in_list(g_gpiowpi[i], {6, 16}))
            digitalWrite(g_gpiowpi[i], LOW);
}

void pwm_all_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        softPwmWrite(g_gpioPwm[i], 0);
}

void car0102_pwm_all_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (!in_list(g_gpioPwm[i], {5, 7}))
            softPwmWrite(g_gpioPwm[i], 0);
}

void tankpwm_default(void)
{
    for (int i = 0; i < g_gpio_softpwmcount; i++)
        if (g_gpioPwm[i] != 27)
            softPwmWrite(g_gpioPwm[i], 0);
}

int servo_angle_count(double angle)
{
    // For 90 degrees: 1.5 ms, then /20 gives 0.075, then *1000 gives 75. The final cast truncates,
    // so 117 degrees lands on 89 and not 90.
    double pulse_ms = 0.5 + angle * 2.0 / 180.0;
    float f = static_cast<float>(pulse_ms);
    f = f / 20.0f;
    f = f * 1000.0f;
    return static_cast<int>(f);
}

// Despite its name, this returns a bool: false for a null list or one that starts with -1.
bool get_array_length(const int* list) { return list && list[0] != -1; }

device_command_scope::device_command_scope() : allowed_(false)
{
    // Refused commands never touch the count, so it drains once the flag
    // is up even while commands keep arriving.
    if (s_halted.load())
        return;
    // Increment first and then check the flag again. A halt that raced past the first check is
    // seen here and the count is undone. Otherwise the halt's wait loop sees this command.
    s_in_flight.fetch_add(1);
    if (s_halted.load()) {
        s_in_flight.fetch_sub(1);
        return;
    }
    allowed_ = true;
}

device_command_scope::~device_command_scope()
{
    if (allowed_)
        s_in_flight.fetch_sub(1);
}

void device_commands_halt(int timeout_ms)
{
    s_halted.store(true);
    // The flag is raised before the wait. The halt returns at the deadline even if commands are
    // still counted.
    const int64_t deadline = get_monotonic_millis() + timeout_ms;
    while (s_in_flight.load() > 0 && get_monotonic_millis() < deadline)
        delay_ms(1);
}

void device_commands_reset_for_test(void) { s_halted.store(false); }

void device_command_slots_set(device_pin_command_fn pin, device_drive_command_fn drive)
{
    s_pin_command.store(pin);
    s_drive_command.store(drive);
}

void device_pin_command(int id, int pin, int val)
{
    // The slot is loaded once, so a concurrent set cannot empty it between the test and the call.
    // The pin function's result is dropped.
    if (auto fn = s_pin_command.load())
        fn(id, pin, val);
}

void device_drive_command(int id, pwm_ctrl_t* cmd)
{
    if (auto fn = s_drive_command.load())
        fn(id, cmd);
}
