/*
 * Turns a sample's presentation time into an instant on the process monotonic clock. It measures
 * how old the buffer is in pipeline running time, then subtracts that age from the monotonic time
 * read right after the clock.
 */
#include "video/sources/capture_time.h"

int64_t sample_capture_us(GstElement* pipeline, GstSample* sample)
{
    GstBuffer* buf = sample ? gst_sample_get_buffer(sample) : nullptr;
    const GstSegment* seg = sample ? gst_sample_get_segment(sample) : nullptr;
    if (!pipeline || !buf || !seg || seg->format != GST_FORMAT_TIME || !GST_BUFFER_PTS_IS_VALID(buf))
        return 0;
    const GstClockTime captured = gst_segment_to_running_time(seg, GST_FORMAT_TIME, GST_BUFFER_PTS(buf));
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock || !GST_CLOCK_TIME_IS_VALID(captured)) {
        if (clock)
            gst_object_unref(clock);
        return 0;
    }
    const GstClockTime now = gst_clock_get_time(clock);
    const gint64 mono = g_get_monotonic_time();
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline);
    if (now < base)
        return 0;
    // Example: running time now 5.000 s and the buffer at 4.960 s give an age of 40 ms, so the
    // result is the monotonic time now minus 40000 µs.
    const int64_t age_ns = static_cast<int64_t>(now - base) - static_cast<int64_t>(captured);
    return mono - age_ns / 1000;
}
