// The microphone source with the test tone, and its failures.
#include <gtest/gtest.h>

#include "logger/logger.h"
#include "support/support.h"
#include "video/sources/audio_source.h"

using testsupport::eventually;
using testsupport::LogCapture;

namespace {

// Running time of the pipeline: the clock's current time less the base time the pipeline took on
// going to PLAYING. It returns 0 while the pipeline has no clock, so a caller polling it just sees
// no progress yet.
uint64_t running_time(audio_source* s)
{
    GstClock* clock = gst_element_get_clock(s->pipeline);
    if (!clock)
        return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    return now - gst_element_get_base_time(s->pipeline);
}

TEST(AudioSource, TestToneGivesTwentyMillisecondOpusFrames)
{
    LogCapture log;
    std::string error;
    audio_source* s = audio_source_start("test", &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "audio_source: started device=test opus=1ch 48000Hz 64kbps"));

    GstPad* pad = gst_element_get_static_pad(s->sink, "sink");
    uint64_t last = 0;
    for (int i = 0; i < 10; ++i) {
        const uint8_t* d = nullptr;
        size_t n = 0;
        uint64_t pts = 0;
        // A return of 1 means a frame came within the 2000 ms wait; the pts checks below need ten
        // such frames in a row.
        ASSERT_EQ(audio_source_pull(s, &d, &n, &pts, 2000), 1) << i;
        EXPECT_GT(n, 0u);
        EXPECT_LT(n, 400u);  // 64 kbit/s in 20 ms is 160 bytes
        // the first frame is shortened by the encoder's look-ahead
        if (i == 1) {
            EXPECT_GT(pts, last);
        } else if (i > 1) {
            // From the third frame on, each pts lies exactly one 20 ms Opus frame after the one
            // before.
            EXPECT_EQ(pts - last, 20 * GST_MSECOND) << i;
        }
        last = pts;
    }
    // The caps are read only now, after frames have passed, because the sink pad has no current
    // caps before negotiation.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    ASSERT_NE(caps, nullptr);
    GstStructure* st = gst_caps_get_structure(caps, 0);
    EXPECT_STREQ(gst_structure_get_name(st), "audio/x-opus");
    int channels = 0, rate = 0;
    gst_structure_get_int(st, "channels", &channels);
    gst_structure_get_int(st, "rate", &rate);
    EXPECT_EQ(channels, 1);
    EXPECT_EQ(rate, 48000);
    gst_caps_unref(caps);
    gst_object_unref(pad);

    const uint8_t* d = nullptr;
    size_t n = 0;
    // Right after the ten frames, a pull with a zero timeout finds nothing and returns 0 at once.
    // A pull with no data out-pointer returns 0 as well.
    EXPECT_EQ(audio_source_pull(s, &d, &n, nullptr, 0), 0);
    EXPECT_EQ(audio_source_pull(s, nullptr, &n, nullptr, 100), 0);
    audio_source_stop(s);
}

TEST(AudioSource, FlushDropsFramesHeldWhileNobodyPulled)
{
    audio_source* s = audio_source_start("test", nullptr);
    ASSERT_NE(s, nullptr);
    // Nobody pulls for a while: eight frames wait in the sink, the rest
    // of the pipeline stalls behind them.
    ASSERT_TRUE(eventually([&] { return running_time(s) > 500 * GST_MSECOND; }));
    // The running time at the flush. The first frame pulled after it may be at most 60 ms, three
    // 20 ms frames, older than this.
    const uint64_t opened_at = running_time(s);
    // Flush reports how many held frames it dropped; the stall above leaves at least one.
    EXPECT_GE(audio_source_flush(s), 1);
    const uint8_t* d = nullptr;
    size_t n = 0;
    uint64_t pts = 0;
    ASSERT_EQ(audio_source_pull(s, &d, &n, &pts, 2000), 1);
    EXPECT_GE(pts + 60 * GST_MSECOND, opened_at) << "stale frame: pts " << pts / GST_MSECOND << " ms, opened at "
                                                 << opened_at / GST_MSECOND << " ms";
    uint64_t next = 0;
    ASSERT_EQ(audio_source_pull(s, &d, &n, &next, 2000), 1);
    // The frame after it follows by exactly one frame length, so the flush left the stream
    // continuous.
    EXPECT_EQ(next - pts, 20 * GST_MSECOND);
    audio_source_stop(s);
}

TEST(AudioSource, StartFailures)
{
    struct {
        const char* device;
        const char* error;
    } cases[] = {
        {nullptr, "no ALSA device"},
        {"", "no ALSA device"},
        {"plughw:97,0", "audio pipeline failed to reach PLAYING"},
    };
    for (const auto& c : cases) {
        std::string error;
        // Each bad device must fail with its own error text. The message names the device, or
        // "(null)" for the null pointer, because streaming a null char* is undefined.
        EXPECT_EQ(audio_source_start(c.device, &error), nullptr) << (c.device ? c.device : "(null)");
        EXPECT_EQ(error, c.error);
    }
    // A null error pointer is accepted on failure too.
    EXPECT_EQ(audio_source_start("", nullptr), nullptr);
}

}  // namespace
