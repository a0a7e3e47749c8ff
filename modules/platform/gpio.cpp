#include "platform/gpio.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

namespace {

int64_t mono_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::atomic<gpio::Backend> s_backend{gpio::Backend::Sim};

// --- sim backend -------------------------------------------------------------

struct SimState {
    std::mutex mu;
    std::condition_variable grew;
    std::map<int, gpio_sim::PinState> pins;
    std::vector<gpio_sim::Call> calls;
    FILE* trace = nullptr;
};

SimState& sim()
{
    static SimState* s = new SimState;  // outlives every worker thread
    return *s;
}

void record(const char* op, int pin, int value, int extra = 0)
{
    SimState& s = sim();
    gpio_sim::Call c{mono_ms(), op, pin, value, extra};
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.trace) {
            std::fprintf(s.trace, "{\"t_ms\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%d}\n",
                         static_cast<long long>(c.t_ms), op, pin, value);
            std::fflush(s.trace);
        }
        s.calls.push_back(std::move(c));
    }
    s.grew.notify_all();
}

template <typename F>
void with_pin(int pin, F f)
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    f(s.pins[pin]);
}

// --- board backend -----------------------------------------------------------
// The board library is loaded at run time so that its C symbols never meet
// ours at link time.

struct BoardLib {
    int (*setup)(void) = nullptr;
    void (*pin_mode)(int, int) = nullptr;
    void (*pull)(int, int) = nullptr;
    void (*dwrite)(int, int) = nullptr;
    int (*dread)(int) = nullptr;
    void (*pwm_write)(int, int) = nullptr;
    void (*pwm_clock)(int, int) = nullptr;
    void (*pwm_range)(int, unsigned) = nullptr;
    int (*soft_create)(int, int, int) = nullptr;
    void (*soft_write)(int, int) = nullptr;
    bool loaded = false;
};

BoardLib s_board;

#ifdef VC_HAVE_WIRINGPI
template <typename T>
bool sym(void* h, const char* name, T& out)
{
    out = reinterpret_cast<T>(dlsym(h, name));
    return out != nullptr;
}

bool load_board()
{
    void* h = dlopen("libwiringPi.so", RTLD_NOW | RTLD_GLOBAL);
    if (!h)
        return false;
    bool ok = sym(h, "wiringPiSetup", s_board.setup) && sym(h, "pinMode", s_board.pin_mode) &&
              sym(h, "pullUpDnControl", s_board.pull) && sym(h, "digitalWrite", s_board.dwrite) &&
              sym(h, "digitalRead", s_board.dread) && sym(h, "pwmWrite", s_board.pwm_write) &&
              sym(h, "pwmSetClock", s_board.pwm_clock) && sym(h, "pwmSetRange", s_board.pwm_range) &&
              sym(h, "softPwmCreate", s_board.soft_create) && sym(h, "softPwmWrite", s_board.soft_write);
    s_board.loaded = ok;
    return ok;
}
#else
bool load_board() { return false; }
#endif

bool board() { return s_backend.load(std::memory_order_relaxed) == gpio::Backend::Board; }

}  // namespace

namespace gpio {

void select_backend(Backend backend) { s_backend.store(backend); }
Backend backend() { return s_backend.load(); }

bool board_backend_built()
{
#ifdef VC_HAVE_WIRINGPI
    return true;
#else
    return false;
#endif
}

void set_trace_file(const std::string& path)
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.trace) {
        std::fclose(s.trace);
        s.trace = nullptr;
    }
    if (!path.empty())
        s.trace = std::fopen(path.c_str(), "ae");
}

}  // namespace gpio

int wiringPiSetup(void)
{
    if (board()) {
        if (!s_board.loaded && !load_board())
            return -1;
        return s_board.setup();
    }
    record("wiringPiSetup", -1, 0);
    return 0;
}

void pinMode(int pin, int mode)
{
    if (board()) {
        if (s_board.loaded)
            s_board.pin_mode(pin, mode);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) { p.mode = mode; });
    record("pinMode", pin, mode);
}

void pullUpDnControl(int pin, int pud)
{
    if (board()) {
        if (s_board.loaded)
            s_board.pull(pin, pud);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) {
        p.pud = pud;
        // an input with nothing attached follows its pull
        if (p.mode == INPUT)
            p.level = pud == PUD_UP ? HIGH : (pud == PUD_DOWN ? LOW : p.level);
    });
    record("pullUpDnControl", pin, pud);
}

void digitalWrite(int pin, int value)
{
    if (board()) {
        if (s_board.loaded)
            s_board.dwrite(pin, value);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) { p.level = value ? HIGH : LOW; });
    record("digitalWrite", pin, value);
}

int digitalRead(int pin)
{
    if (board())
        return s_board.loaded ? s_board.dread(pin) : LOW;
    int level = LOW;
    with_pin(pin, [&](gpio_sim::PinState& p) { level = p.level; });
    // reads are frequent (5 ms polls) and are not part of the trace
    return level;
}

void pwmWrite(int pin, int value)
{
    if (board()) {
        if (s_board.loaded)
            s_board.pwm_write(pin, value);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_value = value; });
    record("pwmWrite", pin, value);
}

void pwmSetClock(int pin, int divisor)
{
    if (board()) {
        if (s_board.loaded)
            s_board.pwm_clock(pin, divisor);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_clock = divisor; });
    record("pwmSetClock", pin, divisor);
}

void pwmSetRange(int pin, unsigned int range)
{
    if (board()) {
        if (s_board.loaded)
            s_board.pwm_range(pin, range);
        return;
    }
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_range = range; });
    record("pwmSetRange", pin, static_cast<int>(range));
}

int softPwmCreate(int pin, int initial, int range)
{
    if (board())
        return s_board.loaded ? s_board.soft_create(pin, initial, range) : -1;
    with_pin(pin, [&](gpio_sim::PinState& p) {
        p.soft_pwm = true;
        p.soft_value = initial;
        p.soft_range = range;
    });
    record("softPwmCreate", pin, initial, range);
    return 0;
}

void softPwmWrite(int pin, int value)
{
    if (board()) {
        if (s_board.loaded)
            s_board.soft_write(pin, value);
        return;
    }
    bool created = false;
    with_pin(pin, [&](gpio_sim::PinState& p) {
        created = p.soft_pwm;
        if (created) {
            // wiringPi clamps to the channel's range
            if (value < 0)
                value = 0;
            if (value > p.soft_range)
                value = p.soft_range;
            p.soft_value = value;
        }
    });
    if (created)
        record("softPwmWrite", pin, value);
}

namespace gpio_sim {

void reset()
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pins.clear();
    s.calls.clear();
}

void set_input(int pin, int level)
{
    with_pin(pin, [&](PinState& p) { p.level = level ? HIGH : LOW; });
}

PinState pin(int pin)
{
    PinState out;
    with_pin(pin, [&](PinState& p) { out = p; });
    return out;
}

std::vector<Call> history()
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.calls;
}

std::vector<Call> history(const std::string& op, int pin)
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<Call> out;
    for (const Call& c : s.calls)
        if (c.op == op && c.pin == pin)
            out.push_back(c);
    return out;
}

int64_t first_time(const std::string& op, int pin, int value)
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const Call& c : s.calls)
        if (c.op == op && c.pin == pin && c.value == value)
            return c.t_ms;
    return -1;
}

bool wait_for(const std::string& op, int pin, int value, int timeout_ms)
{
    SimState& s = sim();
    std::unique_lock<std::mutex> lock(s.mu);
    auto found = [&] {
        for (const Call& c : s.calls)
            if (c.op == op && c.pin == pin && c.value == value)
                return true;
        return false;
    };
    return s.grew.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

}  // namespace gpio_sim
