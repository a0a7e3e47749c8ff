/*
 * Forwards each wiringPi-style call to the backend table chosen by select_backend, with the table
 * pointer held in an atomic so that a switch reaches calls on any thread. Sim is the backend until
 * select_backend is first called. pinMode and softPwmCreate also record, as two bitmasks, which
 * pins are outputs and which have soft-PWM channels, so all_outputs_off can drive each of them to
 * zero without knowing which code set it up.
 */
#include "platform/gpio.h"

#include <atomic>
#include <cstdint>

#include "platform/gpio_backend.h"

namespace {

std::atomic<gpio::Backend> s_backend{gpio::Backend::Sim};
// Stored with release in select_backend and loaded with acquire in ops, so a thread that sees the
// new table also sees its contents.
std::atomic<const gpio_ops_t*> s_ops{&gpio_sim_ops};

const gpio_ops_t& ops() { return *s_ops.load(std::memory_order_acquire); }

// The pins now in output mode and the software-PWM channels created, as
// one bit per wiringPi pin (0..63), whichever code set them up.
std::atomic<uint64_t> s_outputs{0};
std::atomic<uint64_t> s_soft_channels{0};

// Pins outside 0..63 map to no bit: they are still driven, but all_outputs_off never touches them.
uint64_t bit(int pin) { return pin >= 0 && pin < 64 ? uint64_t{1} << pin : 0; }

}  // namespace

namespace gpio {

void select_backend(Backend backend)
{
    // A Board request whose library did not load falls back to the none table, while s_backend
    // still reports Board.
    const gpio_ops_t* table = &gpio_none_ops;
    if (backend == Backend::Sim)
        table = &gpio_sim_ops;
    else if (backend == Backend::Board && gpio_board_ops())
        table = gpio_board_ops();
    s_backend.store(backend);
    s_ops.store(table, std::memory_order_release);
}

Backend backend() { return s_backend.load(); }
bool board_backend_built() { return gpio_board_built(); }
void set_trace_file(const std::string& path) { gpio_sim_set_trace_file(path); }

void all_outputs_off(void)
{
    const uint64_t outputs = s_outputs.load();
    const uint64_t channels = s_soft_channels.load();
    for (int pin = 0; pin < 64; pin++) {
        if (outputs & bit(pin))
            digitalWrite(pin, LOW);
        if (channels & bit(pin))
            softPwmWrite(pin, 0);
    }
}

}  // namespace gpio

int wiringPiSetup(void) { return ops().setup(); }
void pinMode(int pin, int mode)
{
    // Setting any other mode clears the pin's bit, so all_outputs_off stops writing to it.
    if (mode == OUTPUT)
        s_outputs.fetch_or(bit(pin));
    else
        s_outputs.fetch_and(~bit(pin));
    ops().pin_mode(pin, mode);
}
void pullUpDnControl(int pin, int pud) { ops().pull_up_dn(pin, pud); }
void digitalWrite(int pin, int value) { ops().digital_write(pin, value); }
int digitalRead(int pin) { return ops().digital_read(pin); }
void pwmWrite(int pin, int value) { ops().pwm_write(pin, value); }
void pwmSetClock(int pin, int divisor) { ops().pwm_set_clock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { ops().pwm_set_range(pin, range); }
int softPwmCreate(int pin, int initial, int range)
{
    s_soft_channels.fetch_or(bit(pin));
    return ops().soft_pwm_create(pin, initial, range);
}
void softPwmWrite(int pin, int value) { ops().soft_pwm_write(pin, value); }
