/*
 * Produces live H.264 access units for the sender from a V4L2 camera or a test pattern through one
 * GStreamer pipeline. The chain runs from capture, through an optional JPEG decode or format
 * conversion, a frame-rate limiter and a one-buffer leaky queue, to the board encoder or x264, a
 * parser and an appsink that keeps only the newest unit. Start picks the chain from the camera's
 * probed 720p mode, builds, configures and links the elements, plays the pipeline and waits for a
 * first unit. Pull copies each unit into the source record and learns the SPS and PPS text for the
 * SDP from the first unit that carries both. A key-frame request reaches the encoder through a pad
 * probe, and a bus error flag makes the next pull restart the pipeline.
 */
#include "video/sources/mpp_h264_source.h"
#include "video/sources/capture_time.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/delay.h"
#include "platform/fileroot.h"
#include "video/sources/gst_owned.h"
#include "video/sources/v4l2_capture.h"

namespace {

// Output is 720p at 24 fps, while the test pattern runs at 640x480. A GOP of 72 frames is three
// seconds at 24 fps.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 24;
constexpr int kTestWidth = 640;
constexpr int kTestHeight = 480;
constexpr int kGop = 72;
// Starting rate, floor and ceiling in bit/s; mpp_h264_rate_for clamps every request into this
// range.
constexpr unsigned kInitialBps = 1400000;
constexpr unsigned kMinBps = 500000;
constexpr unsigned kMaxBps = 3200000;
// Waits in milliseconds for the first unit after a start and after a restart.
constexpr int kWarmupMs = 8000;
constexpr int kRecoverWarmupMs = 5000;
constexpr int kRecoverPauseMs = 300;
// An ordinary pull waits 101 ms unless told otherwise, and a key-frame pull waits at least 2 s and
// then 500 ms more for any unit. kMaxUnusable bounds how many unmapped or unwanted units one pull
// throws away.
constexpr int kDefaultPullMs = 101;
constexpr int kIdrPullMs = 2000;
constexpr int kIdrDrainMs = 500;
constexpr int kMaxUnusable = 20;

// Test hooks, read while the pipeline is built and in the sink probe; they are null in normal
// runs.
std::atomic<capture_factory_fn_t> s_capture_factory{nullptr};
std::atomic<unit_filter_fn_t> s_unit_filter{nullptr};

// raw: NV12 as the camera gives it; yuyv: converted to NV12 in software.
enum class chain_t { test, raw, yuyv, mjpeg };

// Start codes: 00 00 01 or 00 00 00 01. Returns the offset of the start
// code's first byte at or after `from`, and its length; the search stops
// three bytes before the end.
bool next_start_code(const uint8_t* d, size_t size, size_t from, size_t* at, size_t* len)
{
    for (size_t i = from; i + 3 < size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0)
            continue;
        // The four-byte form is tried only after the three-byte one fails at the same offset, so
        // 00 00 00 01 is found at its first zero, with length 4.
        if (d[i + 2] == 1) {
            *at = i;
            *len = 3;
            return true;
        }
        if (d[i + 2] == 0 && d[i + 3] == 1) {
            *at = i;
            *len = 4;
            return true;
        }
    }
    return false;
}

// Calls fn(nal_type, nal_begin, nal_size) for each NAL until fn says stop.
template <typename F>
void for_each_nal(const uint8_t* d, size_t size, F fn)
{
    // Each NAL runs from after its start code to the next start code or the end of the data. Bytes
    // before the first code are ignored, and zero-length NALs are skipped without a call to fn.
    size_t at, len;
    if (!next_start_code(d, size, 0, &at, &len))
        return;
    for (;;) {
        size_t begin = at + len;
        size_t next_at, next_len;
        bool more = next_start_code(d, size, begin, &next_at, &next_len);
        size_t end = more ? next_at : size;
        if (begin < end && !fn(d[begin] & 0x1f, d + begin, end - begin))
            return;
        if (!more)
            return;
        at = next_at;
        len = next_len;
    }
}

const char* factory_name(GstElement* e)
{
    GstElementFactory* f = e ? gst_element_get_factory(e) : nullptr;
    // An element with no factory gives "", so name comparisons simply fail.
    return f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
}

bool has_property(GstElement* e, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(e), name) != nullptr;
}

void set_arg(GstElement* e, const char* name, const char* value)
{
    // Properties the element lacks are skipped silently, so one configuration suits encoder and
    // source builds that offer different properties.
    if (has_property(e, name))
        gst_util_set_object_arg(G_OBJECT(e), name, value);
}

void set_caps(GstElement* capsfilter, const char* text)
{
    GstCaps* caps = gst_caps_from_string(text);
    g_object_set(capsfilter, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void fail(std::string* error, const char* text)
{
    if (error)
        *error = text;
}

// Runs on every buffer entering the encoder's sink pad, on the streaming thread. While a request
// is pending it sends the encoder an upstream force-key-unit event with all headers and the
// current request count. The flag clears only when the event is accepted, so a refused request is
// tried again on the next buffer.
GstPadProbeReturn keyframe_probe(GstPad*, GstPadProbeInfo*, gpointer p)
{
    auto* s = static_cast<mpp_h264_source*>(p);
    if (!s->idr_pending.load())
        return GST_PAD_PROBE_OK;
    unsigned count = s->idr_count.load();
    GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, count);
    if (gst_element_send_event(s->enc, ev)) {
        s->idr_pending.store(0);
        my_zlog_info("mpp_h264_source: IDR armed in-stream (%u)", count);
    } else {
        my_zlog_warn("mpp_h264_source: in-stream IDR not handled");
    }
    return GST_PAD_PROBE_OK;
}

// Tests: units the filter refuses never reach the sink.
GstPadProbeReturn unit_filter_probe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    const unit_filter_fn_t keep = s_unit_filter.load();
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo m;
    // Without a filter, or with an unmappable buffer, the unit passes.
    if (!keep || !buf || !gst_buffer_map(buf, &m, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    const bool kept = keep(m.data, m.size);
    gst_buffer_unmap(buf, &m);
    return kept ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
}

// Handles an error only by setting pipeline_error; the restart happens in the next pull, on the
// pulling thread. Warnings and end of stream are only logged.
gboolean bus_cb(GstBus*, GstMessage* msg, gpointer p)
{
    auto* s = static_cast<mpp_h264_source*>(p);
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR: {
        GError* err = nullptr;
        char* dbg = nullptr;
        gst_message_parse_error(msg, &err, &dbg);
        my_zlog_error("mpp_h264_source: pipeline error: %s (%s), recovering", err ? err->message : "unknown",
                      dbg ? dbg : "");
        s->pipeline_error.store(1);
        g_clear_error(&err);
        g_free(dbg);
        break;
    }
    case GST_MESSAGE_WARNING: {
        GError* err = nullptr;
        char* dbg = nullptr;
        gst_message_parse_warning(msg, &err, &dbg);
        my_zlog_warn("mpp_h264_source: pipeline warning: %s (%s)", err ? err->message : "unknown", dbg ? dbg : "");
        g_clear_error(&err);
        g_free(dbg);
        break;
    }
    case GST_MESSAGE_EOS:
        my_zlog_warn("mpp_h264_source: pipeline EOS");
        break;
    default:
        break;
    }
    return G_SOURCE_CONTINUE;
}

// The base64 of the first SPS and the first PPS of a unit; nothing unless both.
bool sprop_parts(const uint8_t* d, size_t size, std::string* sps_b64, std::string* pps_b64)
{
    const uint8_t *sps = nullptr, *pps = nullptr;
    size_t sps_n = 0, pps_n = 0;
    // The walk stops as soon as both are found. The base64 covers the NAL bytes from the header
    // byte on, without start codes.
    for_each_nal(d, size, [&](int type, const uint8_t* nal, size_t n) {
        if (type == 7 && !sps) {
            sps = nal;
            sps_n = n;
        } else if (type == 8 && !pps) {
            pps = nal;
            pps_n = n;
        }
        return !(sps && pps);
    });
    if (!sps || !pps)
        return false;
    char* a = g_base64_encode(sps, sps_n);
    char* b = g_base64_encode(pps, pps_n);
    *sps_b64 = a;
    *pps_b64 = b;
    g_free(a);
    g_free(b);
    return true;
}

void capture_sprop(mpp_h264_source* s)
{
    // Learned once: after the pointer is published it never changes until free_source frees it.
    // Units of four bytes or fewer are not scanned.
    if (s->sprop.load(std::memory_order_acquire) || s->au_size <= 4)
        return;
    std::string a, b;
    if (!sprop_parts(s->au.data(), s->au_size, &a, &b))
        return;
    my_zlog_info("mpp_h264_source: captured sprop for SDP (%zu+%zu b64)", a.size(), b.size());
    // The text is "SPS,PPS" in base64. The release store pairs with the acquire load in
    // mpp_h264_source_get_sprop, so a reader on another thread sees the whole string.
    s->sprop.store(g_strdup_printf("%s,%s", a.c_str(), b.c_str()), std::memory_order_release);
}

// One access unit within timeout_ms: 1 with the unit in the record's buffer.
int sample_pull(mpp_h264_source* s, bool want_idr, int timeout_ms, int* is_idr_out, uint64_t* pts_out)
{
    // The deadline covers the whole call, so discarded units do not stretch it. The time left is
    // rounded down to whole milliseconds, so less than 1 ms left ends the pull.
    const gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout_ms) * 1000;
    int unusable = 0;
    for (;;) {
        gint64 remaining_ms = (deadline - g_get_monotonic_time()) / 1000;
        if (remaining_ms <= 0)
            return 0;
        GstSample* sample =
            gst_app_sink_try_pull_sample(GST_APP_SINK(s->sink), static_cast<GstClockTime>(remaining_ms) * GST_MSECOND);
        if (!sample) {
            if (g_get_monotonic_time() >= deadline)
                return 0;
            continue;
        }
        uint64_t pts;
        {
            const gst_mapped_sample unit(sample);
            if (!unit.mapped()) {
                // Unmapped samples and, with want_idr, non-IDR units share one counter; at 20 the
                // pull gives up even with time left.
                if (++unusable >= kMaxUnusable)
                    return 0;
                continue;
            }
            // The buffer only grows, so its capacity can exceed the unit; au_size is the unit's
            // length.
            if (s->au.size() < unit.size())
                s->au.resize(unit.size());
            std::memcpy(s->au.data(), unit.data(), unit.size());
            s->au_size = unit.size();
            pts = unit.pts();
            s->last_capture_us = sample_capture_us(s->pipeline, unit.sample());
        }

        capture_sprop(s);
        const int idr = h264_access_unit_is_idr(s->au.data(), s->au_size);
        if (!want_idr || idr) {
            if (is_idr_out)
                *is_idr_out = idr;
            if (pts_out)
                *pts_out = pts;
            return 1;
        }
        if (++unusable >= kMaxUnusable)
            return 0;
    }
}

void queue_keyframe_request(mpp_h264_source* s)
{
    // idr_count numbers the requests, and the probe sends the current count with its event.
    unsigned n = s->idr_count.fetch_add(1) + 1;
    s->idr_pending.store(1);
    my_zlog_info("mpp_h264_source: IDR queued (%u)", n);
}

void free_source(mpp_h264_source* s)
{
    // The bus watch goes first; then the pipeline is stopped and unreffed, and the sprop text and
    // the record are freed.
    if (s->bus_watch_id)
        g_source_remove(s->bus_watch_id);
    if (s->pipeline) {
        gst_element_set_state(s->pipeline, GST_STATE_NULL);
        gst_object_unref(s->pipeline);
    }
    g_free(s->sprop.load());
    delete s;
}

GstElement* make(const char* factory, const char* name, bool* missing)
{
    // missing is only ever set, never cleared, so one failed element anywhere fails the whole
    // build.
    GstElement* e = gst_element_factory_make(factory, name);
    if (!e)
        *missing = true;
    return e;
}

}  // namespace

int h264_access_unit_is_idr(const uint8_t* data, size_t size)
{
    int result = 0;
    // Walks the NALs until the first IDR slice (result 1) or the first type 1 slice (result 0),
    // passing over delimiters, parameter sets and SEI. Example: AUD SPS PPS IDR gives 1; AUD
    // P-slice gives 0.
    for_each_nal(data, size, [&](int type, const uint8_t*, size_t) {
        if (type == 5) {
            result = 1;
            return false;
        }
        return type != 1;
    });
    return result;
}

std::optional<std::string> h264_access_unit_sprop(const uint8_t* data, size_t size)
{
    std::string a, b;
    // A size of four bytes or less is refused outright, as in capture_sprop.
    if (size <= 4 || !sprop_parts(data, size, &a, &b))
        return std::nullopt;
    return a + "," + b;
}

mpp_rate_t mpp_h264_rate_for(unsigned bps)
{
    // Example: 1400000 gives bps 1400000, min 1120000, max 1512000. 3200000 gives max min(3456000,
    // 3200000) = 3200000. 400000 is clamped to 500000, with min 500000.
    unsigned v = std::clamp(bps, kMinBps, kMaxBps);
    unsigned lo = std::max(static_cast<unsigned>(v * 0.8), kMinBps);
    unsigned hi = std::min(static_cast<unsigned>(v * 1.08), kMaxBps);
    return {v, lo, hi};
}

void mpp_h264_source_set_capture_factory_for_test(capture_factory_fn_t fn) { s_capture_factory.store(fn); }

void mpp_h264_source_set_unit_filter_for_test(unit_filter_fn_t fn) { s_unit_filter.store(fn); }

namespace {

// What the device asks for: the test pattern, or the camera in its raw
// NV12, MJPEG or YUYV 720p mode.
struct chain_plan {
    chain_t chain = chain_t::test;
    std::string path;
    // 30 only for mode 3 (see choose_chain); otherwise 24.
    int capture_fps = kFps;
    int open_error = 0;  // errno of a camera that could not be opened
};

// The record until it is handed out: freed with its pipeline on every
// early return.
struct source_free {
    // Frees the record with free_source, which also stops its pipeline.
    void operator()(mpp_h264_source* s) const { free_source(s); }
};
using source_ptr = std::unique_ptr<mpp_h264_source, source_free>;

// jpegdec, decoder_name and mjpeg_missing are set only on the MJPEG chain. vrate, caps_nv12 and vq
// are made here but listed later by add_tail, after the capture elements.
struct capture_t {
    GstElement* vsrc = nullptr;
    GstElement* caps_in = nullptr;
    GstElement* jpegdec = nullptr;
    const char* decoder_name = "";
    bool mjpeg_missing = false;
    GstElement* vrate = nullptr;
    GstElement* caps_nv12 = nullptr;
    GstElement* vq = nullptr;
};

// caps_prof exists only with x264; use_mpp tells configure_encoder which property set to apply.
struct encoder_t {
    GstElement* enc = nullptr;
    GstElement* caps_prof = nullptr;
    bool use_mpp = false;
    GstElement* parse = nullptr;
    GstElement* caps_h264 = nullptr;
    GstElement* eq = nullptr;
    GstElement* sink = nullptr;
};

// The 720p mode of a camera, or false (with the error) when it has none.
bool probe_camera(const std::string& path, int* mode, int* open_error, std::string* error)
{
    *mode = probe_720p_capture_mode(path.c_str(), open_error);
    // Mode 0 means the probe found no usable 720p mode; open_error then says whether the camera
    // could be opened at all.
    if (*mode != 0)
        return true;
    fail(error, "no 720p capture mode on camera");
    return false;
}

// "test", or "auto" or null with no V4L2 device found, keeps the test chain, and an empty name
// fails. Any other name is probed as a camera path. Modes map as 1 to raw NV12, 4 to YUYV, 2 and 3
// to MJPEG, and mode 3 also captures at 30 fps.
bool choose_chain(const char* device, chain_plan* p, std::string* error)
{
    int mode = 0;
    if (device && std::strcmp(device, "test") == 0) {
        p->chain = chain_t::test;
    } else if (!device || std::strcmp(device, "auto") == 0) {
        std::optional<std::string> picked = pick_v4l2_capture_device();
        if (!picked) {
            // No device found is not an error: the test pattern is streamed, and
            // say_camera_outcome reports it.
            my_zlog_warn("mpp_h264_source: no V4L2 device, videotestsrc");
        } else {
            p->path = *picked;
            my_zlog_info("mpp_h264_source: auto V4L2 %s", p->path.c_str());
            if (!probe_camera(p->path, &mode, &p->open_error, error))
                return false;
        }
    } else if (!*device) {
        fail(error, "no 720p capture mode on camera");
        return false;
    } else {
        p->path = device;
        if (!probe_camera(p->path, &mode, &p->open_error, error))
            return false;
    }
    if (mode == 1)
        p->chain = chain_t::raw;
    else if (mode == 4)
        p->chain = chain_t::yuyv;
    else if (mode == 2 || mode == 3)
        p->chain = chain_t::mjpeg;
    p->capture_fps = mode == 3 ? 30 : kFps;
    return true;
}

// The source, its caps and for MJPEG the decoder, then the frame-rate
// limiter, the NV12 caps and the queue before the encoder.
capture_t build_capture(const chain_plan& p, gst_element_list* elems, bool* missing)
{
    // Elements go into the list in link order. For a camera, the capture factory hook, when set,
    // replaces v4l2src.
    capture_t c;
    if (p.chain == chain_t::test) {
        c.vsrc = elems->add(make("videotestsrc", "vsrc", missing));
        elems->add(make("videoconvert", "conv", missing));
    } else {
        capture_factory_fn_t factory = s_capture_factory.load();
        c.vsrc = elems->add(factory ? factory(p.path.c_str()) : gst_element_factory_make("v4l2src", "vsrc"));
        if (!c.vsrc)
            *missing = true;
        c.caps_in = elems->add(make("capsfilter", "caps_in", missing));
    }
    if (p.chain == chain_t::yuyv)
        elems->add(make("videoconvert", "yuyvconv", missing));
    if (p.chain == chain_t::mjpeg) {
        // Made directly, not through make: a missing parser or decoder is recorded in
        // mjpeg_missing, which start_source reports as a link failure rather than a create
        // failure.
        GstElement* jpegparse = elems->add(gst_element_factory_make("jpegparse", "jpegparse"));
        c.jpegdec = gst_element_factory_make("mppjpegdec", "jpegdec");
        c.decoder_name = "mppjpegdec";
        GstElement* jpegconv = nullptr;
        if (!c.jpegdec) {
            // jpegdec gives I420 or the camera's own layout, never NV12.
            c.jpegdec = gst_element_factory_make("jpegdec", "jpegdec");
            c.decoder_name = "jpegdec";
            // The extra videoconvert is added only with the software jpegdec, to bring its output
            // to NV12.
            if (c.jpegdec)
                jpegconv = make("videoconvert", "jpegconv", missing);
        }
        c.mjpeg_missing = !jpegparse || !c.jpegdec;
        elems->add(c.jpegdec);
        if (jpegconv)
            elems->add(jpegconv);
    }
    // Made but not listed yet; add_tail places them after the capture elements, ahead of the
    // encoder.
    c.vrate = make("videorate", "vrate", missing);
    c.caps_nv12 = make("capsfilter", "caps_nv12", missing);
    c.vq = make("queue", "vq", missing);
    return c;
}

// The Rockchip encoder for a camera, x264 where it is missing or for the
// test pattern; then the parser, its caps, the queue and the appsink.
encoder_t choose_encoder(chain_t chain, bool* missing)
{
    encoder_t e;
    // The test pattern always uses x264.
    if (chain != chain_t::test) {
        e.enc = gst_element_factory_make("mpph264enc", "enc");
        if (e.enc) {
            e.use_mpp = true;
            my_zlog_info("mpp_h264_source: mpph264enc %dx%d@%dfps GOP=%d Baseline/CBR", kWidth, kHeight, kFps, kGop);
        } else {
            my_zlog_warn("mpp_h264_source: mpph264enc unavailable");
        }
    }
    if (!e.enc) {
        e.enc = make("x264enc", "enc", missing);
        if (e.enc)
            my_zlog_info("mpp_h264_source: x264enc software fallback (baseline, matches SDP)");
        // The SDP announces constrained baseline; x264 picks High unless told.
        e.caps_prof = make("capsfilter", "caps_prof", missing);
    }
    e.parse = make("h264parse", "parse", missing);
    e.caps_h264 = make("capsfilter", "caps_h264", missing);
    e.eq = make("queue", "eq", missing);
    e.sink = make("appsink", "sink", missing);
    return e;
}

void add_tail(const capture_t& c, const encoder_t& e, gst_element_list* elems)
{
    // This order is the link order: limiter, NV12 caps, queue, encoder, optional profile caps,
    // parser, stream caps, queue, sink.
    for (GstElement* x : {c.vrate, c.caps_nv12, c.vq, e.enc})
        elems->add(x);
    if (e.caps_prof)
        elems->add(e.caps_prof);
    for (GstElement* x : {e.parse, e.caps_h264, e.eq, e.sink})
        elems->add(x);
}

// The raw capture caps in the camera's own format, at whatever rate of 24
// or more its 720p mode has: the limiter brings it to 24.
void raw_capture_caps(char* out, size_t n, const char* format)
{
    // The frame rate is the range 24 to 1000 fps, so any camera mode at or above 24 negotiates.
    std::snprintf(out, n, "video/x-raw,format=%s,width=%d,height=%d,framerate=[%d/1,%d/1]", format, kWidth, kHeight,
                  kFps, 1000);
}

void configure_capture(const chain_plan& p, const capture_t& c)
{
    char text[160];
    if (p.chain == chain_t::test) {
        g_object_set(c.vsrc, "is-live", TRUE, nullptr);
        std::snprintf(text, sizeof text, "video/x-raw,format=NV12,width=%d,height=%d,framerate=%d/1", kTestWidth,
                      kTestHeight, kFps);
    } else {
        // Device, timestamping and buffer properties are set only on a real v4l2src; an element
        // from the test factory is left as made.
        if (std::strcmp(factory_name(c.vsrc), "v4l2src") == 0) {
            std::string dev_path = root_path(p.path);
            g_object_set(c.vsrc, "device", dev_path.c_str(), "do-timestamp", TRUE, nullptr);
            set_arg(c.vsrc, "io-mode", "2");
            set_arg(c.vsrc, "buffer-size", "1024");  // the board's capture stack only
        }
        char in[160];
        if (p.chain == chain_t::raw)
            raw_capture_caps(in, sizeof in, "NV12");
        else if (p.chain == chain_t::yuyv)
            raw_capture_caps(in, sizeof in, "YUY2");
        else
            std::snprintf(in, sizeof in, "image/jpeg,width=%d,height=%d,framerate=%d/1", kWidth, kHeight,
                          p.capture_fps);
        set_caps(c.caps_in, in);
        // Every camera chain ends in 720p NV12 at 24 fps before the encoder.
        std::snprintf(text, sizeof text, "video/x-raw,format=NV12,width=%d,height=%d,framerate=%d/1", kWidth, kHeight,
                      kFps);
    }
    // Decoder options apply only to mppjpegdec.
    if (p.chain == chain_t::mjpeg && std::strcmp(c.decoder_name, "mppjpegdec") == 0) {
        set_arg(c.jpegdec, "format", "23");
        set_arg(c.jpegdec, "fast-mode", "true");
    }
    // drop-only: the limiter only discards frames above 24 fps and never duplicates frames to fill
    // gaps.
    g_object_set(c.vrate, "max-rate", kFps, "drop-only", TRUE, nullptr);
    set_caps(c.caps_nv12, text);
    // vq holds one frame (83333333 ns is two frame times at 24 fps). Being leaky downstream, it
    // drops the older frame when a new one arrives while the encoder is busy.
    g_object_set(c.vq, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(83333333),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(c.vq), "leaky", "downstream");
}

void configure_encoder(const encoder_t& e)
{
    if (e.use_mpp) {
        // The board encoder starts with the rate window for 1400000 bit/s: 1120000 to 1512000.
        const mpp_rate_t r = mpp_h264_rate_for(kInitialBps);
        set_arg(e.enc, "gop", std::to_string(kGop).c_str());
        set_arg(e.enc, "rc-mode", "1");
        set_arg(e.enc, "bps", std::to_string(r.bps).c_str());
        set_arg(e.enc, "bps-min", std::to_string(r.bps_min).c_str());
        set_arg(e.enc, "bps-max", std::to_string(r.bps_max).c_str());
        set_arg(e.enc, "header-mode", "1");
        set_arg(e.enc, "profile", "66");
        set_arg(e.enc, "level", "31");
        set_arg(e.enc, "qos", "true");
        set_arg(e.enc, "zero-copy-pkt", "true");
    } else {
        gst_util_set_object_arg(G_OBJECT(e.enc), "tune", "zerolatency");
        gst_util_set_object_arg(G_OBJECT(e.enc), "speed-preset", "ultrafast");
        // x264 takes its bitrate in kbit/s: 1400000 / 1000 = 1400. Its key-frame interval is the
        // same 72-frame GOP.
        g_object_set(e.enc, "bitrate", kInitialBps / 1000, "key-int-max", static_cast<guint>(kGop), "byte-stream",
                     TRUE, nullptr);
        set_caps(e.caps_prof, "video/x-h264,profile=constrained-baseline");
    }
    // With config-interval -1, the parser puts SPS and PPS in front of every IDR frame, so each
    // key frame carries them.
    g_object_set(e.parse, "config-interval", -1, nullptr);
    set_caps(e.caps_h264, "video/x-h264,stream-format=byte-stream,alignment=au");
    // eq holds one unit (41666666 ns is one frame time at 24 fps) and is not leaky, so encoded
    // units wait for the sink instead of being lost in the queue.
    g_object_set(e.eq, "max-size-buffers", 1u, "max-size-bytes", 0u, "max-size-time", static_cast<guint64>(41666666),
                 nullptr);
    gst_util_set_object_arg(G_OBJECT(e.eq), "leaky", "no");
    // The sink keeps only the newest unit and drops older ones, and with sync FALSE it hands units
    // out as soon as they arrive.
    g_object_set(e.sink, "emit-signals", FALSE, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
}

// Into the pipeline in order, linked, playing, and warmed up with a first
// access unit.
bool link_and_start(mpp_h264_source* s, gst_element_list* elems, chain_t chain, std::string* error)
{
    const std::vector<GstElement*>& v = elems->items();
    // Every listed element goes into the bin first, which takes it out of the list's cleanup; then
    // neighbours are linked pairwise in list order.
    for (GstElement* e : v)
        gst_bin_add(GST_BIN(s->pipeline), e);
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        if (!gst_element_link(v[i], v[i + 1])) {
            fail(error, chain == chain_t::test  ? "failed to link test chain"
                        : chain == chain_t::raw ? "failed to link raw NV12 chain"
                        : chain == chain_t::yuyv ? "failed to link raw YUYV chain"
                                                : "failed to link MJPEG 720p chain");
            return false;
        }
    }
    // The probe sits on the encoder's input, so the force-key-unit event travels upstream from
    // there into the encoder.
    if (GstPad* pad = gst_element_get_static_pad(s->enc, "sink")) {
        s->probe_id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, keyframe_probe, s, nullptr);
        gst_object_unref(pad);
    }
    if (s_unit_filter.load())
        if (GstPad* pad = gst_element_get_static_pad(s->sink, "sink")) {
            gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, unit_filter_probe, nullptr, nullptr);
            gst_object_unref(pad);
        }
    // A latency of 0 keeps the pipeline from adding a delay for the live sources.
    gst_pipeline_set_latency(GST_PIPELINE(s->pipeline), 0);
    if (gst_element_set_state(s->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail(error, "pipeline failed to reach PLAYING");
        return false;
    }
    GstBus* bus = gst_element_get_bus(s->pipeline);
    // The watch id is kept so that free_source can remove the watch.
    s->bus_watch_id = gst_bus_add_watch(bus, bus_cb, s);
    gst_object_unref(bus);

    int idr = 0;
    const bool warm = sample_pull(s, false, kWarmupMs, &idr, nullptr);
    // The sink keeps only the newest unit: on a busy machine the first key
    // frame can be replaced before this pull. Ask for another, so that the
    // parameter sets are known before the first offer is answered. Any unit
    // shows the encoder works, though: a board encoder may keep the request
    // for its next interval, and the sender asks for a key frame again when
    // a peer joins.
    if (warm && !idr) {
        queue_keyframe_request(s);
        if (!sample_pull(s, true, kWarmupMs, &idr, nullptr))
            my_zlog_warn("mpp_h264_source: no key frame during warmup, the encoder sends one later");
    }
    // A failed warmup returns with the pipeline still in the record, and the caller's owner stops
    // and frees it.
    if (!warm) {
        fail(error, "encoder warmup timeout (no frame in 8s)");
        my_zlog_error("mpp_h264_source: warmup failed, check camera /dev/video*");
        return false;
    }
    my_zlog_info("mpp_h264_source: warmup OK first_au=%zu bytes idr=%d", s->au_size, idr);
    return true;
}

mpp_h264_source* start_source(const char* device, chain_plan& plan, std::string* error)
{
    if (!choose_chain(device, &plan, error))
        return nullptr;

    // Until it is released, this owner frees the record and its pipeline on every early return.
    source_ptr s(new mpp_h264_source);
    s->device = device ? device : "auto";
    s->pipeline = gst_pipeline_new("mpp-h264-pipe");
    bool missing = !s->pipeline;
    // After s: what no bin took is dropped while the pipeline still stands.
    gst_element_list elems;
    const capture_t cap = build_capture(plan, &elems, &missing);
    const encoder_t enc = choose_encoder(plan.chain, &missing);
    add_tail(cap, enc, &elems);
    s->use_mpp = enc.use_mpp ? 1 : 0;
    // An MJPEG chain missing its parser or decoder is reported as a link failure.
    if (missing || (plan.chain == chain_t::mjpeg && cap.mjpeg_missing)) {
        fail(error, missing ? "GStreamer element create failed" : "failed to link MJPEG 720p chain");
        return nullptr;
    }
    if (plan.chain == chain_t::raw)
        my_zlog_info("mpp_h264_source: 720p NV12 direct capture (no JPEG decode)");
    else if (plan.chain == chain_t::yuyv)
        my_zlog_info("mpp_h264_source: 720p YUYV capture -> videoconvert -> NV12@%dfps", kFps);
    else if (plan.chain == chain_t::mjpeg)
        my_zlog_info("mpp_h264_source: 720p MJPEG@%dfps -> %s -> NV12@%dfps", plan.capture_fps, cap.decoder_name,
                     kFps);
    configure_capture(plan, cap);
    configure_encoder(enc);

    // These pointers borrow elements the pipeline owns and stay valid until free_source.
    s->enc = enc.enc;
    s->parse = enc.parse;
    s->eq = enc.eq;
    s->sink = enc.sink;
    s->vsrc = cap.vsrc;
    if (!link_and_start(s.get(), &elems, plan.chain, error))
        return nullptr;
    my_zlog_info("mpp_h264_source: live encoder started 720p (mpp=%d pre_buf=%d post_buf=%d)", s->use_mpp, 1, 1);
    return s.release();
}

// A vehicle without a picture says so on the terminal too: a camera that
// is missing or cannot be opened is otherwise only in the log.
void say_camera_outcome(const char* device, const chain_plan& plan, bool started, const std::string& error)
{
    // There are four outcomes. A start after an auto-pick that found nothing is a failure notice,
    // and any other start clears the notice. A camera that could not be opened reports its errno.
    // Otherwise the start error is shown with the path, the device name or a quoted "".
    const bool picked = !device || std::strcmp(device, "auto") == 0;
    if (started && picked && plan.path.empty())
        notice_failure("camera", "camera: no V4L2 capture device among /dev/video0-31, streaming a test pattern");
    else if (started)
        notice_cleared("camera");
    else if (plan.open_error)
        notice_failure("camera", "camera " + plan.path + " cannot be opened: " + strerror(plan.open_error));
    else
        notice_failure("camera", "camera " + (!plan.path.empty() ? plan.path
                                              : device && *device ? std::string(device)
                                                                  : std::string("\"\"")) +
                                     ": " + error);
}

}  // namespace

mpp_h264_source* mpp_h264_source_start(const char* device, std::string* error)
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    // The plan is filled even on failure, so the notice can name the path and the errno.
    chain_plan plan;
    std::string why;
    mpp_h264_source* s = start_source(device, plan, &why);
    say_camera_outcome(device, plan, s != nullptr, why);
    if (!s && error)
        *error = why;
    return s;
}

int mpp_h264_source_pull(mpp_h264_source* src, int want_idr, const uint8_t** data, size_t* size, int* is_idr,
                         uint64_t* pts, int timeout_ms)
{
    if (!src || !src->sink || !data || !size)
        return 0;
    // A flagged bus error restarts the pipeline here, on the pulling thread, before any waiting.
    // After a good restart a key-frame request is queued.
    if (src->pipeline_error.load() && src->pipeline) {
        if (mpp_h264_source_recover(src)) {
            src->idr_count.fetch_add(1);
            src->idr_pending.store(1);
        }
    }
    // A zero or negative timeout means 101 ms.
    if (timeout_ms <= 0)
        timeout_ms = kDefaultPullMs;
    int got;
    if (!want_idr) {
        got = sample_pull(src, false, timeout_ms, is_idr, pts);
    } else {
        // A key-frame pull waits at least 2 s, and a request already pending is not queued twice.
        // If no IDR unit comes, any unit within 500 ms is returned instead, so *is_idr may be 0.
        timeout_ms = std::max(timeout_ms, kIdrPullMs);
        if (!src->idr_pending.load())
            queue_keyframe_request(src);
        got = sample_pull(src, true, timeout_ms, is_idr, pts);
        if (!got) {
            my_zlog_warn("mpp_h264_source: IDR wait timeout, drain latest frame");
            got = sample_pull(src, false, kIdrDrainMs, is_idr, pts);
        }
    }
    // *data points into the record's buffer, valid until the next pull or the stop.
    if (got) {
        *data = src->au.data();
        *size = src->au_size;
    }
    return got;
}

void mpp_h264_source_request_keyframe(mpp_h264_source* src)
{
    // A request already pending is not queued again, so repeated calls before the probe fires ask
    // for one key frame.
    if (src && !src->idr_pending.load())
        queue_keyframe_request(src);
}

int64_t mpp_h264_source_last_capture_us(mpp_h264_source* src) { return src ? src->last_capture_us : 0; }

void mpp_h264_source_set_bitrate(mpp_h264_source* src, unsigned bps)
{
    // A bps of 0 is ignored, and the encoder is told apart by factory name. Example: 2000000 gives
    // the board encoder 2000000 with 1600000 to 2160000, and x264 gets 2000.
    if (!src || !src->enc || bps == 0)
        return;
    const mpp_rate_t r = mpp_h264_rate_for(bps);
    const char* f = factory_name(src->enc);
    if (std::strcmp(f, "mpph264enc") == 0) {
        set_arg(src->enc, "bps", std::to_string(r.bps).c_str());
        set_arg(src->enc, "bps-min", std::to_string(r.bps_min).c_str());
        set_arg(src->enc, "bps-max", std::to_string(r.bps_max).c_str());
    } else if (std::strcmp(f, "x264enc") == 0) {
        g_object_set(src->enc, "bitrate", r.bps / 1000, nullptr);
    }
}

int mpp_h264_source_recover(mpp_h264_source* src)
{
    if (!src || !src->pipeline)
        return 0;
    my_zlog_warn("mpp_h264_source: recovering pipeline (NULL -> PLAYING)");
    // The pending request and the error flag are cleared first, so an error raised during the
    // restart sets the flag again for the next pull.
    src->idr_pending.store(0);
    src->pipeline_error.store(0);
    gst_element_set_state(src->pipeline, GST_STATE_NULL);
    // Only a camera that was picked is picked again (it may be back under
    // another node); a configured one stays.
    if (src->vsrc && src->device == "auto" && std::strcmp(factory_name(src->vsrc), "v4l2src") == 0) {
        if (std::optional<std::string> picked = pick_v4l2_capture_device()) {
            std::string now = root_path(*picked);
            char* old = nullptr;
            g_object_get(src->vsrc, "device", &old, nullptr);
            // The device is rewritten only when the picked node differs, and both names are
            // logged.
            if (!old || now != old) {
                g_object_set(src->vsrc, "device", now.c_str(), nullptr);
                my_zlog_warn("mpp_h264_source: recover device changed %s -> %s", old ? old : "(null)", now.c_str());
            }
            g_free(old);
        }
    }
    // Waits 300 ms in the NULL state before playing again.
    delay_ms(kRecoverPauseMs);
    if (gst_element_set_state(src->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        my_zlog_error("mpp_h264_source: recover failed to reach PLAYING");
        return 0;
    }
    // Success needs one unit within 5 s.
    if (!sample_pull(src, false, kRecoverWarmupMs, nullptr, nullptr)) {
        my_zlog_error("mpp_h264_source: recover warmup failed");
        return 0;
    }
    my_zlog_info("mpp_h264_source: recover OK first_au=%zu bytes", src->au_size);
    return 1;
}

int mpp_h264_source_is_mpp_encoder(mpp_h264_source* src) { return src && src->use_mpp ? 1 : 0; }

const char* mpp_h264_source_get_sprop(mpp_h264_source* src)
{
    // Null until a unit carrying both SPS and PPS has been pulled. The text belongs to the source
    // and is freed with it.
    return src ? src->sprop.load(std::memory_order_acquire) : nullptr;
}

void mpp_h264_source_stop(mpp_h264_source* src)
{
    // Stops the pipeline and frees the record; every pointer the source handed out is invalid
    // afterwards.
    if (src)
        free_source(src);
}
