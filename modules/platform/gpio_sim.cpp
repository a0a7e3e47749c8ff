// Every pin in memory: mode, pull, level, hardware and soft PWM. Each call
// is recorded with its monotonic time and, when a trace file is set,
// appended to it as one JSON line.
#include "platform/gpio_sim.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "platform/delay.h"
#include "platform/gpio_backend.h"

namespace {

// mu guards every field; grew is signalled after each recorded call so that wait_for can check the
// history again.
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
    gpio_sim::Call c{get_monotonic_millis(), op, pin, value, extra};
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.trace) {
            // The trace line leaves out extra, so softPwmCreate's range appears only in the
            // in-memory history.
            std::fprintf(s.trace, "{\"t_ms\":%lld,\"op\":\"%s\",\"pin\":%d,\"value\":%d}\n",
                         static_cast<long long>(c.t_ms), op, pin, value);
            // Flushed line by line, so the trace holds every call up to the moment the process
            // ends.
            std::fflush(s.trace);
        }
        // the older half goes at once, so a call moves the rest but rarely
        if (s.calls.size() >= gpio_sim::kHistoryMax)
            s.calls.erase(s.calls.begin(), s.calls.begin() + gpio_sim::kHistoryMax / 2);
        // With kHistoryMax at 65536, reaching it drops the oldest 32768 entries and leaves 32769
        // after this push.
        s.calls.push_back(std::move(c));
    }
    // Notified after the lock is released, so woken waiters do not at once block on mu.
    s.grew.notify_all();
}

// std::map's operator[] makes a default PinState for a pin never seen, so even a read or query of
// an unknown pin adds an entry.
template <typename F>
void with_pin(int pin, F f)
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    f(s.pins[pin]);
}

int setup()
{
    record("wiringPiSetup", -1, 0);
    return 0;
}

void pin_mode(int pin, int mode)
{
    // The state changes before the call is recorded, so a wait_for that wakes on the call already
    // sees the new state.
    with_pin(pin, [&](gpio_sim::PinState& p) { p.mode = mode; });
    record("pinMode", pin, mode);
}

void pull_up_dn(int pin, int pud)
{
    // Only a pin in INPUT mode follows its pull; PUD_OFF keeps the level, and a pin whose mode was
    // never set (-1) is left alone.
    with_pin(pin, [&](gpio_sim::PinState& p) {
        p.pud = pud;
        // an input with nothing attached follows its pull
        if (p.mode == INPUT)
            p.level = pud == PUD_UP ? HIGH : (pud == PUD_DOWN ? LOW : p.level);
    });
    record("pullUpDnControl", pin, pud);
}

void digital_write(int pin, int value)
{
    // Any nonzero value is stored as HIGH, while the history keeps the value as it was passed.
    with_pin(pin, [&](gpio_sim::PinState& p) { p.level = value ? HIGH : LOW; });
    record("digitalWrite", pin, value);
}

int digital_read(int pin)
{
    // An unknown pin reads LOW from its new default state.
    int level = LOW;
    with_pin(pin, [&](gpio_sim::PinState& p) { level = p.level; });
    // reads are frequent (5 ms polls) and are not part of the trace
    return level;
}

void pwm_write(int pin, int value)
{
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_value = value; });
    record("pwmWrite", pin, value);
}

void pwm_set_clock(int pin, int divisor)
{
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_clock = divisor; });
    record("pwmSetClock", pin, divisor);
}

void pwm_set_range(int pin, unsigned range)
{
    with_pin(pin, [&](gpio_sim::PinState& p) { p.pwm_range = range; });
    record("pwmSetRange", pin, static_cast<int>(range));
}

int soft_pwm_create(int pin, int initial, int range)
{
    with_pin(pin, [&](gpio_sim::PinState& p) {
        p.soft_pwm = true;
        p.soft_value = initial;
        p.soft_range = range;
    });
    record("softPwmCreate", pin, initial, range);
    return 0;
}

void soft_pwm_write(int pin, int value)
{
    // A write to a pin with no softPwmCreate is dropped and not recorded; otherwise the clamped
    // value is kept and recorded, e.g. 150 on range 100 becomes 100.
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

}  // namespace

// Positional, so the order must match the fields of gpio_ops_t.
const gpio_ops_t gpio_sim_ops = {
    setup,     pin_mode,      pull_up_dn,    digital_write,   digital_read,
    pwm_write, pwm_set_clock, pwm_set_range, soft_pwm_create, soft_pwm_write,
};

// Any open trace is closed first; mode "ae" appends and sets close-on-exec (a glibc extension),
// and a failed open leaves tracing off.
void gpio_sim_set_trace_file(const std::string& path)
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

namespace gpio_sim {

// Leaves the trace file open and unchanged.
void reset()
{
    SimState& s = sim();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pins.clear();
    s.calls.clear();
}

void set_input(int pin, int level)
{
    // Changes the level without recording a call, so set_input appears neither in the history nor
    // in the trace.
    with_pin(pin, [&](PinState& p) { p.level = level ? HIGH : LOW; });
}

// Returns a copy taken under the lock, not a reference into the map.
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

// Searches from the oldest entry; once the history has been trimmed, -1 can also mean the matching
// call was dropped.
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
    // The predicate runs before any wait, so a match already in the history returns true at once;
    // a spurious wake-up only runs it again.
    return s.grew.wait_for(lock, std::chrono::milliseconds(timeout_ms), found);
}

}  // namespace gpio_sim
