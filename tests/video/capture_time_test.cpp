// Capture instants of source buffers on the monotonic clock: a made-up
// sample against a running pipeline, then the two test sources.
#include <gtest/gtest.h>

#include "video/sources/audio_source.h"
#include "video/sources/capture_time.h"
#include "video/sources/mpp_h264_source.h"

namespace {

constexpr int64_t kHour = 3600 * int64_t(GST_SECOND);

struct Case {
    const char* name;
    GstClockTime segment_start;  // an encoder's shift of its output segment
    bool has_pts;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class SampleCapture : public ::testing::TestWithParam<Case> {};

// A buffer captured 5 s ago: its instant is 5 s before now, whatever the
// segment's shift (a sign slip would be 10 s off, raw PTS 1000 h).
TEST_P(SampleCapture, IsTheBuffersRunningTimeOnTheMonotonicClock)
{
    const Case& c = GetParam();
    gst_init(nullptr, nullptr);
    // A pipeline that has run for a minute: its base time a minute back.
    GstElement* pipe = gst_pipeline_new(nullptr);
    GstClock* system = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipe), system);
    gst_element_set_start_time(pipe, GST_CLOCK_TIME_NONE);
    gst_element_set_base_time(pipe, gst_clock_get_time(system) - 60 * GST_SECOND);
    gst_object_unref(system);
    ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    GstClock* clock = gst_element_get_clock(pipe);
    ASSERT_NE(clock, nullptr);
    const GstClockTime running = gst_clock_get_time(clock) - gst_element_get_base_time(pipe);
    gst_object_unref(clock);
    ASSERT_GT(running, 59 * GST_SECOND);

    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    seg.start = seg.time = seg.position = c.segment_start;
    GstBuffer* buf = gst_buffer_new();
    const int64_t age = 5 * int64_t(GST_SECOND);
    if (c.has_pts)
        GST_BUFFER_PTS(buf) = c.segment_start + running - age;
    GstSample* sample = gst_sample_new(buf, nullptr, &seg, nullptr);
    gst_buffer_unref(buf);
    const int64_t got = sample_capture_us(pipe, sample);
    const int64_t mono = g_get_monotonic_time();
    gst_sample_unref(sample);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);

    if (!c.has_pts) {
        EXPECT_EQ(got, 0);
        return;
    }
    EXPECT_NEAR(double(mono - got), double(age / 1000), 500000.0);
}

INSTANTIATE_TEST_SUITE_P(Segments, SampleCapture,
                         ::testing::Values(Case{"Plain", 0, true}, Case{"ShiftedBy1000Hours", 1000 * kHour, true},
                                           Case{"NoPts", 1000 * kHour, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleCapture, NothingWithoutAPipelineClock)
{
    gst_init(nullptr, nullptr);
    GstElement* pipe = gst_pipeline_new(nullptr);  // never started: no clock
    GstBuffer* buf = gst_buffer_new();
    GST_BUFFER_PTS(buf) = GST_SECOND;
    GstSegment seg;
    gst_segment_init(&seg, GST_FORMAT_TIME);
    GstSample* sample = gst_sample_new(buf, nullptr, &seg, nullptr);
    gst_buffer_unref(buf);
    EXPECT_EQ(sample_capture_us(pipe, sample), 0);
    EXPECT_EQ(sample_capture_us(nullptr, sample), 0);
    EXPECT_EQ(sample_capture_us(pipe, nullptr), 0);
    gst_sample_unref(sample);
    gst_object_unref(pipe);
}

// The test sources: every unit pulled was captured in the recent past (the
// camera's encoder shifts its segment by 1000 hours).
TEST(SampleCapture, TestSourcesStampTheRecentPast)
{
    mpp_h264_source* cam = mpp_h264_source_start("test", nullptr);
    ASSERT_NE(cam, nullptr);
    audio_source* mic = audio_source_start("test", nullptr);
    ASSERT_NE(mic, nullptr);
    for (int i = 0; i < 5; ++i) {
        const uint8_t* d = nullptr;
        size_t n = 0;
        ASSERT_EQ(mpp_h264_source_pull(cam, 0, &d, &n, nullptr, nullptr, 5000), 1);
        int64_t now = g_get_monotonic_time(), at = mpp_h264_source_last_capture_us(cam);
        EXPECT_LE(at, now);
        EXPECT_GT(at, now - 3000000);
        ASSERT_EQ(audio_source_pull(mic, &d, &n, nullptr, 5000), 1);
        now = g_get_monotonic_time();
        at = audio_source_last_capture_us(mic);
        EXPECT_LE(at, now);
        EXPECT_GT(at, now - 3000000);
    }
    audio_source_stop(mic);
    mpp_h264_source_stop(cam);
}

}  // namespace
