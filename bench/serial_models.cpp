// The pan-tilt task and the robot arm's serial link, in simulation:
//  - the pan-tilt task's period and jitter: its loop (one pass, then the
//    10 ms wait) for 10 s with the head moving on the joystick, beside the
//    bare 10 ms wait measured in the same run; median and p99 of the
//    interval between pass starts;
//  - the frames per second a busy 0502 link carries on a pseudo-terminal
//    (servo frames from one and from four threads through the link's lock),
//    beside raw 15-byte writes on the same terminal.
// Needs the test fixtures (configure with the tests on).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "control/models/arm0502.h"
#include "control/models/ptz.h"
#include "core/device_state.h"
#include "core/timeutil.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"
#include "platform/serial.h"
#include "support/pty.h"
#include "platform/write_all.h"

using clock_type = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs `once` (then the 10 ms wait) for 10 s; the intervals between starts in ms.
template <typename F>
std::vector<double> periods(F once)
{
    std::vector<double> out;
    const auto end = clock_type::now() + std::chrono::seconds(10);
    auto last = clock_type::now();
    while (last < end) {
        once();
        delay_ms(10);
        auto now = clock_type::now();
        out.push_back(std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
    }
    return out;
}

void report(benchmark::State& state, const std::vector<double>& p)
{
    state.counters["median_ms"] = percentile(p, 0.5);
    state.counters["p99_ms"] = percentile(p, 0.99);
    state.counters["max_ms"] = *std::max_element(p.begin(), p.end());
    state.counters["passes"] = static_cast<double>(p.size());
}

void BM_IdleWait10ms(benchmark::State& state)
{
    for (auto _ : state)
        report(state, periods([] {}));
}
BENCHMARK(BM_IdleWait10ms)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PtzTaskPeriod(benchmark::State& state)
{
    gpio::select_backend(gpio::Backend::Sim);
    gpio_sim::reset();
    g_device_type.store(401);
    ptz_reset_for_test(true);
    ptz_driver_init();
    for (auto _ : state) {
        int n = 0;
        report(state, periods([&n] {
                   // sweep the stick so the head keeps moving between its limits
                   if (n++ % 300 == 0)
                       ptz_driver_set_joystick((n / 300) % 2 ? -1.0f : 1.0f, 0.5f, 1.0f);
                   ptz_driver_pass();
               }));
    }
    ptz_reset_for_test(false);
}
BENCHMARK(BM_PtzTaskPeriod)->Iterations(1)->Unit(benchmark::kMillisecond);

// The far side of the link: reads everything the program writes.
struct Drain {
    testsupport::PtyPair port;
    std::atomic<bool> stop{false};
    std::atomic<long> bytes{0};
    std::thread reader{[this] {
        while (!stop.load())
            bytes += static_cast<long>(port.drain(5).size());
    }};
    ~Drain()
    {
        stop.store(true);
        reader.join();
    }
};

Drain& drain()
{
    static Drain d;
    return d;
}

void BM_RawFrameWrites(benchmark::State& state)
{
    int fd = serial_open(drain().port.name(), 115200);
    const char frame[] = "#002P1500T1200!";
    for (auto _ : state)
        write_all(fd, frame, 15);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    serial_close(fd);
}
BENCHMARK(BM_RawFrameWrites)->UseRealTime();

void BM_ArmBusyLink(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        arm0502_reset_for_test();
        setenv("ARM0502_SERIAL", drain().port.name().c_str(), 1);
    }
    pwm_ctrl_t cmd{1200, 23, 1500};
    for (auto _ : state) {
        cmd.val = cmd.val == 1500 ? 1501 : 1500;
        arm0502_control_change(&cmd);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ArmBusyLink)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
