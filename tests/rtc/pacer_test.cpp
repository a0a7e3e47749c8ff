// The pacer on a hand-driven clock.
#include <gtest/gtest.h>

#include "rtc/pacinghandler.h"
#include "rtc_test_util.h"

using namespace std::chrono_literals;
using rtc::PacingHandler;
using rtctest::FakeScheduler;

namespace {

struct Sent {
    std::vector<size_t> sizes;
    size_t bytes() const
    {
        size_t n = 0;
        for (size_t s : sizes)
            n += s;
        return n;
    }
};

rtc::message_vector packets(size_t count, size_t size)
{
    rtc::message_vector v;
    for (size_t i = 0; i < count; ++i)
        v.push_back(std::make_shared<rtc::Message>(size));
    return v;
}

struct PacerFixture : ::testing::Test {
    std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
    Sent sent;
    rtc::message_callback send = [this](rtc::message_ptr m) { sent.sizes.push_back(m->size()); };

    std::shared_ptr<PacingHandler> make(double bps = 1750000, int interval_ms = 5)
    {
        return std::make_shared<PacingHandler>(bps, std::chrono::milliseconds(interval_ms), clock);
    }
    void feed(PacingHandler& p, size_t count, size_t size)
    {
        auto v = packets(count, size);
        p.outgoing(v, send);
        EXPECT_TRUE(v.empty());  // nothing passes down the chain at once
    }
    uint64_t queued(PacingHandler& p)
    {
        uint64_t packets = 0, bytes = 0;
        p.getQueueStats(&packets, &bytes);
        return packets;
    }
};

TEST_F(PacerFixture, RateIsAnEighthOfTheBitrate)
{
    auto p = make();
    EXPECT_DOUBLE_EQ(p->rate(), 218750.0);
    p->setBitrate(2000000);
    EXPECT_DOUBLE_EQ(p->rate(), 250000.0);
}

TEST_F(PacerFixture, FirstRunReleasesAFullWindowThenAboutOneIntervalPerRun)
{
    auto p = make();
    feed(*p, 20, 1000);  // a 20,000-byte key frame
    EXPECT_EQ(clock->pending(), 1u);
    EXPECT_TRUE(sent.sizes.empty());

    auto armed = clock->now();
    clock->step();
    EXPECT_EQ(clock->now() - armed, 5ms);
    // 5,468.75 bytes of budget: five packets, the sixth overdraws.
    EXPECT_EQ(sent.sizes.size(), 6u);
    EXPECT_DOUBLE_EQ(p->budget(), 5468.75 - 6000);

    // Every later run earns 1,093.75 bytes.
    auto first = clock->now();
    std::vector<size_t> perRun;
    while (queued(*p) > 0) {
        size_t before = sent.sizes.size();
        ASSERT_EQ(clock->pending(), 1u);
        clock->step();
        perRun.push_back(sent.sizes.size() - before);
    }
    for (size_t n : perRun)
        EXPECT_LE(n, 2u);
    auto drained = clock->now() - first;
    EXPECT_GE(drained, 60ms);
    EXPECT_LE(drained, 70ms);  // "some 66 ms after the first run"
    EXPECT_EQ(sent.bytes(), 20000u);
    EXPECT_EQ(clock->pending(), 0u);  // idle: nothing armed
}

TEST_F(PacerFixture, BurstAfterIdleIsCappedByTheWindow)
{
    auto p = make(1750000, 5);
    feed(*p, 1, 100);
    clock->step();
    ASSERT_EQ(sent.sizes.size(), 1u);
    clock->advance(10s);  // long idle: the budget may not grow past the window
    feed(*p, 100, 500);
    clock->step();
    // 5,468.75 bytes of window: eleven 500-byte packets (the last overdraws).
    EXPECT_EQ(sent.sizes.size() - 1, 11u);
}

TEST_F(PacerFixture, WindowIsFiveIntervalsButAtLeast25ms)
{
    struct Case {
        int interval_ms;
        double window_bytes;  // at 8 bits per byte, 800,000 bps = 100 bytes/ms
    } cases[] = {{1, 2500}, {4, 2500}, {5, 2500}, {10, 5000}, {20, 10000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.interval_ms);
        clock = std::make_shared<FakeScheduler>();
        auto p = make(800000, c.interval_ms);
        feed(*p, 1, 1);
        clock->step();
        // After the first run: the window less the one byte sent.
        EXPECT_DOUBLE_EQ(p->budget(), c.window_bytes - 1);
    }
}

TEST_F(PacerFixture, OneTaskPerIntervalHoweverManyCalls)
{
    auto p = make();
    feed(*p, 1, 10);
    feed(*p, 1, 10);
    clock->advance(2ms);
    feed(*p, 1, 10);
    EXPECT_EQ(clock->pending(), 1u);
    clock->step();
    EXPECT_EQ(sent.sizes.size(), 3u);
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(PacerFixture, EmptyOutgoingArmsARunThatSendsNothing)
{
    auto p = make();
    rtc::message_vector none;
    p->outgoing(none, send);
    EXPECT_EQ(clock->pending(), 1u);
    clock->step();
    EXPECT_TRUE(sent.sizes.empty());
    EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(PacerFixture, ClearReturnsTheCountAndZeroesTheBudget)
{
    auto p = make(80000, 5);  // 10,000 bytes/s: 250 bytes of window
    feed(*p, 10, 100);
    clock->step();
    ASSERT_EQ(sent.sizes.size(), 3u);
    ASSERT_EQ(clock->pending(), 1u);

    EXPECT_EQ(p->clear(), 7u);
    uint64_t packets = 1, bytes = 1;
    p->getQueueStats(&packets, &bytes);
    EXPECT_EQ(packets, 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_DOUBLE_EQ(p->budget(), 0.0);

    // The pending run stays and finds nothing.
    EXPECT_EQ(clock->pending(), 1u);
    clock->step();
    EXPECT_EQ(sent.sizes.size(), 3u);
    EXPECT_EQ(clock->pending(), 0u);
    // It started from 0 plus what the interval earned: 50 bytes.
    EXPECT_DOUBLE_EQ(p->budget(), 50.0);
    EXPECT_EQ(p->clear(), 0u);  // empty clear: 0, still usable
    feed(*p, 1, 10);
    clock->step();
    EXPECT_EQ(sent.sizes.size(), 4u);
}

TEST_F(PacerFixture, QueueStatsCountPacketsAndBytes)
{
    auto p = make(8000, 5);  // 25 bytes of window
    feed(*p, 4, 300);
    uint64_t packets = 0, bytes = 0;
    p->getQueueStats(&packets, &bytes);
    EXPECT_EQ(packets, 4u);
    EXPECT_EQ(bytes, 1200u);
    clock->step();
    p->getQueueStats(&packets, nullptr);
    p->getQueueStats(nullptr, &bytes);
    EXPECT_EQ(packets, 3u);
    EXPECT_EQ(bytes, 900u);
}

TEST_F(PacerFixture, NewRateAppliesAtTheNextRun)
{
    auto p = make(80000, 5);  // window 250 bytes
    feed(*p, 100, 50);
    clock->step();
    size_t first = sent.sizes.size();
    EXPECT_EQ(first, 5u);
    p->setBitrate(800000);  // 100 bytes/ms
    clock->step();          // 5 ms: 500 bytes earned, capped at 2,500
    EXPECT_EQ(sent.sizes.size() - first, 10u);
}

TEST_F(PacerFixture, PendingRunAfterThePacerIsGoneDoesNothing)
{
    auto p = make();
    feed(*p, 3, 100);
    ASSERT_EQ(clock->pending(), 1u);
    p.reset();
    EXPECT_EQ(clock->step(), 1);
    EXPECT_TRUE(sent.sizes.empty());
}

}  // namespace
