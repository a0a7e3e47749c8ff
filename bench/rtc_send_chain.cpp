// The video track's send chain: cost per RTP packet of packetizer, sender
// reports, NACK storage and pacer at 2 Mbit/s of 720p H.264 (24 fps, a key
// frame every 2 s), and the pacer's released rate against its set rate on
// the real clock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rtc/pacinghandler.h"
#include "rtc/rtcphandlers.h"
#include "rtc/rtppacketizer.h"
#include "rtc/threadpool.h"

namespace {

// Time moves when the benchmark says.
class StepClock final : public rtc::Scheduler {
public:
    clock::time_point now() const override { return now_; }
    std::chrono::system_clock::time_point wallNow() const override
    {
        return std::chrono::system_clock::time_point(now_.time_since_epoch());
    }
    void schedule(clock::time_point when, std::function<void()> task) override
    {
        due_ = when;
        task_ = std::move(task);
    }
    // Runs release runs until none is armed.
    void drain()
    {
        while (task_) {
            now_ = std::max(now_, due_);
            auto t = std::move(task_);
            task_ = nullptr;
            t();
        }
    }
    void advance(std::chrono::nanoseconds d) { now_ += d; }

private:
    clock::time_point now_{std::chrono::seconds(1000)};
    clock::time_point due_;
    std::function<void()> task_;
};

// 2 Mbit/s at 24 fps: 10,417 bytes a frame on average; the key frame of
// every 48 is five times a delta frame.
std::vector<std::vector<uint8_t>> gop()
{
    const double perSecond = 2000000 / 8.0;
    const double delta = perSecond * 2 / (47 + 5);  // 47 deltas + 1 key of five
    std::vector<std::vector<uint8_t>> frames;
    uint32_t x = 12345;
    auto noise = [&] {
        x = x * 1103515245 + 12345;
        return uint8_t((x >> 16) | 1);  // never a zero: no false start code
    };
    for (int i = 0; i < 48; ++i) {
        std::vector<uint8_t> au;
        size_t slice = size_t(i == 0 ? delta * 5 : delta);
        if (i == 0) {
            au.insert(au.end(), {0, 0, 0, 1, 0x67, 0x42, 0xE0, 0x1F, 0x8C, 0x8D, 0x40, 0x50, 0x1E, 0xD0});
            au.insert(au.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80});
        }
        au.insert(au.end(), {0, 0, 0, 1, uint8_t(i == 0 ? 0x65 : 0x41)});
        for (size_t k = 1; k < slice; ++k)
            au.push_back(noise());
        frames.push_back(std::move(au));
    }
    return frames;
}

void BM_SendChain(benchmark::State& state)
{
    auto clock = std::make_shared<StepClock>();
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x11223344, "car-video", 96, 90000, 1, 0);
    auto head = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::StartSequence,
                                                         config, 1050);
    head->addToChain(std::make_shared<rtc::RtcpSrReporter>(config, clock));
    head->addToChain(std::make_shared<rtc::RtcpNackResponder>(512));
    head->addToChain(std::make_shared<rtc::PliHandler>([] {}));
    head->addToChain(std::make_shared<rtc::RembHandler>([](unsigned) {}));
    head->addToChain(std::make_shared<rtc::PacingHandler>(2500000.0, std::chrono::milliseconds(5), clock));

    size_t packets = 0, bytes = 0;
    rtc::message_callback send = [&](rtc::message_ptr m) {
        if (m->type == rtc::Message::Binary) {
            ++packets;
            bytes += m->size();
        }
    };
    auto frames = gop();
    size_t i = 0;
    uint32_t ts = 0;
    for (auto _ : state) {
        const auto& au = frames[i++ % frames.size()];
        config->timestamp.store(ts += 3750);
        rtc::message_vector v{rtc::make_message(au.data(), au.size())};
        head->outgoingChain(v, send);
        clock->drain();  // every release run until the frame has left
        clock->advance(std::chrono::microseconds(41667));
    }
    state.SetItemsProcessed(int64_t(packets));
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["packets_per_frame"] = double(packets) / double(state.iterations());
    state.counters["per_packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SendChain)->Unit(benchmark::kMicrosecond);

void BM_PacketizerOnly(benchmark::State& state)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x11223344, "car-video", 96, 90000, 1, 0);
    rtc::H264RtpPacketizer p(rtc::H264RtpPacketizer::Separator::StartSequence, config, 1050);
    auto frames = gop();
    size_t i = 0, packets = 0;
    for (auto _ : state) {
        const auto& au = frames[i++ % frames.size()];
        rtc::message_vector v{rtc::make_message(au.data(), au.size())};
        p.outgoing(v, nullptr);
        packets += v.size();
    }
    state.SetItemsProcessed(int64_t(packets));
    state.counters["per_packet"] =
        benchmark::Counter(double(packets), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PacketizerOnly)->Unit(benchmark::kMicrosecond);

// The pacer on the worker pool and the steady clock, kept busy for 10 s:
// released bytes against the set rate.
void BM_PacerRateAccuracy(benchmark::State& state)
{
    const double bps = double(state.range(0));
    const auto span = std::chrono::seconds(10);
    for (auto _ : state) {
        auto pacer = std::make_shared<rtc::PacingHandler>(bps, std::chrono::milliseconds(5));
        std::mutex m;
        std::condition_variable cv;
        std::atomic<uint64_t> released{0};
        std::atomic<bool> counting{false};
        rtc::message_callback send = [&](rtc::message_ptr msg) {
            if (counting.load())
                released += msg->size();
            cv.notify_all();
        };
        auto feed = [&](int n) {
            rtc::message_vector v;
            for (int k = 0; k < n; ++k)
                v.push_back(std::make_shared<rtc::Message>(1062));
            pacer->outgoing(v, send);
        };
        // Fill the queue, let the first (burst) run pass, then count.
        feed(400);
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::seconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint64_t queued = 0;
        counting = true;
        auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < span) {
            pacer->getQueueStats(&queued, nullptr);
            if (queued < 200)
                feed(200);  // never runs dry
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        counting = false;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double rate = double(released.load()) * 8 / elapsed;
        state.counters["set_bps"] = bps;
        state.counters["released_bps"] = rate;
        state.counters["error_percent"] = (rate - bps) / bps * 100;
        pacer->clear();
    }
}
BENCHMARK(BM_PacerRateAccuracy)->Arg(1750000)->Arg(2500000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
