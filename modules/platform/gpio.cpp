#include "platform/gpio.h"

#include <atomic>

#include "platform/gpio_backend.h"

namespace {

std::atomic<gpio::Backend> s_backend{gpio::Backend::Sim};
std::atomic<const gpio_ops_t*> s_ops{&gpio_sim_ops};

const gpio_ops_t& ops() { return *s_ops.load(std::memory_order_acquire); }

}  // namespace

namespace gpio {

void select_backend(Backend backend)
{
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

}  // namespace gpio

int wiringPiSetup(void) { return ops().setup(); }
void pinMode(int pin, int mode) { ops().pin_mode(pin, mode); }
void pullUpDnControl(int pin, int pud) { ops().pull_up_dn(pin, pud); }
void digitalWrite(int pin, int value) { ops().digital_write(pin, value); }
int digitalRead(int pin) { return ops().digital_read(pin); }
void pwmWrite(int pin, int value) { ops().pwm_write(pin, value); }
void pwmSetClock(int pin, int divisor) { ops().pwm_set_clock(pin, divisor); }
void pwmSetRange(int pin, unsigned int range) { ops().pwm_set_range(pin, range); }
int softPwmCreate(int pin, int initial, int range) { return ops().soft_pwm_create(pin, initial, range); }
void softPwmWrite(int pin, int value) { ops().soft_pwm_write(pin, value); }
