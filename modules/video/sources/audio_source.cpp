/*
 * Runs a GStreamer chain that turns ALSA input or a test tone into Opus frames waiting in an
 * appsink, and hands them out one at a time to the thread that pulls. Start builds the pipeline
 * and sets it playing. Pull copies each frame into the source record and stamps its capture
 * instant. Flush, called as the track opens, empties the queue and sets a running-time threshold,
 * so that later pulls skip frames captured before it. Stop tears the pipeline down.
 */
#include "video/sources/audio_source.h"
#include "video/sources/capture_time.h"

#include <gst/app/gstappsink.h>

#include <cstring>

#include "logger/logger.h"
#include "video/sources/gst_owned.h"

namespace {

// The capsfilter forces 48 kHz, mono, 16-bit input to the encoder, and the encoder runs at 64
// kbit/s.
constexpr int kRate = 48000;
constexpr int kChannels = 1;
constexpr int kBitrate = 64000;
constexpr int kFrameMs = 20;
// A frame that began up to this long before the flush still counts as
// fresh: it was being captured while the track opened.
constexpr uint64_t kFreshSlackNs = 2ull * kFrameMs * GST_MSECOND;

void fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
}

// Running time of the pipeline now, or 0 without a clock.
uint64_t running_time_now(GstElement* pipeline)
{
    GstClock* clock = gst_element_get_clock(pipeline);
    if (!clock)
        return 0;
    GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    GstClockTime base = gst_element_get_base_time(pipeline);
    // Clamped to 0 when the clock reads before the base time; a threshold of 0 turns the
    // stale-frame check in pull off.
    return now > base ? now - base : 0;
}

}  // namespace

audio_source* audio_source_start(const char* device, std::string* error)
{
    if (!device || !*device) {
        fail(error, "no ALSA device");
        return nullptr;
    }
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);

    // The name "test" selects audiotestsrc; every other name goes to alsasrc as its device.
    const bool test = std::strcmp(device, "test") == 0;
    gst_pipeline_ptr pipeline(gst_pipeline_new("audio-pipe"));
    // Declared after the pipeline so that it is destroyed first; on every early return it drops
    // the elements that no bin has taken yet.
    gst_element_list all;
    GstElement* asrc = all.add(gst_element_factory_make(test ? "audiotestsrc" : "alsasrc", "asrc"));
    GstElement* conv = all.add(gst_element_factory_make("audioconvert", "conv"));
    GstElement* resample = all.add(gst_element_factory_make("audioresample", "resample"));
    GstElement* caps_f = all.add(gst_element_factory_make("capsfilter", "caps_f"));
    GstElement* enc = all.add(gst_element_factory_make("opusenc", "enc"));
    GstElement* sink = all.add(gst_element_factory_make("appsink", "sink"));
    // One missing element, or a missing pipeline, fails the whole start, and the owners release
    // whatever was created.
    bool missing = !pipeline;
    for (GstElement* e : all.items())
        missing = missing || !e;
    if (missing) {
        fail(error, "failed to create audio GStreamer elements");
        return nullptr;
    }

    if (test)
        // is-live: the tone comes in real time, as a microphone's frames do.
        g_object_set(asrc, "wave", 0, "freq", 440.0, "is-live", TRUE, nullptr);
    else
        g_object_set(asrc, "device", device, nullptr);
    GstCaps* caps = gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, kRate, "channels", G_TYPE_INT, kChannels,
                                        "format", G_TYPE_STRING, "S16LE", nullptr);
    g_object_set(caps_f, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(enc, "bitrate", kBitrate, "inband-fec", TRUE, nullptr);
    gst_util_set_object_arg(G_OBJECT(enc), "bitrate-type", "0");
    // The 20 ms frame size matches kFrameMs, which the freshness slack is built on.
    gst_util_set_object_arg(G_OBJECT(enc), "frame-size", "20");
    // No signals: frames leave only through pull. With drop FALSE and max-buffers 8, the sink
    // holds the pipeline back once eight frames wait instead of discarding them, so old frames
    // stay queued until a flush.
    g_object_set(sink, "emit-signals", FALSE, "drop", FALSE, "max-buffers", 8u, nullptr);

    // From here the bin owns the elements, so the list's destructor leaves them alone.
    gst_bin_add_many(GST_BIN(pipeline.get()), asrc, conv, resample, caps_f, enc, sink, nullptr);
    if (!gst_element_link_many(asrc, conv, resample, caps_f, enc, sink, nullptr)) {
        fail(error, "failed to link audio chain");
        return nullptr;
    }
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail(error, "audio pipeline failed to reach PLAYING");
        return nullptr;
    }
    auto* src = new audio_source;
    // The pipeline is taken from its owner only after it reached PLAYING; any earlier failure
    // stops it and frees it.
    src->pipeline = pipeline.release();
    src->sink = sink;
    src->enc = enc;
    my_zlog_info("audio_source: started device=%s opus=%uch %uHz %ukbps", device, 1u, 48000u, 64u);
    return src;
}

int audio_source_pull(audio_source* src, const uint8_t** data, size_t* size, uint64_t* pts, int timeout_ms)
{
    if (!src || !src->sink || !data || !size || timeout_ms <= 0)
        return 0;
    // The deadline is in monotonic microseconds, and each pass waits only for what is left, so
    // skipped stale frames do not stretch the total wait.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    for (;;) {
        gint64 remaining_us = deadline - g_get_monotonic_time();
        if (remaining_us <= 0)
            return 0;
        GstSample* sample =
            gst_app_sink_try_pull_sample(GST_APP_SINK(src->sink), static_cast<GstClockTime>(remaining_us) * GST_USECOND);
        if (!sample)
            return 0;
        const gst_mapped_sample frame(sample);
        if (!frame.mapped())
            return 0;
        const GstClockTime ts = frame.pts();
        // Example: with fresh_from at 1.000 s, a frame with PTS 0.950 s gives 0.950 + 0.040 =
        // 0.990 < 1.000 and is dropped, while PTS 0.970 s gives 1.010 and is kept. A frame without
        // a valid PTS is always kept.
        if (src->fresh_from && GST_CLOCK_TIME_IS_VALID(ts) && ts + kFreshSlackNs < src->fresh_from)
            continue;  // captured before the track opened
        // The first frame kept ends the filtering, so no later frame is compared again.
        src->fresh_from = 0;
        // Copied because the mapped sample is unmapped and released at the end of this pass. The
        // pointer handed back stays valid until the next pull.
        src->last.assign(frame.data(), frame.data() + frame.size());
        src->last_capture_us = sample_capture_us(src->pipeline, frame.sample());
        *data = src->last.data();
        *size = src->last.size();
        if (pts)
            *pts = ts;
        return 1;
    }
}

int audio_source_flush(audio_source* src)
{
    if (!src || !src->sink)
        return 0;
    // The threshold is set before draining, so frames still inside the encoder at this point are
    // judged against it by pull.
    src->fresh_from = running_time_now(src->pipeline);
    int n = 0;
    // A zero timeout takes only what is already queued and never waits.
    while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(src->sink), 0)) {
        gst_sample_unref(s);
        ++n;
    }
    return n;
}

int64_t audio_source_last_capture_us(audio_source* src) { return src ? src->last_capture_us : 0; }

void audio_source_stop(audio_source* src)
{
    if (!src)
        return;
    // The pipeline is stopped before it is unreffed; the sink and encoder pointers belong to it
    // and go with it.
    if (src->pipeline) {
        gst_element_set_state(src->pipeline, GST_STATE_NULL);
        gst_object_unref(src->pipeline);
    }
    delete src;
}
