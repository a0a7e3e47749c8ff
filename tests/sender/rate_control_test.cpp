// Rate control, key-frame resync, timestamps and the frame queue on a fake
// clock, with the library's media calls recorded.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "logger/logger.h"
#include "sender_fixture.h"
#include "support/support.h"

using namespace sendertest;
using testsupport::eventually;
using testsupport::LogCapture;

namespace {

// Every pacer call and send goes to this track, so the recorded calls read "pace 7 …" and "clear
// 7".
constexpr int kTrack = 7;

// Each test runs a client with a video track open and media calls faked. Time comes from g_now, a
// fake clock starting at 1,000,000,000 µs, and each bitrate handed to the encoder lands in
// s_encoder.
class Rate : public ::testing::Test {
protected:
    void SetUp() override
    {
        lib_rec() = &lib_;
        fake_media_calls();
        rtc_sender_set_clock_for_test(fake_now);
        rtc_sender_set_encoder_observer_for_test([](uint32_t bps) { s_encoder = bps; });
        s_encoder = 0;
        g_now = 1000000000;
        c_ = rtc_client_create_for_test(&app_);
        c_->video_track = kTrack;
        c_->video_open = 1;
        // The last ramp is set to now, so the first ramp can come only a full period later.
        c_->rate.last_ramp_us = g_now;
    }
    void TearDown() override
    {
        rtc_client_stop(&app_);
        rtc_sender_set_clock_for_test(nullptr);
        rtc_sender_set_encoder_observer_for_test(nullptr);
        rtc_sender_reset_lib_ops();
        lib_rec() = nullptr;
    }
    // This moves only the fake clock; nothing runs on its own.
    void advance_us(int64_t us) { g_now += us; }
    // Each queued frame is 100 zero bytes, with the key flag as given.
    void queue_frames(int n, int key = 0)
    {
        for (int i = 0; i < n; ++i) {
            encoded_frame f;
            f.data.assign(100, 0);
            f.key = key;
            c_->queue.push_back(f);
        }
    }

    // The observer is a captureless lambda and cannot reach the fixture, so the value lives in a
    // static, and SetUp resets it.
    static inline std::atomic<uint32_t> s_encoder{0};
    webrtcpush_app app_;
    LibRecorder lib_;
    rtc_client* c_ = nullptr;
};

// --- the decisions, on values alone -----------------------------------

constexpr int64_t kT0 = 1000000000;

// A fresh control at kT0 whose last ramp was at kT0 too.
rtc_rate_control rate_at(uint32_t bitrate, uint32_t ceiling = 3200000)
{
    rtc_rate_control rc;
    rc.bitrate = bitrate;
    rc.ceiling = ceiling;
    rc.last_ramp_us = kT0;
    return rc;
}

// The period is 2.5 s. At +2,500,000 µs the rate rises by 12% of 1,400,000 (168,000) to 1,568,000.
// One second later is too soon. At 2.6 s the 12% step (188,160) would pass the ceiling, so the
// rate stops at 1,600,000 and rises no further.
TEST(RateControl, RampStepsTowardTheCeilingEveryPeriod)
{
    rtc_rate_control rc = rate_at(1400000, 1600000);
    int64_t now = kT0 + 2499999;
    EXPECT_FALSE(rtc_rate_ramp(&rc, now).changed) << "the period is over 2,499,999 us";
    now += 1;
    rtc_ramp_decision d = rtc_rate_ramp(&rc, now);
    ASSERT_TRUE(d.changed);
    EXPECT_EQ(rc.bitrate, 1568000u);
    EXPECT_EQ(d.bitrate, 1568000u);
    EXPECT_EQ(d.old_bps, 1400000u);
    EXPECT_EQ(d.ceiling, 1600000u);
    now += 1000000;
    EXPECT_FALSE(rtc_rate_ramp(&rc, now).changed);
    now += 1600000;
    ASSERT_TRUE(rtc_rate_ramp(&rc, now).changed);
    EXPECT_EQ(rc.bitrate, 1600000u);
    now += 3000000;
    EXPECT_FALSE(rtc_rate_ramp(&rc, now).changed) << "at the ceiling";
}

// The step is 12% of the bitrate, at least 50,000 and at most 250,000, and it never goes past the
// ceiling. Each change also records the time as the last ramp.
TEST(RateControl, RampStepIsBounded)
{
    struct Case {
        uint32_t bitrate, ceiling, expect;
    } cases[] = {
        {500000, 3200000, 560000},    // 12% = 60,000
        {300000, 3200000, 500000},    // 50,000 minimum step, then the lower bound
        {2500000, 3200000, 2750000},  // 300,000 capped at 250,000
        {1400000, 1420000, 1420000},  // never past the ceiling
    };
    for (const auto& k : cases) {
        rtc_rate_control rc = rate_at(k.bitrate, k.ceiling);
        ASSERT_TRUE(rtc_rate_ramp(&rc, kT0 + 2600000).changed) << k.bitrate;
        EXPECT_EQ(rc.bitrate, k.expect) << k.bitrate;
        EXPECT_EQ(rc.last_ramp_us, kT0 + 2600000) << k.bitrate;
    }
}

// The ceiling is 80% of the filtered REMB: 2.0M gives 1.6M, 1.8M gives 1.44M and 1.875M gives
// 1.5M. REMB only lowers the ceiling and leaves the bitrate alone.
TEST(RateControl, RembFilterWeighsLowerReportsAThirdAndHigherAnEighth)
{
    rtc_rate_control rc = rate_at(1000000);
    struct Case {
        unsigned remb;
        uint32_t filtered, ceiling;
    } cases[] = {
        {2000000, 2000000, 1600000},  // first report taken as it is
        {1400000, 1800000, 1440000},  // (1.4M + 2 x 2.0M) / 3
        {2400000, 1875000, 1500000},  // (2.4M + 7 x 1.8M) / 8
    };
    for (const auto& k : cases) {
        rtc_remb_decision d = rtc_rate_on_remb(&rc, k.remb, kT0);
        EXPECT_EQ(d.action, rtc_remb_action::none) << k.remb;
        EXPECT_EQ(rc.remb_raw, k.remb);
        EXPECT_EQ(rc.remb_filtered, k.filtered) << k.remb;
        EXPECT_EQ(rc.ceiling, k.ceiling) << k.remb;
        EXPECT_EQ(rc.bitrate, 1000000u) << "REMB never raises the bitrate";
    }
    EXPECT_EQ(rtc_rate_on_remb(&rc, 0, kT0).action, rtc_remb_action::none);
    EXPECT_EQ(rc.remb_raw, 2400000u) << "a report of 0 is ignored";
}

TEST(RateControl, SharpDropLowersAtOnce)
{
    // A report of 1.0M sets the ceiling at 800,000, below 65% of 1,400,000 (910,000). The bitrate
    // drops to the ceiling at once, and the ramp period restarts from now.
    rtc_rate_control rc = rate_at(1400000);
    const int64_t now = kT0 + 5000000;
    rtc_remb_decision d = rtc_rate_on_remb(&rc, 1000000, now);
    EXPECT_EQ(d.action, rtc_remb_action::sharp);
    EXPECT_EQ(d.bitrate, 800000u);
    EXPECT_EQ(rc.bitrate, 800000u);
    EXPECT_EQ(rc.ceiling, 800000u);
    EXPECT_EQ(rc.remb_filtered, 1000000u);
    EXPECT_EQ(rc.last_ramp_us, now);
}

TEST(RateControl, GentleLoweringOnTheThirdReportOnly)
{
    // 1.5M gives a ceiling of 1.2M, which is at least 65% of 1.4M, so the drop is gentle. The
    // bitrate waits for a third report in a row above the ceiling, then drops to it; the count
    // clears and the ramp restarts.
    rtc_rate_control rc = rate_at(1400000);
    // 1.5M scaled is 1.2M (at least 65% of 1.4M): the ceiling 1.2M is
    // 200k below the bitrate.
    EXPECT_EQ(rtc_rate_on_remb(&rc, 1500000, kT0).action, rtc_remb_action::none);
    EXPECT_EQ(rtc_rate_on_remb(&rc, 1500000, kT0).action, rtc_remb_action::none);
    EXPECT_EQ(rc.bitrate, 1400000u);
    EXPECT_EQ(rc.remb_over_count, 2u);
    rtc_remb_decision d = rtc_rate_on_remb(&rc, 1500000, kT0 + 7);
    EXPECT_EQ(d.action, rtc_remb_action::gentle);
    EXPECT_EQ(d.samples, 3u);
    EXPECT_EQ(d.bitrate, 1200000u);
    EXPECT_EQ(rc.bitrate, 1200000u);
    EXPECT_EQ(rc.remb_over_count, 0u);
    EXPECT_EQ(rc.last_ramp_us, kT0 + 7);

    // A report that finds the bitrate at or below the ceiling restarts the
    // count; one between the two leaves it.
    rc.bitrate = 1400000;
    rtc_rate_on_remb(&rc, 1500000, kT0);
    EXPECT_EQ(rc.remb_over_count, 1u);
    rc.bitrate = 1250000;  // within 100k above the ceiling
    rtc_rate_on_remb(&rc, 1500000, kT0);
    EXPECT_EQ(rc.remb_over_count, 1u);
    rtc_rate_on_remb(&rc, 2500000, kT0);  // ceiling rises above the bitrate
    EXPECT_EQ(rc.remb_over_count, 0u);
}

TEST(RateControl, BacklogFlushNeedsTheFirstFrameAndASecondBetweenFlushes)
{
    // pacer 1.75 Mbps at 1.4 Mbps: 300 ms is 65,625 bytes
    EXPECT_EQ(rtc_backlog_ms(70000, 1400000), 320u);
    EXPECT_EQ(rtc_backlog_ms(65625, 1400000), 300u);
    // Each step moves the clock, then checks whether a check is due and, if so, whether it
    // flushes. The report's third field says whether the first frame has gone out.
    struct Step {
        int64_t advance_us;
        rtc_pacer_report report;
        bool due, flush;
        const char* why;
    } steps[] = {
        {100000, {true, 320, false}, true, false, "not before the first frame"},
        {99999, {true, 320, true}, false, false, "checks are more than 100 ms apart"},
        {1, {true, 320, true}, true, true, "over 300 ms"},
        {900000, {true, 320, true}, true, false, "flushes at least 1 s apart"},
        {100000, {true, 320, true}, true, true, "a second later"},
        {2000000, {true, 300, true}, true, false, "exactly 300 ms does not flush"},
        {2000000, {false, 320, true}, true, false, "no figures from the pacer"},
    };
    rtc_backlog_control b;
    int64_t now = kT0;
    // A check is due once 100,000 µs have passed since last_check, and each check moves last_check
    // to now. A flush needs a report with figures, a first frame sent, more than 300 ms of backlog
    // and at least one second since the previous flush.
    b.last_check = now;
    for (const auto& st : steps) {
        now += st.advance_us;
        const bool due = rtc_backlog_due(b, now);
        EXPECT_EQ(due, st.due) << st.why;
        if (due) {
            EXPECT_EQ(rtc_backlog_update(&b, now, st.report), st.flush) << st.why;
            EXPECT_EQ(b.last_check, now) << st.why;
        }
    }
}

// --- the decisions carried out on the record ---------------------------

TEST_F(Rate, RampMovesThePacerAndTheEncoder)
{
    c_->rate.bitrate = 1400000;
    c_->rate.ceiling = 1600000;
    advance_us(2500000);
    // The ramp goes to 1,568,000 and the encoder is told.
    ASSERT_TRUE(rtc_ramp_tick(c_, kTrack, g_now));
    EXPECT_EQ(c_->rate.bitrate, 1568000u);
    EXPECT_EQ(s_encoder.load(), 1568000u);
    advance_us(2600000);
    ASSERT_TRUE(rtc_ramp_tick(c_, kTrack, g_now));
    EXPECT_FALSE(rtc_ramp_tick(c_, kTrack, g_now));
    // The pacer is set to 1.25 × the bitrate: 1,568,000 gives 1,960,000 and 1,600,000 gives
    // 2,000,000. The second tick at the same instant changes nothing.
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"pace 7 1960000", "pace 7 2000000"}));

    // The pass's track is no longer the video track: no pacer.
    c_->rate.ceiling = 3200000;
    advance_us(2600000);
    // The tick still ramps and reports a change, but it only moves the pacer when its track is the
    // video track.
    ASSERT_TRUE(rtc_ramp_tick(c_, kTrack + 1, g_now));
    EXPECT_TRUE(lib_.take().empty()) << "the pass's track is no longer the video track";
}

TEST_F(Rate, SharpDropLowersAtOnceAndResyncs)
{
    LogCapture log;
    c_->rate.bitrate = 1400000;
    queue_frames(2);
    advance_us(5000000);
    // The callbacks reach the client through its token, not its address.
    on_remb(kTrack, 1000000, rtc_client_token(c_));
    EXPECT_EQ(c_->rate.bitrate, 800000u);
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(c_->video_base_valid, 0);
    EXPECT_EQ(c_->rate.last_ramp_us, g_now.load());
    EXPECT_EQ(c_->last_idr_request_us, g_now.load());
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_EQ(s_encoder.load(), 800000u);
    // A sharp drop clears the pacer queue and then paces at 1.25 × 800,000 = 1,000,000. Queued
    // frames are dropped, and the next frame must be an IDR on a new timestamp base.
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"clear 7", "pace 7 1000000"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: REMB raw=1000 filtered=1000 kbps, encoder=800 pacing=1000 "
                                        "kbps, resync dropped=3 RTP packets"));

    // Another track's report moves the numbers but touches no pacer.
    c_->rate.bitrate = 1400000;
    // The report for another track still lowers the bitrate, but makes no pacer call.
    on_remb(kTrack + 1, 1000000, rtc_client_token(c_));
    EXPECT_EQ(c_->rate.bitrate, 800000u);
    EXPECT_TRUE(lib_.take().empty());
}

TEST_F(Rate, GentleLoweringMovesThePacerAndTheEncoder)
{
    LogCapture log;
    c_->rate.bitrate = 1400000;
    // Three reports of 1.5M set the bitrate to the 1.2M ceiling, and the pacer to 1.25 × 1.2M =
    // 1.5M, with no clear.
    for (int i = 0; i < 3; ++i)
        on_remb(kTrack, 1500000, rtc_client_token(c_));
    EXPECT_EQ(c_->rate.bitrate, 1200000u);
    EXPECT_EQ(s_encoder.load(), 1200000u);
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"pace 7 1500000"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: REMB raw=1500 filtered=1500 kbps, encoder=1200 pacing=1500 "
                                        "kbps after 3 samples"));
}

TEST_F(Rate, PliWithin200msOfAKeyFrameRequestIsIgnored)
{
    LogCapture log;
    c_->last_idr_request_us = g_now;
    // 199,999 µs after the last key-frame request, a PLI changes nothing.
    advance_us(199999);
    queue_frames(1);
    on_pli(kTrack, rtc_client_token(c_));
    EXPECT_EQ(c_->queue.size(), 1u);
    EXPECT_TRUE(lib_.take().empty());

    // At exactly 200,000 µs the PLI acts: the queue and the pacer are cleared, a new IDR is
    // requested, the timestamp base is dropped and the request time is recorded.
    advance_us(1);
    c_->video_base_valid = 1;
    on_pli(kTrack, rtc_client_token(c_));
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(c_->video_base_valid, 0);
    EXPECT_EQ(c_->last_idr_request_us, g_now.load());
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"clear 7"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: PLI received, dropped 3 queued RTP packet(s), next is IDR"));

    // PLIs for another track are ignored, even once the 200 ms are up.
    on_pli(kTrack + 1, rtc_client_token(c_));  // not the video track
    advance_us(300000);
    on_pli(kTrack + 1, rtc_client_token(c_));
    EXPECT_TRUE(lib_.take().empty());
}

TEST_F(Rate, VideoTimestampsFromPts)
{
    // A PTS of UINT64_MAX means the frame has none.
    const uint64_t kNone = UINT64_MAX;
    const uint64_t s = 1000000000ull;
    struct Step {
        uint64_t pts;
        uint32_t expect;
        const char* why;
    };
    c_->video_next_ts = 1000;
    // PTS is in nanoseconds and RTP runs at 90 kHz. 41,666,667 ns is 3,750 ticks. 100,000 s is
    // 9,000,000,000 ticks, which is past 2^32, so the timestamp wraps instead of overflowing.
    const Step steps[] = {
        {kNone, 1000, "no PTS: the next timestamp"},
        {5 * s, 1000, "first PTS starts the base at the next timestamp"},
        {5 * s + 41666667, 1000 + 3750, "one frame later"},
        {5 * s + 1, 1000, "backwards: new base at the next timestamp"},
        {5 * s + 1 + 100000 * s, uint32_t(1000ull + 100000ull * 90000ull), "huge gap: no overflow, wraps mod 2^32"},
    };
    for (const auto& st : steps) {
        uint32_t ts = rtc_video_timestamp(c_, st.pts);
        EXPECT_EQ(ts, st.expect) << st.why;
        if (st.pts == 5 * s + 1)
            c_->video_next_ts = 1000;  // as the sends would have moved it
    }
    // Huge PTS near the top of the range and a wrapping RTP timeline.
    c_->video_base_valid = 0;
    // The base starts at 0xFFFFFF00. One second later adds 90,000 ticks and wraps past zero. The
    // PTS, 10 s below the top of the range, is handled without overflow.
    c_->video_next_ts = 0xFFFFFF00u;
    const uint64_t big = kNone - 10 * s;
    EXPECT_EQ(rtc_video_timestamp(c_, big), 0xFFFFFF00u);
    EXPECT_EQ(rtc_video_timestamp(c_, big + s), uint32_t(0xFFFFFF00u + 90000u));
}

TEST_F(Rate, AudioFrames20msApartAre960Apart)
{
    // At 48 kHz, 20 ms is 960 samples. Starting at 4,294,967,000, the third frame at 4,294,968,920
    // wraps to 1,624.
    c_->audio_next_ts = 4294967000u;
    const uint64_t ms = 1000000;
    EXPECT_EQ(rtc_audio_timestamp(c_, 100 * ms), 4294967000u);
    EXPECT_EQ(rtc_audio_timestamp(c_, 120 * ms), uint32_t(4294967000u + 960u));
    EXPECT_EQ(rtc_audio_timestamp(c_, 140 * ms), uint32_t(4294967000u + 1920u));
    c_->audio_next_ts = 50;
    // A PTS earlier than the last one rebases onto audio_next_ts.
    EXPECT_EQ(rtc_audio_timestamp(c_, 10 * ms), 50u) << "backwards restarts the base";
}

TEST_F(Rate, FullQueueKeepsOnlyAKeyFrameAndEmptiesForANonKeyFrame)
{
    LogCapture log;
    const uint8_t au[4] = {0, 0, 1, 0x65};
    c_->need_idr = 0;
    // The arguments are data, length, key flag and PTS. When the key frame arrives on a full
    // queue, it replaces both queued frames: they count as 2 dropped, and no IDR is requested.
    EXPECT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 0, 1));
    EXPECT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 0, 2));
    EXPECT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 1, 3));
    ASSERT_EQ(c_->queue.size(), 1u);
    EXPECT_EQ(c_->queue.front().key, 1);
    EXPECT_EQ(c_->dropped_frames, 2u);
    EXPECT_EQ(c_->need_idr, 0);

    EXPECT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 0, 4));
    c_->video_base_valid = 1;
    // A non-key frame on a full queue is refused and empties the queue. Dropped goes from 2 to 5,
    // counting the two queued frames and the new one. An IDR is requested and the timestamp base
    // is dropped.
    EXPECT_FALSE(rtc_accept_pulled_frame(c_, au, 4, 0, 5));
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_EQ(c_->dropped_frames, 5u);
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(c_->video_base_valid, 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "libdatachannel: encoded-frame queue overflow; request clean IDR"));
}

TEST_F(Rate, KeyFrameWaitEndsAfter24DroppedFrames)
{
    LogCapture log;
    const uint8_t au[4] = {0, 0, 1, 0x41};
    c_->need_idr = 1;
    // While an IDR is awaited, non-key frames are refused. After 24 of them the wait gives up, and
    // the 25th frame is queued.
    for (int i = 0; i < 24; ++i)
        EXPECT_FALSE(rtc_accept_pulled_frame(c_, au, 4, 0, uint64_t(i)));
    EXPECT_EQ(c_->need_idr, 0);
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "libdatachannel: IDR wait >2s, resume with latest frames"));
    EXPECT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 0, 25)) << "the 25th frame is queued";
}

TEST_F(Rate, ThirtyFailedSendsGiveTheTrackUp)
{
    LogCapture log;
    // -2 makes every recorded send fail.
    lib_.send_result = -2;
    rtc_send_state st;
    c_->first_frame_sent = 1;
    std::vector<int> pauses;
    for (int i = 0; i < 30; ++i) {
        encoded_frame f;
        f.data.assign(10, 0);
        pauses.push_back(rtc_send_frame(c_, kTrack, f, &st));
    }
    // The pause returned grows by 20 ms with each failure (20, then 180 at the ninth) and stays at
    // 200 from the tenth. The thirtieth returns 0 and gives the track up: it is closed, the
    // failure count clears, and an IDR and a new first frame are needed.
    EXPECT_EQ(pauses[0], 20);
    EXPECT_EQ(pauses[8], 180);
    EXPECT_EQ(pauses[9], 200);
    EXPECT_EQ(pauses[28], 200);
    EXPECT_EQ(pauses[29], 0);
    EXPECT_EQ(st.failures, 0u);
    EXPECT_EQ(c_->video_open, 0);
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(c_->first_frame_sent, 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "libdatachannel: send failed 30 times, waiting for track reopen"));

    // A success sets the first-frame flag, moves the timeline, and a key
    // frame ends the key-frame wait.
    lib_.send_result = 0;
    c_->video_next_ts = 100;
    encoded_frame key;
    key.data.assign(10, 0);
    key.key = 1;
    EXPECT_EQ(rtc_send_frame(c_, kTrack, key, &st), 0);
    EXPECT_EQ(c_->first_frame_sent, 1);
    EXPECT_EQ(c_->need_idr, 0);
    // A frame without a PTS moves the timeline by 3,750 ticks, 1/24 s at 90 kHz.
    EXPECT_EQ(c_->video_next_ts, 100u + 3750u);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: first frame sent (10 bytes), pacing flush armed"));
}

// The camera's capture instant travels with the frame to the library,
// which ties the frame's RTP timestamp to it in the sender reports; a
// frame without one sets none.
TEST_F(Rate, FramesCarryTheirCaptureInstantToTheTrack)
{
    const uint8_t au[4] = {0, 0, 1, 0x65};
    c_->need_idr = 0;
    // Only the first frame carries a capture instant, the last argument; the second has none.
    ASSERT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 1, 5000000000ull, 777000111));
    ASSERT_TRUE(rtc_accept_pulled_frame(c_, au, 4, 0, 5041666667ull));
    rtc_send_state st;
    for (int i = 0; i < 2; ++i) {
        encoded_frame f = std::move(c_->queue.front());
        c_->queue.pop_front();
        EXPECT_EQ(rtc_send_frame(c_, kTrack, f, &st), 0);
    }
    // Both frames reach the track, but only one capture instant is passed on.
    EXPECT_EQ(lib_.captures, std::vector<int64_t>{777000111});
    EXPECT_EQ(lib_.sizes.size(), 2u);
    EXPECT_EQ(lib_.timestamps.size(), 2u);
}

TEST_F(Rate, BacklogFlushEmptiesThePacerAndTheQueue)
{
    LogCapture log;
    rtc_send_state st;
    c_->rate.bitrate = 1400000;  // pacer 1.75 Mbps: 300 ms is 65,625 bytes
    lib_.packets = 70;
    lib_.bytes = 70000;
    uint32_t p, b, ms;
    // The snapshot gives packets, bytes and milliseconds for the video track, and returns 0 for
    // any other track.
    ASSERT_EQ(pacing_queue_snapshot(c_, kTrack, &p, &b, &ms), 1);
    EXPECT_EQ(ms, 320u);
    EXPECT_EQ(pacing_queue_snapshot(c_, kTrack + 1, &p, &b, &ms), 0);

    c_->first_frame_sent = 0;
    advance_us(100000);
    // The timing follows BacklogFlushNeedsTheFirstFrameAndASecondBetweenFlushes, carried out on
    // the record.
    EXPECT_FALSE(rtc_backlog_tick(c_, kTrack, g_now, &st)) << "not before the first frame";
    c_->first_frame_sent = 1;
    advance_us(99999);
    EXPECT_FALSE(rtc_backlog_tick(c_, kTrack, g_now, &st)) << "checks are more than 100 ms apart";
    advance_us(1);
    queue_frames(2);
    // The 320 ms backlog flushes: the pacer is cleared, the queued frames go and an IDR is
    // requested.
    EXPECT_TRUE(rtc_backlog_tick(c_, kTrack, g_now, &st));
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(lib_.take(), (std::vector<std::string>{"clear 7"}));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN,
                        "libdatachannel: pacing backlog 70 packets/70000 bytes ~= 320ms; dropped=3 and request IDR"));
    advance_us(900000);
    EXPECT_FALSE(rtc_backlog_tick(c_, kTrack, g_now, &st)) << "flushes at least 1 s apart";
    advance_us(100000);
    EXPECT_TRUE(rtc_backlog_tick(c_, kTrack, g_now, &st));

    lib_.bytes = 65625;  // exactly 300 ms does not flush
    advance_us(2000000);
    // 65,625 bytes are exactly 300 ms, which is not over the limit.
    EXPECT_FALSE(rtc_backlog_tick(c_, kTrack, g_now, &st));
}

TEST_F(Rate, APeerThatConnectsDropsQueuedVideoAndAsksForAKeyFrame)
{
    LogCapture log;
    queue_frames(2);
    c_->need_idr = 0;
    c_->video_base_valid = 1;
    // The first argument names no peer. States other than connected only log.
    on_state_change(-1, RTC_FAILED, rtc_client_token(c_));
    EXPECT_EQ(c_->queue.size(), 2u) << "other states only log";
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: peer state=failed"));
    // On connecting, queued video is dropped and an IDR is requested, so the peer starts on a key
    // frame with a new timestamp base. The faked media calls give no selected pair, so that line
    // is logged.
    on_state_change(-1, RTC_CONNECTED, rtc_client_token(c_));
    EXPECT_TRUE(c_->queue.empty());
    EXPECT_EQ(c_->need_idr, 1);
    EXPECT_EQ(c_->video_base_valid, 0);
    EXPECT_EQ(c_->last_idr_request_us, g_now.load());
    EXPECT_TRUE(log.has_text("libdatachannel: connected but selected ICE pair unavailable ("));
}

TEST_F(Rate, StatisticsLine)
{
    LogCapture log;
    rtc_send_state st;
    st.interval_start = g_now;
    c_->last_stats_us = 0;
    // last_stats_us is 0, so a line comes at once; the interval holds nothing.
    rtc_stats_tick(c_, kTrack, g_now, &st);  // first line at once (empty interval)
    st.frames = 192;
    st.bytes = 1400000;
    advance_us(7999999);
    // 7,999,999 µs is still inside the 8 s interval, so no line is written and the counters stay.
    rtc_stats_tick(c_, kTrack, g_now, &st);
    EXPECT_EQ(st.frames, 192u);
    advance_us(1);
    rtc_stats_tick(c_, kTrack, g_now, &st);
    EXPECT_EQ(st.frames, 0u);
    // Over 8 s, 192 frames give 24.0 fps, and 1,400,000 bytes × 8 bits / 8 s give 1,400 kbps. The
    // line resets the counters.
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "libdatachannel: stats encoder=1400 actual_h264=1400 kbps sent_fps=24.0 "
                                        "raw_remb=0 filtered_remb=0 ceiling=1400 kbps pacing=0 pkt/0 bytes/0ms "
                                        "queue_dropped=0"));
}

// A library callback still running on the record holds the stop for as
// long as it runs: the record is freed after it, however long that is.
TEST(SenderStop, WaitsForACallbackStillRunningOnTheRecord)
{
    webrtcpush_app app;
    rtc_client* c = rtc_client_create_for_test(&app);
    // An optional holds the guard, so the test chooses when the running callback ends.
    std::optional<rtc_callback_guard> running;
    running.emplace(rtc_client_token(c));
    std::atomic<bool> stopped{false};
    // The stop runs on its own thread, since it blocks for as long as the guard lives.
    std::thread stopper([&] {
        rtc_client_stop(&app);
        stopped = true;
    });
    // After 2.5 s the stop still has not returned, and the app still points at the record.
    EXPECT_FALSE(eventually([&] { return stopped.load(); }, 2500)) << "past two seconds too";
    EXPECT_EQ(app.rtc, c);
    // Ending the guard lets the stop free the record and clear app.rtc.
    running.reset();
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 10000));
    stopper.join();
    EXPECT_EQ(app.rtc, nullptr);
}

// A callback that read its user pointer before the stop and runs after
// it finds no record: the pointer names the record, it is not its address,
// and is never handed out again.
TEST(SenderStop, ACallbackAfterTheStopFindsNoRecord)
{
    webrtcpush_app app;
    rtc_client* c = rtc_client_create_for_test(&app);
    // The token is taken before the stop, as a callback would hold it.
    void* token = rtc_client_token(c);
    rtc_client_stop(&app);
    rtc_client* next = rtc_client_create_for_test(&app);
    // This is the record a stale token must not reach.
    next->video_track = kTrack;  // a PLI that reached this record would act
    // The new record gets a new token, never the old one.
    EXPECT_NE(rtc_client_token(next), token);
    {
        // A guard built from the stale token finds no record.
        rtc_callback_guard late(token);
        EXPECT_EQ(late.c, nullptr);
    }
    // None of these calls may touch the new record, so need_idr stays 0.
    on_pli(kTrack, token);
    on_remb(kTrack, 1000000, token);
    on_state_change(-1, RTC_FAILED, token);
    EXPECT_EQ(next->need_idr, 0);
    // Stops the second record too.
    rtc_client_stop(&app);
}

}  // namespace
