// The GStreamer sender's pipeline: building and tearing down the session
// and its state, linking its branches into webrtcbin, the buffer probes,
// keyframe requests, ICE state and the local candidates, the signaling
// messages, the bus, and the encoder rate.
#include <gst/video/video.h>
#include <sys/stat.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "core/percent_encode.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "video/gst_sender/gst_sender_internal.h"
#include "video/push_app.h"

namespace gst_sender {

namespace {

// Guards s_state and the app's pipeline, webrtcbin, remote_applied and *_linked fields. The
// s_counters atomics are read and written without it, including from streaming-thread probes.
std::mutex s_mu;
// Session state that other parts of the sender reach through st() and gst_lock(). The build and
// teardown paths reset it, so it describes one session at a time.
gst_state_t s_state;
// Atomic counters and the last video RTP time. The buffer probes update them on streaming threads
// without taking s_mu.
gst_counters_t s_counters;
gst_sender_timings_t s_timings;
// When set, now_us() returns this clock's value instead of the steady clock. recent_rtp and
// media_session_healthy therefore follow it.
std::atomic<int64_t (*)()> s_clock{nullptr};
// The send and burst hooks take precedence over s_route_send and s_route_burst when non-null. When
// neither pair is set, signaling output is dropped.
std::atomic<void (*)(webrtcpush_app*, const char*)> s_send{nullptr};
std::atomic<void (*)(int)> s_burst{nullptr};
std::atomic<void (*)(webrtcpush_app*, const char*)> s_route_send{nullptr};
std::atomic<void (*)(int)> s_route_burst{nullptr};
// When set, build_capture calls it for a camera device instead of creating v4l2src, and adds no
// JPEG decoding.
std::atomic<GstElement* (*)(const char*)> s_capture_factory{nullptr};

// Monotonic microseconds. Differences between two readings are unaffected by wall-clock changes.
int64_t real_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns null when the factory is not installed, and every caller checks for that. The element
// comes back floating: it must either be added to a bin or released with ref_sink plus unref.
GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

// Returns false for a null object. set_prop relies on this check, so a property an element lacks
// is skipped silently instead of raising a GLib warning.
bool has_prop(gpointer obj, const char* name)
{
    return obj && g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

// True for any path stat succeeds on, directories included.
bool path_exists(const std::string& p)
{
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0;
}

// "/dev/videoN" of the first capture device among 0..31: a device counts
// when it has no capability file, or one with a capture bit.
std::optional<std::string> pick_camera()
{
    // Paths are checked under the root prefix, but the returned name is the bare device path. For
    // example, with root "/tmp/r" it checks "/tmp/r/dev/video2" and returns "/dev/video2".
    const std::string& root = fileroot_get();
    for (int n = 0; n < 32; ++n) {
        char dev[32], caps[96];
        std::snprintf(dev, sizeof dev, "/dev/video%d", n);
        std::snprintf(caps, sizeof caps, "/sys/class/video4linux/video%d/device_caps", n);
        if (!path_exists(root + dev))
            continue;
        if (!path_exists(root + caps))
            return std::string(dev);
        // The "e" mode opens the file close-on-exec.
        FILE* f = std::fopen((root + caps).c_str(), "re");
        if (!f)
            continue;
        // Zero-filling the buffer and reading at most sizeof buf - 1 bytes keeps the text
        // nul-terminated for strtoul.
        char buf[64] = {};
        const size_t got = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        if (got == 0)
            continue;
        char* end = nullptr;
        // Base 0 accepts a 0x-prefixed hex value as well as decimal or octal. An empty or
        // unparseable file skips to the next index rather than accepting the device.
        const unsigned long v = std::strtoul(buf, &end, 0);
        if (end == buf)
            continue;
        // The device counts when its capability value shares any bit with the mask.
        if (v & 0x1001)
            return std::string(dev);
    }
    return std::nullopt;
}

// Moving to NULL first stops the streaming threads before the last reference is dropped.
void release_pipeline(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

// The encoder (floating, not yet in a bin) and the raw-video caps string for the capsfilter in
// front of it. enc stays null when no encoder could be created.
struct encoder_choice_t {
    GstElement* enc = nullptr;
    std::string raw_caps;
};

// Tries mpph264enc only when use_mpp is set and a camera is in use. Otherwise it tries x264enc and
// then openh264enc. A camera gets 1280x720 and the test pattern 640x480, both at 24 fps, in NV12
// for mpp and I420 for the others.
encoder_choice_t choose_encoder(webrtcpush_app* app, bool camera)
{
    encoder_choice_t c;
    char caps[128];
    if (app->use_mpp && camera && (c.enc = make("mpph264enc", "enc"))) {
        set_prop_int(c.enc, "gop", 48);
        set_prop_int(c.enc, "rc-mode", 1);
        // The min and max are 0.8x and 1.08x of 1,400,000 (1,120,000 and 1,512,000), the same
        // ratios apply_video_bitrate_bps uses when the rate changes later.
        set_prop_int(c.enc, "bps", 1400000);
        set_prop_int(c.enc, "bps-min", 1120000);
        set_prop_int(c.enc, "bps-max", 1512000);
        set_prop_int(c.enc, "header-mode", 1);
        set_prop_int(c.enc, "profile", 66);
        set_prop_int(c.enc, "level", 31);
        set_prop(c.enc, "qos", "true");
        set_prop(c.enc, "zero-copy-pkt", "true");
        std::snprintf(caps, sizeof caps, "video/x-raw,format=NV12,width=%d,height=%d,framerate=%d/1", 1280, 720, 24);
        c.raw_caps = caps;
        return c;
    }
    // The raw caps are chosen before the software encoders are tried, so they are set even when
    // neither can be made.
    if (camera)
        std::snprintf(caps, sizeof caps, "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1", 1280, 720, 24);
    else
        std::snprintf(caps, sizeof caps, "video/x-raw,format=I420,width=640,height=480,framerate=%d/1", 24);
    c.raw_caps = caps;
    if ((c.enc = make("x264enc", "enc"))) {
        set_prop(c.enc, "tune", "zerolatency");
        set_prop(c.enc, "speed-preset", "ultrafast");
        // x264enc takes kbit/s, so 2200 is 2.2 Mbit/s. apply_video_bitrate_bps divides by 1000 for
        // the same reason.
        set_prop_int(c.enc, "bitrate", 2200);
        set_prop_int(c.enc, "key-int-max", 48);
        set_prop(c.enc, "byte-stream", "true");
        return c;
    }
    if ((c.enc = make("openh264enc", "enc"))) {
        // openh264enc takes bit/s, so the same 2.2 Mbit/s is written out in full here.
        set_prop_int(c.enc, "bitrate", 2200000);
        set_prop_int(c.enc, "max-bitrate", 3200000);
        set_prop_int(c.enc, "gop-size", 48);
        set_prop_int(c.enc, "complexity", 0);
        set_prop_int(c.enc, "rate-control", 1);
        set_prop(c.enc, "enable-frame-skip", "true");
        my_zlog_warn("warning: openh264enc on this board is unreliable; remove --no-mpp to use mpph264enc\n");
        return c;
    }
    return c;
}

// Card and device of "plughw:C,D" or "hw:C,D".
bool alsa_card_device(const std::string& name, int* card, int* dev)
{
    // Accepts only the "plughw:" and "hw:" prefixes. For example, "plughw:1,0" yields card 1,
    // device 0 and true, while "default" returns false without touching the outputs.
    const char* p = name.c_str();
    if (name.rfind("plughw:", 0) == 0)
        p += 7;
    else if (name.rfind("hw:", 0) == 0)
        p += 3;
    else
        return false;
    char tail = 0;
    // A trailing %c catches extra text. "hw:1,0x" scans three fields and is rejected, while
    // "hw:1,0" scans exactly two.
    return std::sscanf(p, "%d,%d%c", card, dev, &tail) == 2;
}

// The audio branch; false (with its warning) when it cannot be built.
bool build_audio(GstElement* pipeline, webrtcpush_app* app)
{
    // "test" pairs audiotestsrc with an identity element in the valve's place. A named device gets
    // a valve created with drop=true. An empty mic name leaves the source and valve null, so the
    // missing-element check returns false.
    const std::string& mic = app->mic_device;
    GstElement* asrc = nullptr;
    GstElement* valve = nullptr;
    int hold = 0;
    int card = 0, dev = 0;
    if (mic == "test") {
        if ((asrc = make("audiotestsrc", "asrc"))) {
            set_prop(asrc, "is-live", "true");
            set_prop_int(asrc, "wave", 0);
            set_prop(asrc, "freq", "440");
        }
        valve = make("identity", "avalve");
    } else if (!mic.empty()) {
        // For the hw/plughw form, pulsesrc is preferred. It reads Pulse's default source, and the
        // card and device go only into the logged hint. Any other name, or a missing pulsesrc,
        // falls through to alsasrc with the name as given.
        const bool pulse_form = alsa_card_device(mic, &card, &dev);
        if (pulse_form) {
            if ((asrc = make("pulsesrc", "asrc"))) {
                set_prop(asrc, "provide-clock", "false");
                set_prop(asrc, "do-timestamp", "true");
                char hint[64];
                std::snprintf(hint, sizeof hint, "alsa_input.hw_%d_%d", card, dev);
                my_zlog_info("webrtcpush mic capture: Pulse default source (ALSA hint %s)", hint);
            } else {
                my_zlog_warn("webrtcpush audio: pulsesrc missing, fallback alsasrc");
            }
        }
        if (!asrc && (asrc = make("alsasrc", "asrc"))) {
            set_prop(asrc, "device", mic.c_str());
            // alsasrc's buffer and latency times are in microseconds, here 40 ms and 10 ms.
            set_prop_int(asrc, "buffer-time", 40000);
            set_prop_int(asrc, "latency-time", 10000);
            set_prop(asrc, "do-timestamp", "true");
            set_prop(asrc, "provide-clock", "false");
            my_zlog_info("webrtcpush audio: alsasrc mic %s (uplink only)", mic.c_str());
        }
        if ((valve = make("valve", "avalve")))
            set_prop(valve, "drop", "true");
        // Only a real device with a source is held. The test source is never held.
        hold = asrc ? 1 : 0;
    }
    GstElement* aq0 = make("queue", "aq0");
    GstElement* aconv = make("audioconvert", "aconv");
    GstElement* ares = make("audioresample", "aresample");
    GstElement* acaps = make("capsfilter", "acaps");
    GstElement* opus = make("opusenc", "opus");
    GstElement* apay = make("rtpopuspay", "apay");
    GstElement* aq = make("queue", "aq");
    // The whole chain in link order. Any null entry means that factory was missing.
    GstElement* all[] = {asrc, valve, aq0, aconv, ares, acaps, opus, apay, aq};
    bool missing = false;
    for (GstElement* e : all)
        missing = missing || !e;
    if (missing) {
        // Sinking and then unreffing drops the floating references of elements that never entered
        // a bin.
        for (GstElement* e : all)
            if (e)
                gst_object_unref(gst_object_ref_sink(e));
        my_zlog_warn("Audio chain missing elements (need opusenc/rtpopuspay/alsasrc). Use --no-audio.\n");
        return false;
    }
    // Both queues are bounded only by time, at 200 ms, with the buffer and byte limits switched
    // off.
    for (GstElement* q : {aq0, aq}) {
        set_prop_int(q, "max-size-buffers", 0);
        set_prop_int(q, "max-size-bytes", 0);
        set_prop_int(q, "max-size-time", 200000000);
        set_prop_int(q, "leaky", 0);
    }
    // Fixes the raw audio to 48 kHz stereo before opusenc.
    GstCaps* caps = gst_caps_from_string("audio/x-raw,rate=48000,channels=2");
    g_object_set(acaps, "caps", caps, nullptr);
    gst_caps_unref(caps);
    set_prop_int(opus, "bitrate", 64000);
    set_prop_int(opus, "frame-size", 20);
    set_prop(opus, "inband-fec", "true");
    for (GstElement* e : all)
        gst_bin_add(GST_BIN(pipeline), e);
    // On a link failure the elements are already in the pipeline. The caller's release_pipeline
    // frees them along with it.
    if (!gst_element_link_many(asrc, valve, aq0, aconv, ares, acaps, opus, apay, aq, nullptr)) {
        my_zlog_warn("Failed to link audio chain\n");
        return false;
    }
    {
        // Published under s_mu so that media_start_idle, try_link_audio_to_webrtc and
        // install_probes can find the branch through ref_state.
        std::lock_guard<std::mutex> lk(s_mu);
        s_state.audio_valve = valve;
        s_state.aqueue = aq;
        s_state.opus_pay = apay;
        s_state.asrc = asrc;
        s_state.hold_alsasrc = hold;
    }
    // With its state locked in NULL, the source stays closed while the pipeline moves to READY and
    // PAUSED. media_start_idle unlocks it and starts it after ICE first connects.
    if (hold) {
        gst_element_set_state(asrc, GST_STATE_NULL);
        gst_element_set_locked_state(asrc, TRUE);
    }
    return true;
}

// The camera to capture from; none for the test pattern.
std::optional<std::string> camera_device(const webrtcpush_app* app)
{
    // "test" selects the test pattern, an empty name or "auto" scans for a device, and anything
    // else is used verbatim as the device path. A scan that finds nothing also ends up on the test
    // pattern.
    if (app->camera == "test")
        return std::nullopt;
    if (app->camera.empty() || app->camera == "auto")
        return pick_camera();
    return app->camera;
}

// The source of the video branch and, for a camera, its JPEG decoding
// (left out when an element of it is missing).
struct video_capture_t {
    // jpeg is true only when all three decoding elements exist. When it is false, the three
    // pointers are null.
    GstElement* src = nullptr;
    GstElement* caps_jpeg = nullptr;
    GstElement* jpegdec = nullptr;
    GstElement* scale = nullptr;
    bool jpeg = false;
};

// The JPEG decoding of a v4l2 camera's 720p stream, or none.
void add_jpeg_decoding(video_capture_t& cap)
{
    cap.caps_jpeg = make("capsfilter", "caps_jpeg");
    cap.jpegdec = make("jpegdec", "jpegdec");
    cap.scale = make("videoscale", "scale");
    // All-or-nothing: if any of the three is missing, the partial set is released below and the
    // source links straight into videoconvert.
    cap.jpeg = cap.caps_jpeg && cap.jpegdec && cap.scale;
    if (cap.jpeg) {
        GstCaps* c = gst_caps_from_string("image/jpeg,width=1280,height=720,framerate=30/1");
        g_object_set(cap.caps_jpeg, "caps", c, nullptr);
        gst_caps_unref(c);
        set_prop(cap.scale, "add-borders", "false");
        set_prop_int(cap.scale, "method", 2);
        return;
    }
    for (GstElement* e : {cap.caps_jpeg, cap.jpegdec, cap.scale})
        if (e)
            gst_object_unref(gst_object_ref_sink(e));
    cap.caps_jpeg = cap.jpegdec = cap.scale = nullptr;
}

// Three cases: an injected factory for a device (no JPEG decoding), v4l2src with JPEG decoding for
// a device, or a live videotestsrc. A null src from any of them makes build_video fail.
video_capture_t build_capture(const std::optional<std::string>& device)
{
    video_capture_t cap;
    auto* factory = s_capture_factory.load();
    if (device && factory) {
        // The injected source is renamed "vsrc" like the other sources, so lookups by name such as
        // gst_sender_element_for_test find it.
        if ((cap.src = factory(device->c_str())))
            gst_object_set_name(GST_OBJECT(cap.src), "vsrc");
    } else if (device) {
        cap.src = make("v4l2src", "vsrc");
        if (cap.src) {
            set_prop(cap.src, "device", device->c_str());
            set_prop(cap.src, "do-timestamp", "true");
        }
        add_jpeg_decoding(cap);
    } else {
        if ((cap.src = make("videotestsrc", "vsrc")))
            set_prop(cap.src, "is-live", "true");
    }
    return cap;
}

// The elements between the capture and the encoder, and after it.
struct video_chain_t {
    GstElement* conv = nullptr;
    GstElement* vrate = nullptr;
    GstElement* caps1 = nullptr;
    GstElement* parse = nullptr;
    GstElement* pay = nullptr;
    GstElement* vq = nullptr;
};

// Any of these may be null. build_video checks each one before linking.
video_chain_t make_video_chain()
{
    video_chain_t ch;
    ch.conv = make("videoconvert", "conv");
    ch.vrate = make("videorate", "vrate");
    ch.caps1 = make("capsfilter", "caps1");
    ch.parse = make("h264parse", "parse");
    ch.pay = make("rtph264pay", "pay");
    ch.vq = make("queue", "vq");
    return ch;
}

// Releases every element made for the branch that is not in the pipeline.
void drop_video(const video_capture_t& cap, const video_chain_t& ch, GstElement* enc)
{
    // Skips nulls. Only elements that never entered the pipeline may be passed here, because their
    // floating references are the ones being dropped.
    for (GstElement* e : {cap.src, cap.caps_jpeg, cap.jpegdec, cap.scale, ch.conv, ch.vrate, ch.caps1, ch.parse,
                          ch.pay, ch.vq, enc})
        if (e)
            gst_object_unref(gst_object_ref_sink(e));
}

// Sets the raw caps chosen with the encoder, has the parser repeat the parameter sets, and keeps
// RTP packets within 1200 bytes.
void configure_video_chain(const video_chain_t& ch, const encoder_choice_t& enc)
{
    GstCaps* c = gst_caps_from_string(enc.raw_caps.c_str());
    g_object_set(ch.caps1, "caps", c, nullptr);
    gst_caps_unref(c);
    set_prop_int(ch.parse, "config-interval", -1);
    set_prop_int(ch.pay, "mtu", 1200);
    // The parser already puts SPS and PPS before every IDR; a second copy
    // from the payloader in the same aggregate packet leaves GStreamer's
    // receivers (openh264dec) unable to decode any frame.
    set_prop_int(ch.pay, "config-interval", 0);
    set_prop_int(ch.pay, "aggregate-mode", 1);
    // A one-buffer queue with no byte or time limit sits in front of the encoder.
    set_prop_int(ch.vq, "max-size-buffers", 1);
    set_prop_int(ch.vq, "max-size-bytes", 0);
    set_prop_int(ch.vq, "max-size-time", 0);
    set_prop_int(ch.vq, "leaky", 2);
}

// x264 picks High unless told; the answer announces constrained baseline.
// The filter that tells it, or null for other encoders.
GstElement* make_profile_filter(GstElement* enc)
{
    GstElement* profile = nullptr;
    // Tested by the encoder's factory name, so an x264enc created under any element name still
    // gets the filter.
    if (std::strcmp(GST_OBJECT_NAME(gst_element_get_factory(enc)), "x264enc") == 0 &&
        (profile = make("capsfilter", "enc_profile"))) {
        GstCaps* pc = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
        g_object_set(profile, "caps", pc, nullptr);
        gst_caps_unref(pc);
    }
    return profile;
}

// Puts the branch into the pipeline and links it up to the payloader.
bool add_and_link_video(GstElement* pipeline, const video_capture_t& cap, const video_chain_t& ch, GstElement* enc,
                        GstElement* profile)
{
    // Order: source, the optional JPEG decoding, convert, rate, raw caps, queue, encoder, the
    // optional profile filter, parser, payloader. The payloader's src pad stays unlinked until
    // try_link_payloader_to_webrtc requests a webrtcbin sink.
    bool linked;
    if (cap.jpeg) {
        // The parser and payloader are added here but linked only after the encoder, so the
        // optional profile filter can go between them.
        gst_bin_add_many(GST_BIN(pipeline), cap.src, cap.caps_jpeg, cap.jpegdec, cap.scale, ch.conv, ch.vrate,
                         ch.caps1, ch.vq, enc, ch.parse, ch.pay, nullptr);
        linked = gst_element_link_many(cap.src, cap.caps_jpeg, cap.jpegdec, cap.scale, ch.conv, ch.vrate, ch.caps1,
                                       ch.vq, enc, nullptr);
    } else {
        gst_bin_add_many(GST_BIN(pipeline), cap.src, ch.conv, ch.vrate, ch.caps1, ch.vq, enc, ch.parse, ch.pay,
                         nullptr);
        linked = gst_element_link_many(cap.src, ch.conv, ch.vrate, ch.caps1, ch.vq, enc, nullptr);
    }
    // Once added, every element belongs to the pipeline even if a link fails, so no drop_video
    // follows a failure here.
    if (profile) {
        gst_bin_add(GST_BIN(pipeline), profile);
        linked = linked && gst_element_link_many(enc, profile, ch.parse, nullptr);
    } else {
        linked = linked && gst_element_link(enc, ch.parse);
    }
    return linked && gst_element_link(ch.parse, ch.pay);
}

// The video branch up to the payloader; false (with its warning) on failure.
bool build_video(GstElement* pipeline, webrtcpush_app* app)
{
    const std::optional<std::string> device = camera_device(app);
    const video_capture_t cap = build_capture(device);
    const video_chain_t ch = make_video_chain();
    // videorate is checked first because its properties are set before the encoder is chosen.
    if (!ch.vrate) {
        drop_video(cap, ch, nullptr);
        my_zlog_warn("videorate element missing\n");
        return false;
    }
    // Caps the rate at 24 fps by dropping frames only, never duplicating them.
    set_prop_int(ch.vrate, "max-rate", 24);
    set_prop(ch.vrate, "drop-only", "true");
    // Whether a device exists decides the camera mode: a failed scan gets the 640x480 test-pattern
    // caps and never mpph264enc.
    encoder_choice_t enc = choose_encoder(app, device.has_value());
    if (!enc.enc) {
        drop_video(cap, ch, nullptr);
        my_zlog_warn("No H.264 encoder available (tried mpph264enc, x264enc, openh264enc).\n"
                     "  Install one of: gstreamer1.0-plugins-ugly (x264), gstreamer1.0-plugins-bad (openh264)\n");
        return false;
    }
    // Everything except videorate and the encoder is checked here. The encoder is passed to
    // drop_video because it was created and is still floating.
    if (!cap.src || !ch.conv || !ch.caps1 || !ch.parse || !ch.pay || !ch.vq) {
        drop_video(cap, ch, enc.enc);
        my_zlog_warn(cap.jpeg ? "Failed to link MJPG video chain\n" : "Failed to link video chain\n");
        return false;
    }
    configure_video_chain(ch, enc);
    GstElement* profile = make_profile_filter(enc.enc);
    // The elements are in the pipeline by now, so the caller's release_pipeline frees them.
    if (!add_and_link_video(pipeline, cap, ch, enc.enc, profile)) {
        my_zlog_warn(cap.jpeg ? "Failed to link MJPG video chain\n" : "Failed to link video chain\n");
        return false;
    }
    // Only the video elements are published. build_audio publishes the audio ones itself.
    std::lock_guard<std::mutex> lk(s_mu);
    s_state.video_enc = enc.enc;
    s_state.h264_parse = ch.parse;
    s_state.pay = ch.pay;
    return true;
}

void set_ice_servers(GstElement* webrtc)
{
    const settings_t& s = settings();
    // The TURN credentials pass through percent_encode before being joined with ':' and '@' into
    // the URI.
    const std::string turn = "turn://" + percent_encode(s.ice_turn_user) + ":" +
                             percent_encode(s.ice_turn_password) + "@" + s.ice_turn_host + ":18084";
    const std::string stun = "stun://" + s.ice_public_stun_host + ":19302";
    g_object_set(webrtc, "stun-server", stun.c_str(), "turn-server", turn.c_str(), nullptr);
    set_prop_int(webrtc, "bundle-policy", 3);
    set_prop_int(webrtc, "ice-transport-policy", 0);
    const std::string extra[] = {turn, turn + "?transport=tcp", "stun://" + s.ice_stun_host + ":18084",
                                 "stun://" + s.ice_public_stun_host2 + ":3478"};
    // The TURN URI (already given as turn-server) is added again, followed by its TCP variant and
    // two STUN URIs. Only a failure of the first is logged.
    for (size_t i = 0; i < 4; ++i) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", extra[i].c_str(), &ok);
        if (i == 0 && !ok)
            my_zlog_warn("warning: add-turn-server failed\n");
    }
}

// Keeps ICE on the addresses the settings name (tests: loopback or their
// own namespace).
void restrict_ice_addresses(GstElement* webrtc)
{
    // An empty address list leaves webrtcbin's default address gathering untouched.
    const auto& addrs = settings().ice_local_addresses;
    if (addrs.empty())
        return;
    GObject* ice = nullptr;
    // g_object_get hands back a reference to the ICE object, which is released at the end.
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // Each configured address is added as a local address. The per-address result is not checked.
    for (const std::string& a : addrs) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    }
    // No UPnP port mapping either: its discovery is multicast off those addresses.
    if (has_prop(ice, "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            set_prop(agent, "upnp", "false");
            g_object_unref(agent);
        }
    }
    g_object_unref(ice);
}

// --- signaling messages ----------------------------------------------------

std::string generate(JsonBuilder* b)
{
    // Consumes the builder: it takes the root, serializes it, and drops the root, the generator
    // and the builder. The caller must not touch b afterwards. A null serialization becomes an
    // empty string.
    JsonGenerator* g = json_generator_new();
    JsonNode* root = json_builder_get_root(b);
    json_generator_set_root(g, root);
    gchar* text = json_generator_to_data(g, nullptr);
    std::string out = text ? text : "";
    g_free(text);
    json_node_unref(root);
    g_object_unref(g);
    g_object_unref(b);
    return out;
}

namespace {

// A signaling message's object opened, addressed to the member when one is known.
JsonBuilder* begin_member_message(const std::optional<std::string>& mid)
{
    JsonBuilder* b = json_builder_new();
    json_builder_begin_object(b);
    // Without a member id the message carries no "memberId" key.
    if (mid) {
        json_builder_set_member_name(b, "memberId");
        json_builder_add_string_value(b, mid->c_str());
    }
    return b;
}

}  // namespace

// Produces {"memberId":…,"candidate":{"candidate":…,"sdpMLineIndex":n,"sdpMid":…}}, with memberId
// left out when it is unknown.
std::string candidate_message(const std::optional<std::string>& mid, const std::string& candidate, int mline,
                              const std::string& sdp_mid)
{
    JsonBuilder* b = begin_member_message(mid);
    json_builder_set_member_name(b, "candidate");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "candidate");
    json_builder_add_string_value(b, candidate.c_str());
    json_builder_set_member_name(b, "sdpMLineIndex");
    json_builder_add_int_value(b, mline);
    json_builder_set_member_name(b, "sdpMid");
    json_builder_add_string_value(b, sdp_mid.c_str());
    json_builder_end_object(b);
    json_builder_end_object(b);
    return generate(b);
}

// --- webrtcbin callbacks ---------------------------------------------------

// A local candidate: held until the local description went out, then sent.
void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer user)
{
    auto* app = static_cast<webrtcpush_app*>(user);
    if (!candidate || !app)
        return;
    // The member id is copied before s_mu is taken.
    const std::optional<std::string> mid = member_id(app);
    bool sent = false;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // After teardown has cleared webrtcbin, late candidates are dropped.
        if (!app->webrtcbin)
            return;
        const auto& mids = s_state.offer_mids;
        // An m-line with no recorded mid gets an empty sdpMid. With two recorded mids, for
        // example, mline 2 maps to "".
        const std::string sdp_mid = mline < mids.size() ? mids[mline] : "";
        std::string msg = candidate_message(mid, candidate, static_cast<int>(mline), sdp_mid);
        s_state.queues_made = true;
        if (!s_state.sdp_answer_sent) {
            // The pending queue is bounded: at kMaxQueuedCandidates, the oldest candidate gives
            // way to the newest.
            if (s_state.ice_pending.size() >= kMaxQueuedCandidates)
                s_state.ice_pending.pop_front();
            s_state.ice_pending.push_back(std::move(msg));
        } else {
            // Sent while still under s_mu so the order against the flush of ice_pending is kept.
            // The burst waits until the lock is released.
            send_text(app, msg);
            sent = true;
        }
    }
    if (sent)
        send_burst();
}

void on_ice_gathering_state(GstElement* webrtc, GParamSpec*, gpointer)
{
    GstWebRTCICEGatheringState s;
    g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
}

void on_new_transceiver(GstElement*, GstWebRTCRTPTransceiver* trans, gpointer)
{
    // Turns on NACK retransmission for every transceiver webrtcbin creates.
    g_object_set(trans, "do-nack", TRUE, nullptr);
}

// Keeps its own reference to the most recent incoming channel. The previous one is swapped out
// under s_mu and released outside it.
void on_incoming_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer)
{
    GstWebRTCDataChannel* old;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        old = s_state.phone_datachannel;
        s_state.phone_datachannel = GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel));
    }
    if (old)
        gst_object_unref(old);
}

bool recent_rtp(int64_t now)
{
    // Zero means no video RTP since the last reset. The minus one makes the window strictly
    // shorter than kRecentRtpUs: a packet exactly kRecentRtpUs ago no longer counts.
    const int64_t last = s_counters.last_video_rtp_us.load();
    return last > 0 && now - last <= kRecentRtpUs - 1;
}

// The media start after the first ICE connection of the session, on the
// main loop: state changes of the pipeline must not run on webrtcbin's own
// thread, which a state change may wait for.
gboolean media_start_idle(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    // Each element is taken with its own reference, so a teardown that runs meanwhile cannot free
    // them mid-call. All are released at the end.
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    GstElement* pipeline = ref_of(&webrtcpush_app::pipeline, app);
    GstElement* pay = ref_state(&gst_state_t::pay);
    if (webrtc && pay) {
        GstPad* src = gst_element_get_static_pad(pay, "src");
        GstPad* peer = src ? gst_pad_get_peer(src) : nullptr;
        // Reads the payload type on webrtcbin's side of the payloader link and compares it with
        // the offer's H.264 payload type. A mismatch only produces a warning.
        GstCaps* caps = peer ? gst_pad_get_current_caps(peer) : nullptr;
        int payload = 0;
        if (caps && gst_caps_get_size(caps) > 0)
            gst_structure_get_int(gst_caps_get_structure(caps, 0), "payload", &payload);
        int offer_pt;
        {
            std::lock_guard<std::mutex> lk(s_mu);
            offer_pt = s_state.offer_h264_pt;
        }
        if (payload > 0 && offer_pt > 0 && payload != offer_pt)
            my_zlog_warn("warning: RTP payload %d != SDP/Offer pt %d — phone may black-screen\n", payload, offer_pt);
        if (caps)
            gst_caps_unref(caps);
        if (peer)
            gst_object_unref(peer);
        if (src)
            gst_object_unref(src);
    }
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // The rate controller restarts from kStartBps, and the encoder is set to match right after
        // the lock is released.
        reset_rate_locked();
        s_state.rate.applied_bps = gst_rate::kStartBps;
    }
    apply_video_bitrate_bps(gst_rate::kStartBps);
    GstElement* valve = ref_state(&gst_state_t::audio_valve);
    // Only a real valve is opened. The identity element used with the test source has no drop
    // property to change.
    if (valve && std::strcmp(GST_OBJECT_NAME(gst_element_get_factory(valve)), "valve") == 0)
        set_prop(valve, "drop", "false");
    int hold;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        hold = s_state.hold_alsasrc;
    }
    GstElement* asrc = ref_state(&gst_state_t::asrc);
    // The held microphone source is unlocked and started before the pipeline goes to PLAYING, so
    // audio starts with it.
    if (pipeline && hold && asrc) {
        gst_element_set_locked_state(asrc, FALSE);
        gst_element_set_state(asrc, GST_STATE_PLAYING);
    }
    // An IDR right at start gives the receiver a decodable frame without waiting for the next GOP.
    request_video_keyframe();
    if (pipeline)
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
    for (GstElement* e : {webrtc, pipeline, pay, valve, asrc})
        if (e)
            gst_object_unref(e);
    // Runs once per scheduling.
    return G_SOURCE_REMOVE;
}

void handle_ice_state(webrtcpush_app* app, int state)
{
    // ice_media_ok follows every state change. CONNECTED and COMPLETED count as up, while FAILED
    // and DISCONNECTED count as lost.
    const bool up = state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                    state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    const bool failed = state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED;
    const bool lost = failed || state == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED;
    bool start = false, warn_degraded = false, keep = false;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_state.ice_media_ok = up ? 1 : 0;
        if (lost) {
            // A loss while video RTP is still recent keeps the session as it is. Otherwise
            // media_degraded is set, and the warning is logged only on the transition from 0 to 1.
            if (recent_rtp(now_us())) {
                keep = true;
            } else {
                warn_degraded = !s_state.media_degraded;
                s_state.media_degraded = 1;
            }
        }
        // Only the first up state after a build starts the media, since ice_playing_started is
        // cleared only by teardown. Later reconnections leave media_degraded as it is.
        if (up && !s_state.ice_playing_started) {
            s_state.media_degraded = 0;
            s_state.ice_playing_started = 1;
            start = true;
        }
    }
    const char* what = failed ? "failed" : "disconnected";
    if (keep)
        my_zlog_info("webrtcpush: ICE %s with recent RTP (Android reconnect, keep pipeline)", what);
    if (warn_degraded)
        my_zlog_warn("webrtcpush: media degraded (%s)", "ICE disconnected/failed");
    if (start)
        g_main_context_invoke(nullptr, media_start_idle, app);
    if (failed && app)
        my_zlog_warn("webrtcpush: ICE failed; check the TURN server %s:18084 and refresh the phone's client page",
                     settings().ice_turn_host.c_str());
}

void on_ice_connection_state(GstElement* webrtc, GParamSpec*, gpointer user)
{
    GstWebRTCICEConnectionState s;
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    handle_ice_state(static_cast<webrtcpush_app*>(user), static_cast<int>(s));
}

// Only errors and warnings are handled, and none of them stops the pipeline. Returning
// G_SOURCE_CONTINUE keeps the watch installed until teardown removes it by id.
gboolean bus_call(GstBus*, GstMessage* msg, gpointer)
{
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(msg) == GST_MESSAGE_WARNING) {
        GError* err = nullptr;
        gchar* dbg = nullptr;
        const bool error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
        if (error)
            gst_message_parse_error(msg, &err, &dbg);
        else
            gst_message_parse_warning(msg, &err, &dbg);
        const char* text = err && err->message ? err->message : "";
        const char* d = dbg ? dbg : "";
        if (!error) {
            my_zlog_warn("GStreamer WARNING: %s\n%s\n", text, d);
        } else if (std::strstr(text, "SCTP") || std::strstr(text, "sctp") || std::strstr(d, "sctpenc") ||
                   std::strstr(d, "SctpEnc")) {
            my_zlog_warn("GStreamer SCTP (ignored teardown): %s", text);
            bool keep, warn = false;
            {
                std::lock_guard<std::mutex> lk(s_mu);
                keep = s_state.ice_media_ok && recent_rtp(now_us());
                if (!keep) {
                    warn = !s_state.media_degraded;
                    s_state.media_degraded = 1;
                }
            }
            if (keep)
                my_zlog_info("webrtcpush: SCTP error while video RTP active (Android PC swap, keep session)");
            else if (warn)
                my_zlog_warn("webrtcpush: media degraded (%s)", "SCTP error");
        } else {
            my_zlog_warn("GStreamer ERROR: %s\n%s\n", text, d);
        }
        g_clear_error(&err);
        g_free(dbg);
    }
    return G_SOURCE_CONTINUE;
}

// --- buffer probes -----------------------------------------------------------

GstPadProbeReturn rtp_buffer_probe(GstPad*, GstPadProbeInfo*, gpointer)
{
    // fetch_add returns the old value, so only the first buffer after a counter reset is logged.
    // The timestamp feeds recent_rtp.
    if (s_counters.rtp_frames_sent.fetch_add(1) == 0)
        my_zlog_info("RTP H.264 started");
    s_counters.last_video_rtp_us.store(now_us());
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn audio_rtp_buffer_probe(GstPad*, GstPadProbeInfo*, gpointer)
{
    // The SSRC is read under s_mu only on the first packet, so the per-packet path takes no lock.
    if (s_counters.audio_rtp_packets.fetch_add(1) == 0) {
        uint32_t ssrc;
        {
            std::lock_guard<std::mutex> lk(s_mu);
            ssrc = s_state.audio_ssrc;
        }
        my_zlog_info("webrtcpush audio RTP started (ssrc=%u)", ssrc);
    }
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn enc_buffer_probe(GstPad*, GstPadProbeInfo*, gpointer)
{
    if (s_counters.enc_frames_out.fetch_add(1) == 0)
        my_zlog_info("H.264 encoder started");
    return GST_PAD_PROBE_OK;
}

std::string base64(const uint8_t* p, size_t n)
{
    gchar* b = g_base64_encode(p, n);
    std::string s = b;
    g_free(b);
    return s;
}

GstPadProbeReturn h264_sprop_probe(GstPad*, GstPadProbeInfo* info, gpointer)
{
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // Once the parameter sets are known, a later call removes the probe and clears its id.
        if (s_state.sprop_ready) {
            s_state.sprop_probe_id = 0;
            return GST_PAD_PROBE_REMOVE;
        }
    }
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_READ))
        return GST_PAD_PROBE_OK;
    // Found only within a single buffer. A buffer carrying just one of the two sets is discarded,
    // and the probe keeps waiting.
    std::optional<std::string> sps, pps;
    auto take = [&](const uint8_t* nal, size_t len) {
        if (len == 0)
            return;
        // The low five bits of a NAL header are its type: 7 is SPS and 8 is PPS. Only the first of
        // each is kept.
        const int type = nal[0] & 0x1F;
        if (type == 7 && !sps)
            sps = base64(nal, len);
        else if (type == 8 && !pps)
            pps = base64(nal, len);
    };
    const uint8_t* d = map.data;
    const size_t n = map.size;
    // Annex B when the buffer starts with 00 00 01 or 00 00 00 01. Anything else longer than four
    // bytes is read as 4-byte big-endian lengths.
    const bool annex_b = n > 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
    if (annex_b) {
        // NAL units between start codes (00 00 01 or 00 00 00 01).
        auto next_start = [&](size_t from, size_t* code_len) -> size_t {
            for (size_t k = from; k + 3 <= n; ++k) {
                if (d[k] == 0 && d[k + 1] == 0) {
                    if (d[k + 2] == 1) {
                        *code_len = 3;
                        return k;
                    }
                    if (k + 4 <= n && d[k + 2] == 0 && d[k + 3] == 1) {
                        *code_len = 4;
                        return k;
                    }
                }
            }
            // n means no further start code, so the last NAL runs to the end of the buffer.
            return n;
        };
        // Example: 00 00 00 01 67 AA 00 00 01 68 BB. The first start is at 0 with length 4 and the
        // next at 6 with length 3, so take gets [67 AA] and then [68 BB] up to n.
        size_t len = 0;
        size_t i = next_start(0, &len);
        while (i < n) {
            const size_t b = i + len;
            size_t nlen = 0;
            const size_t e = next_start(b, &nlen);
            if (b < e)
                take(d + b, e - b);
            i = e;
            len = nlen;
        }
    } else if (n > 4) {
        // The payloader may ask the parser for the AVC form: 4-byte lengths.
        size_t i = 0;
        while (i + 4 <= n) {
            // For example, 00 00 00 05 followed by five bytes is one 5-byte NAL. A length longer
            // than what remains ends the walk.
            const size_t len = size_t(d[i]) << 24 | size_t(d[i + 1]) << 16 | size_t(d[i + 2]) << 8 | d[i + 3];
            i += 4;
            if (len > n - i)
                break;
            take(d + i, len);
            i += len;
        }
    }
    // The map is released before s_mu is taken.
    gst_buffer_unmap(buf, &map);
    if (sps && pps) {
        std::lock_guard<std::mutex> lk(s_mu);
        // Stored as the two base64 sets joined by a comma, SPS first. Removing the probe here is
        // why install_probes re-checks sprop_ready.
        s_state.sprop = *sps + "," + *pps;
        s_state.sprop_ready = 1;
        s_state.sprop_probe_id = 0;
        return GST_PAD_PROBE_REMOVE;
    }
    return GST_PAD_PROBE_OK;
}

gulong add_probe(GstElement* e, GstPadProbeCallback cb)
{
    // Returns 0 when there is no element or src pad. The state fields use 0 to mean no probe.
    GstPad* pad = e ? gst_element_get_static_pad(e, "src") : nullptr;
    if (!pad)
        return 0;
    const gulong id = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, cb, nullptr, nullptr);
    gst_object_unref(pad);
    return id;
}

void remove_probe(GstElement* e, gulong id)
{
    // An id of 0 or a null element means nothing was installed, so it returns without touching any
    // pad.
    GstPad* pad = (e && id) ? gst_element_get_static_pad(e, "src") : nullptr;
    if (!pad)
        return;
    gst_pad_remove_probe(pad, id);
    gst_object_unref(pad);
}

}  // namespace

// --- shared helpers ------------------------------------------------------------

std::mutex& gst_lock() { return s_mu; }
// These accessors expose the file's state to the rest of the sender. st() must be used under
// gst_lock().
gst_state_t& st() { return s_state; }
gst_counters_t& counters() { return s_counters; }
const gst_sender_timings_t& timings() { return s_timings; }

int64_t now_us()
{
    auto fn = s_clock.load();
    return fn ? fn() : real_now_us();
}

// Setting the low bit keeps the result odd and therefore non-zero. An even draw such as 10 becomes
// 11.
uint32_t random_odd() { return g_random_int() | 1u; }

// Reads the member under s_mu and returns a new reference, which the caller must unref. A null app
// or an empty field gives null.
GstElement* ref_of(GstElement* webrtcpush_app::*field, webrtcpush_app* app)
{
    if (!app)
        return nullptr;
    std::lock_guard<std::mutex> lk(s_mu);
    GstElement* e = app->*field;
    return e ? GST_ELEMENT(gst_object_ref(e)) : nullptr;
}

// The same as ref_of, for a field of s_state.
GstElement* ref_state(GstElement* gst_state_t::*field)
{
    std::lock_guard<std::mutex> lk(s_mu);
    GstElement* e = s_state.*field;
    return e ? GST_ELEMENT(gst_object_ref(e)) : nullptr;
}

void send_text(webrtcpush_app* app, const std::string& text)
{
    // The test hook wins over the production route. With neither set, the text is dropped.
    if (auto fn = s_send.load())
        fn(app, text.c_str());
    else if (auto route = s_route_send.load())
        route(app, text.c_str());
}

void send_burst()
{
    if (auto fn = s_burst.load())
        fn(0);
    else if (auto route = s_route_burst.load())
        route(0);
}

std::optional<std::string> member_id(webrtcpush_app* app) { return app ? app_member_id_copy(app) : std::nullopt; }

// Produces {"memberId":…,"description":{"type":…,"sdp":…}}.
std::string description_message(const std::optional<std::string>& mid, const char* type, const std::string& sdp)
{
    JsonBuilder* b = begin_member_message(mid);
    json_builder_set_member_name(b, "description");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "type");
    json_builder_add_string_value(b, type);
    json_builder_set_member_name(b, "sdp");
    json_builder_add_string_value(b, sdp.c_str());
    json_builder_end_object(b);
    json_builder_end_object(b);
    return generate(b);
}

void set_prop(gpointer obj, const char* name, const char* value)
{
    // gst_util_set_object_arg parses the string into the property's own type, so numbers and enum
    // values are both passed as text. An absent property is skipped.
    if (has_prop(obj, name))
        gst_util_set_object_arg(G_OBJECT(obj), name, value);
}

void set_prop_int(gpointer obj, const char* name, long long value)
{
    char buf[32];
    // Integers go through the string path. For example, 1400000 becomes "1400000".
    std::snprintf(buf, sizeof buf, "%lld", value);
    set_prop(obj, name, buf);
}

bool wait_state(GstElement* pipeline, GstState state, int timeout_ms, const char* what)
{
    // Only a FAILURE result counts as failure. A change that is still ASYNC when the timeout
    // expires is reported as success.
    if (gst_element_set_state(pipeline, state) == GST_STATE_CHANGE_FAILURE) {
        my_zlog_warn("pipeline failed to reach %s\n", what);
        return false;
    }
    if (gst_element_get_state(pipeline, nullptr, nullptr, GstClockTime(timeout_ms) * GST_MSECOND) ==
        GST_STATE_CHANGE_FAILURE) {
        my_zlog_warn("pipeline failed to reach %s\n", what);
        return false;
    }
    return true;
}

void install_probes(bool with_sprop)
{
    GstElement* pay = ref_state(&gst_state_t::pay);
    GstElement* apay = ref_state(&gst_state_t::opus_pay);
    GstElement* enc = ref_state(&gst_state_t::video_enc);
    GstElement* parse = ref_state(&gst_state_t::h264_parse);
    // Decided under s_mu: a probe is added only where its element exists and no id is recorded, so
    // calling this again adds nothing twice.
    bool want_rtp, want_audio, want_enc, want_sprop;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        want_rtp = pay && !s_state.rtp_probe_id;
        want_audio = apay && !s_state.audio_rtp_probe_id;
        want_enc = enc && !s_state.enc_probe_id;
        want_sprop = with_sprop && parse && !s_state.sprop_probe_id && !s_state.sprop_ready;
    }
    // A counter is zeroed only when its probe is new. A repeated call therefore leaves running
    // counts alone.
    if (want_rtp)
        s_counters.rtp_frames_sent.store(0);
    if (want_audio)
        s_counters.audio_rtp_packets.store(0);
    if (want_enc)
        s_counters.enc_frames_out.store(0);
    const gulong r = want_rtp ? add_probe(pay, rtp_buffer_probe) : 0;
    const gulong a = want_audio ? add_probe(apay, audio_rtp_buffer_probe) : 0;
    const gulong e = want_enc ? add_probe(enc, enc_buffer_probe) : 0;
    const gulong s = want_sprop ? add_probe(parse, h264_sprop_probe) : 0;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        if (r)
            s_state.rtp_probe_id = r;
        if (a)
            s_state.audio_rtp_probe_id = a;
        if (e)
            s_state.enc_probe_id = e;
        // The probe may already have found the parameter sets and gone.
        if (s && !s_state.sprop_ready)
            s_state.sprop_probe_id = s;
    }
    for (GstElement* x : {pay, apay, enc, parse})
        if (x)
            gst_object_unref(x);
}

// Clears the rate controller but keeps the timer id, so the running timer can still be removed
// later. The caller must hold s_mu.
void reset_rate_locked()
{
    const guint timer = s_state.bitrate_timer_id;
    s_state.rate = gst_rate::state_t{};
    s_state.bitrate_timer_id = timer;
}

void remove_source(guint* id)
{
    // Zeroing the id makes a second call a no-op.
    if (*id) {
        g_source_remove(*id);
        *id = 0;
    }
}

// --- session state ---------------------------------------------------------------

void reset_ice_out_state_locked()
{
    // The offer-derived values return to their defaults before each build and at teardown. This
    // includes the SSRCs, so the next session draws new ones.
    s_state.offer_h264_pt = 103;
    s_state.offer_h264_rtx_pt = -1;
    s_state.offer_opus_pt = 111;
    s_state.offer_video_mid_ext = -1;
    s_state.offer_audio_mid_ext = -1;
    s_state.video_ssrc = 0;
    s_state.audio_ssrc = 0;
    s_state.sdp_answer_sent = 0;
    s_state.offer_mids.clear();
    s_state.remote_desc_applied = 0;
    s_state.sprop_ready = 0;
    s_state.sprop.clear();
    s_state.ice_pending.clear();
    s_state.remote_ice_pending.clear();
}

void free_negotiation_locked()
{
    // Caller holds s_mu, as with the other *_locked helpers.
    s_state.post_renegotiate_keyframe = 0;
    s_state.phone_left_pending = 0;
    s_state.driver_switch_pending = 0;
    s_state.renegotiating = 0;
    s_state.answer_sent_at_us = 0;
    s_state.last_remote_ice_ufrag.reset();
    s_state.pending_offer_ice_ufrag.reset();
    s_state.ice_pending.clear();
}

void remove_negotiation_timers_locked()
{
    remove_source(&s_state.leave_no_offer_timer_id);
    remove_source(&s_state.room_alone_teardown_id);
    remove_source(&s_state.answer_wait_id);
}

void remove_bitrate_timer_locked() { remove_source(&s_state.bitrate_timer_id); }

}  // namespace gst_sender

using namespace gst_sender;

// --- the sender's operations -----------------------------------------------------

int gst_webrtc_pipeline_build(webrtcpush_app* app)
{
    // Returns 1 with the pipeline in PAUSED and the app's pipeline and webrtcbin set, or 0 with
    // everything it made released.
    if (!app)
        return 0;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // session_app is set before anything is built, so callbacks can see the session from the
        // start.
        s_state.queues_made = true;
        s_state.session_app = app;
        reset_ice_out_state_locked();
        reset_rate_locked();
    }
    // webrtcbin needs the nice plugin for ICE. The registry lookup returns a reference, which is
    // dropped right after.
    GstPlugin* nice = gst_registry_find_plugin(gst_registry_get(), "nice");
    if (!nice) {
        my_zlog_warn("Missing GStreamer libnice plugin (webrtcbin needs ICE).\n"
                     "  Debian/Ubuntu: sudo apt install gstreamer1.0-nice\n"
                     "Verify: ls /usr/lib/*/gstreamer-1.0/libgstnice.so\n"
                     "  or: gst-inspect-1.0 webrtcbin | head -5\n");
        return 0;
    }
    gst_object_unref(nice);
    GstElement* pipeline = gst_pipeline_new("webrtc-send-pipe");
    GstElement* webrtc = make("webrtcbin", "webrtc");
    if (!pipeline || !webrtc) {
        my_zlog_warn("Failed to create pipeline or webrtcbin\n");
        if (pipeline)
            gst_object_unref(pipeline);
        if (webrtc)
            gst_object_unref(gst_object_ref_sink(webrtc));
        return 0;
    }
    // Sinking the floating reference leaves one ordinary reference, which release_pipeline later
    // drops.
    gst_object_ref_sink(pipeline);
    // ICE servers and local addresses are configured before webrtcbin joins the pipeline.
    set_ice_servers(webrtc);
    restrict_ice_addresses(webrtc);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    auto forget_elements = [] {
        std::lock_guard<std::mutex> lk(s_mu);
        s_state.video_enc = s_state.h264_parse = s_state.pay = nullptr;
        s_state.opus_pay = s_state.aqueue = s_state.audio_valve = s_state.asrc = nullptr;
        s_state.hold_alsasrc = 0;
    };
    // Cleared before building so nothing from an earlier session lingers, and cleared again on
    // failure so the state never points into a released pipeline.
    forget_elements();
    if (!build_video(pipeline, app)) {
        forget_elements();
        release_pipeline(pipeline);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(s_mu);
        app->audio_linked = 0;
    }
    // Audio is optional, but when the mic is enabled a failed audio branch fails the whole build.
    if (app->mic_enabled && !build_audio(pipeline, app)) {
        forget_elements();
        release_pipeline(pipeline);
        return 0;
    }
    // Every callback receives the app as user data, so the app must outlive the pipeline. Teardown
    // releases the pipeline before the app's fields are cleared.
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_ice_candidate), app);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(on_ice_gathering_state), app);
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state), app);
    g_signal_connect(webrtc, "on-new-transceiver", G_CALLBACK(on_new_transceiver), app);
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(on_incoming_data_channel), app);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    // The watch is on the default main context. Its id is kept so teardown can remove it.
    const guint watch = gst_bus_add_watch(bus, bus_call, nullptr);
    gst_object_unref(bus);
    {
        std::lock_guard<std::mutex> lk(s_mu);
        app->pipeline = pipeline;
        app->webrtcbin = webrtc;
        s_state.bus_watch_id = watch;
    }
    // Only PAUSED here. media_start_idle moves to PLAYING after ICE first connects, and a held mic
    // source stays in NULL until then.
    gst_pipeline_set_latency(GST_PIPELINE(pipeline), 0);
    gst_element_set_state(pipeline, GST_STATE_READY);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    return 1;
}

void gst_webrtc_pipeline_teardown(webrtcpush_app* app)
{
    GstElement *pay, *apay, *enc, *parse;
    gulong rtp_id, audio_id, enc_id, sprop_id;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        remove_bitrate_timer_locked();
        // The probes are taken out with their own element references under s_mu and removed
        // outside it.
        pay = s_state.pay ? GST_ELEMENT(gst_object_ref(s_state.pay)) : nullptr;
        apay = s_state.opus_pay ? GST_ELEMENT(gst_object_ref(s_state.opus_pay)) : nullptr;
        enc = s_state.video_enc ? GST_ELEMENT(gst_object_ref(s_state.video_enc)) : nullptr;
        parse = s_state.h264_parse ? GST_ELEMENT(gst_object_ref(s_state.h264_parse)) : nullptr;
        rtp_id = s_state.rtp_probe_id;
        audio_id = s_state.audio_rtp_probe_id;
        enc_id = s_state.enc_probe_id;
        sprop_id = s_state.sprop_probe_id;
        s_state.rtp_probe_id = s_state.audio_rtp_probe_id = s_state.enc_probe_id = s_state.sprop_probe_id = 0;
    }
    remove_probe(pay, rtp_id);
    remove_probe(apay, audio_id);
    remove_probe(enc, enc_id);
    remove_probe(parse, sprop_id);
    for (GstElement* x : {pay, apay, enc, parse})
        if (x)
            gst_object_unref(x);
    // Counters are zeroed after the probes are gone, so no probe can increment them again.
    s_counters.rtp_frames_sent.store(0);
    s_counters.audio_rtp_packets.store(0);
    s_counters.enc_frames_out.store(0);
    s_counters.last_video_rtp_us.store(0);
    s_counters.request_count.store(0);  // the next pipeline's first key-frame request is (1)

    GstElement* pipeline = nullptr;
    GstWebRTCDataChannel* channel = nullptr;
    guint watch = 0;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        s_state.media_degraded = 0;
        s_state.hold_alsasrc = 0;
        // Timers, negotiation flags, offer values, ICE flags and the rate are all cleared under
        // one lock. The pipeline and the data channel are taken out for release outside it.
        free_negotiation_locked();
        remove_negotiation_timers_locked();
        reset_ice_out_state_locked();
        s_state.video_enc = s_state.h264_parse = nullptr;
        channel = s_state.phone_datachannel;
        s_state.phone_datachannel = nullptr;
        s_state.ice_media_ok = 0;
        s_state.ice_playing_started = 0;
        reset_rate_locked();
        s_state.create_offer_busy = 0;
        watch = s_state.bus_watch_id;
        s_state.bus_watch_id = 0;
        if (app) {
            pipeline = app->pipeline;
            app->pipeline = nullptr;
            app->webrtcbin = nullptr;
        }
        s_state.session_app = nullptr;
    }
    // The watch is removed and the pipeline released after s_mu is dropped. Setting NULL waits on
    // streaming threads, and callbacks on those threads take s_mu.
    if (channel)
        gst_object_unref(channel);
    if (watch)
        g_source_remove(watch);
    if (pipeline)
        release_pipeline(pipeline);
    std::lock_guard<std::mutex> lk(s_mu);
    if (app) {
        app->remote_applied = 0;
        app->video_linked = 0;
        app->audio_linked = 0;
    }
    // The remaining element pointers are cleared only after the pipeline that owned them is gone.
    s_state.pay = s_state.opus_pay = s_state.audio_valve = s_state.aqueue = s_state.asrc = nullptr;
}

void gst_webrtc_pipeline_prewarm(webrtcpush_app* app)
{
    // Skipped in offer mode and when a pipeline already exists. The check is under s_mu, but the
    // build runs outside it.
    if (!app || app->offer_mode)
        return;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        if (app->pipeline)
            return;
    }
    if (gst_webrtc_pipeline_build(app))
        my_zlog_info("webrtcpush: pipeline prewarmed (await phone offer)");
}

void try_link_payloader_to_webrtc(webrtcpush_app* app)
{
    if (!app)
        return;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // video_linked makes this idempotent. It is set only after a successful link, so a failed
        // attempt can be retried.
        if (app->video_linked)
            return;
    }
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    GstElement* pay = ref_state(&gst_state_t::pay);
    if (webrtc && pay) {
        // Asks for sink_0 by name first, and falls back to the next free sink.
        GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_0");
        if (!sink)
            sink = gst_element_request_pad_simple(webrtc, "sink_%u");
        if (!sink) {
            my_zlog_warn("request_pad webrtcbin video sink failed\n");
        } else {
            GstPad* src = gst_element_get_static_pad(pay, "src");
            if (!src || gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
                my_zlog_warn("Failed to link H264 RTP to webrtcbin\n");
            } else {
                std::lock_guard<std::mutex> lk(s_mu);
                app->video_linked = 1;
            }
            if (src)
                gst_object_unref(src);
            gst_object_unref(sink);
        }
    }
    if (webrtc)
        gst_object_unref(webrtc);
    if (pay)
        gst_object_unref(pay);
}

void try_link_audio_to_webrtc(webrtcpush_app* app)
{
    if (!app || !app->mic_enabled)
        return;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        if (app->audio_linked)
            return;
    }
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    GstElement* aq = ref_state(&gst_state_t::aqueue);
    if (webrtc && aq) {
        // Audio asks for sink_1 only, with no fallback.
        GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_1");
        if (!sink) {
            my_zlog_warn("request_pad webrtcbin audio sink_1 failed (offer order changed?)\n");
        } else {
            GstPad* src = gst_element_get_static_pad(aq, "src");
            if (!src || gst_pad_link(src, sink) != GST_PAD_LINK_OK) {
                my_zlog_warn("Failed to link Opus RTP to webrtcbin\n");
            } else {
                GstElement* apay = nullptr;
                int pt;
                uint32_t ssrc = 0;
                {
                    std::lock_guard<std::mutex> lk(s_mu);
                    pt = s_state.offer_opus_pt;
                    // The payloader gets the offer's Opus payload type and an SSRC drawn once per
                    // session. A non-positive payload type leaves the payloader's pt and ssrc
                    // unchanged.
                    if (s_state.opus_pay && pt > 0) {
                        apay = GST_ELEMENT(gst_object_ref(s_state.opus_pay));
                        if (!s_state.audio_ssrc)
                            s_state.audio_ssrc = random_odd();
                        ssrc = s_state.audio_ssrc;
                    }
                }
                if (apay) {
                    g_object_set(apay, "pt", guint(pt), "ssrc", guint(ssrc), nullptr);
                    gst_object_unref(apay);
                }
                my_zlog_info("webrtcpush mic linked (uplink Opus); phone client.html muted by default — tap 🔊 on phone");
                // audio_linked is set once the pads link, even when the payload type could not be
                // applied.
                std::lock_guard<std::mutex> lk(s_mu);
                app->audio_linked = 1;
            }
            if (src)
                gst_object_unref(src);
            gst_object_unref(sink);
        }
    }
    if (webrtc)
        gst_object_unref(webrtc);
    if (aq)
        gst_object_unref(aq);
}

void gst_webrtc_pipeline_link_media(webrtcpush_app* app)
{
    // Video is linked before audio.
    try_link_payloader_to_webrtc(app);
    try_link_audio_to_webrtc(app);
}

void request_video_keyframe()
{
    GstElement* pay = ref_state(&gst_state_t::pay);
    if (!pay)
        return;
    // The count is also the event's count field. It restarts at 1 after teardown.
    const unsigned count = s_counters.request_count.fetch_add(1) + 1;
    GstPad* sink = gst_element_get_static_pad(pay, "sink");
    bool handled = false;
    if (sink) {
        // The force-key-unit event is pushed upstream from the payloader's sink and reaches the
        // encoder through the parser and the optional profile filter. all-headers is TRUE.
        GstEvent* ev = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, count);
        handled = gst_pad_push_event(sink, ev);
        gst_object_unref(sink);
    }
    gst_object_unref(pay);
    if (handled)
        my_zlog_info("webrtcpush: requested H.264 IDR (%u)", count);
    else
        my_zlog_warn("webrtcpush: H.264 IDR request was not handled");
}

bool media_session_healthy(webrtcpush_app* app)
{
    if (!app)
        return false;
    std::lock_guard<std::mutex> lk(s_mu);
    // The checks run in order. No pipeline, or a degraded session, is unhealthy. Recent video RTP
    // is healthy. With no answer sent yet, the session is unhealthy.
    if (!app->pipeline || s_state.media_degraded)
        return false;
    const int64_t now = now_us();
    if (recent_rtp(now))
        return true;
    if (!s_state.sdp_answer_sent)
        return false;
    // Within kHealthWindowUs of the answer, ICE being up or the remote description being applied
    // is enough. After that window, ICE must be up and some RTP or encoder output must have been
    // counted.
    if (now - s_state.answer_sent_at_us < kHealthWindowUs)
        return s_state.ice_media_ok || app->remote_applied;
    return s_state.ice_media_ok && (s_counters.rtp_frames_sent.load() > 0 || s_counters.enc_frames_out.load() > 0);
}

void apply_video_bitrate_bps(uint32_t bps)
{
    // Zero is ignored, and an encoder this code does not recognise is left untouched.
    if (bps == 0)
        return;
    GstElement* enc = ref_state(&gst_state_t::video_enc);
    if (!enc)
        return;
    GstElementFactory* f = gst_element_get_factory(enc);
    const char* name = f ? GST_OBJECT_NAME(f) : "";
    if (g_str_has_prefix(name, "mpph264enc")) {
        // The min and max are 0.8x and 1.08x of the target, clamped to kMinBps and kMaxBps, and
        // the target itself is not clamped. For example, 1,400,000 gives 1,120,000 and 1,512,000
        // before clamping.
        const uint32_t lo = std::max<uint32_t>(static_cast<uint32_t>(0.8 * bps), gst_rate::kMinBps);
        const uint32_t hi = std::min<uint32_t>(static_cast<uint32_t>(1.08 * bps), gst_rate::kMaxBps);
        set_prop_int(enc, "bps", bps);
        set_prop_int(enc, "bps-min", lo);
        set_prop_int(enc, "bps-max", hi);
    } else if (g_str_has_prefix(name, "openh264enc")) {
        set_prop_int(enc, "bitrate", bps);
        set_prop_int(enc, "max-bitrate", static_cast<long long>(1.15 * bps));
    } else if (g_str_has_prefix(name, "x264enc")) {
        // x264enc takes kbit/s, so 2,200,000 becomes 2200.
        set_prop_int(enc, "bitrate", bps / 1000);
    }
    gst_object_unref(enc);
}

// --- tests -------------------------------------------------------------------------

void gst_sender_set_timings_for_test(const gst_sender_timings_t& t)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_timings = t;
}

// Every later now_us() call uses this clock. A null pointer restores the steady clock.
void gst_sender_set_clock_for_test(int64_t (*fn)()) { s_clock.store(fn); }

void gst_sender_set_capture_factory_for_test(GstElement* (*fn)(const char*)) { s_capture_factory.store(fn); }

// The production signaling route. The test ops set below take precedence over it whenever they are
// non-null.
void gst_sender_set_signal_route(void (*send)(webrtcpush_app*, const char*), void (*burst)(int))
{
    s_route_send.store(send);
    s_route_burst.store(burst);
}

void gst_sender_set_signal_ops_for_test(void (*send)(webrtcpush_app*, const char*), void (*burst)(int))
{
    s_send.store(send);
    s_burst.store(burst);
}

GstElement* gst_sender_element_for_test(const char* name)
{
    GstElement* pipeline = nullptr;
    {
        std::lock_guard<std::mutex> lk(s_mu);
        // The pipeline is found through the element it always holds.
        if (s_state.pay)
            pipeline = GST_ELEMENT(gst_object_get_parent(GST_OBJECT(s_state.pay)));
    }
    if (!pipeline)
        return nullptr;
    // Returns a new reference, which the caller must unref, or null if no element has that name.
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    gst_object_unref(pipeline);
    return e;
}

// Drives the same path as a real ICE notification, including scheduling the media start.
void gst_sender_ice_state_for_test(webrtcpush_app* app, int state) { handle_ice_state(app, state); }

// Sets the timestamp that recent_rtp compares against now_us().
void gst_sender_mark_video_rtp_for_test(int64_t at_us) { s_counters.last_video_rtp_us.store(at_us); }

void gst_sender_set_ssrcs_for_test(uint32_t video, uint32_t audio)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_state.video_ssrc = video;
    s_state.audio_ssrc = audio;
}

// Sets the answer flag and time that media_session_healthy uses for its window.
void gst_sender_set_answer_sent_for_test(bool sent, int64_t at_us)
{
    std::lock_guard<std::mutex> lk(s_mu);
    s_state.sdp_answer_sent = sent ? 1 : 0;
    s_state.answer_sent_at_us = at_us;
}
