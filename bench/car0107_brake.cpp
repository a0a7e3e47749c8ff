// The 0107 speed controller's timing, in simulation, on its own thread:
//  - the brake phase: from the stop's first brake pulse (55) to the first
//    neutral after it (75), against its 100 ms target (sim trace stamps,
//    1 ms resolution);
//  - command to first write: a phone forward command from neutral, whose
//    direct pulse is written inside the call.
// Each figure idle and with every core kept busy by spinning threads that
// the benchmark starts and ends (the load lasts the run only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "control/device.h"
#include "control/models/car0107.h"
#include "core/timeutil.h"
#include "platform/gpio.h"
#include "platform/gpio_sim.h"

namespace {

using clock_type = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Spinning threads on every core, until stopped or 60 s at most.
class CpuLoad {
public:
    explicit CpuLoad(unsigned n)
    {
        const auto cap = clock_type::now() + std::chrono::seconds(60);
        for (unsigned i = 0; i < n; i++)
            threads_.emplace_back([this, cap] {
                volatile unsigned long x = 0;
                while (!stop_.load(std::memory_order_relaxed) && clock_type::now() < cap)
                    for (int k = 0; k < 10000; k++)
                        x = x + 1;
            });
    }
    ~CpuLoad()
    {
        stop_.store(true);
        for (std::thread& t : threads_)
            t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The first sim write of value on PWM 21 after the call at index from.
int64_t first_after(const std::vector<gpio_sim::Call>& h, size_t from, int value)
{
    for (size_t i = from; i < h.size(); i++)
        if (h[i].value == value)
            return h[i].t_ms;
    return -1;
}

void BM_Car0107Brake(benchmark::State& state)
{
    const bool loaded = state.range(0) != 0;
    gpio::select_backend(gpio::Backend::Sim);
    gpio_sim::reset();
    device_init(107);
    std::vector<double> brake_ms, write_us;
    int missed = 0;
    for (auto _ : state) {
        std::unique_ptr<CpuLoad> load;
        if (loaded)
            load = std::make_unique<CpuLoad>(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < 40; i++) {
            pwm_ctrl_t fwd{0, 1, 200};
            const auto t0 = clock_type::now();
            device_walk_control(107, &fwd);
            write_us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
            delay_ms(30);
            const size_t from = gpio_sim::history("pwmWrite", 21).size();
            device_stop(107);
            // the brake (100 ms) and its neutral hold (40 ms), with room
            const int64_t deadline = get_monotonic_millis() + 2000;
            while (car0107_esc_is_active() && get_monotonic_millis() < deadline)
                delay_ms(5);
            const std::vector<gpio_sim::Call> h = gpio_sim::history("pwmWrite", 21);
            const int64_t brake = first_after(h, from, 55);
            size_t at = from;
            while (at < h.size() && h[at].value != 55)
                at++;
            const int64_t neutral = first_after(h, at, 75);
            if (brake < 0 || neutral < 0)
                missed++;
            else
                brake_ms.push_back(static_cast<double>(neutral - brake));
            delay_ms(20);
            gpio_sim::reset();  // keeps the history small
        }
    }
    if (!brake_ms.empty()) {
        state.counters["brake_median_ms"] = percentile(brake_ms, 0.5);
        state.counters["brake_p99_ms"] = percentile(brake_ms, 0.99);
        state.counters["brake_worst_ms"] = *std::max_element(brake_ms.begin(), brake_ms.end());
    }
    state.counters["write_median_us"] = percentile(write_us, 0.5);
    state.counters["write_p99_us"] = percentile(write_us, 0.99);
    state.counters["write_worst_us"] = *std::max_element(write_us.begin(), write_us.end());
    state.counters["missed"] = missed;
    state.SetLabel(loaded ? "all cores busy" : "idle");
}

BENCHMARK(BM_Car0107Brake)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
