// The camera source through real x264enc: test pattern, the raw and MJPEG
// camera chains fed by test sources, key frames on request, recovery.
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fake_camera.h"
#include "logger/failure_notice.h"
#include "logger/logger.h"
#include "platform/fileroot.h"
#include "support/support.h"
#include "video/sources/mpp_h264_source.h"
#include "video/sources/v4l2_capture.h"

using testsupport::eventually;
using testsupport::LogCapture;
using testsupport::TempDir;
namespace fc = fake_camera;

namespace {

// The caps negotiated on the appsink's input, as text, or an empty string before any are set. The
// tests search this text for fields.
std::string sink_caps(mpp_h264_source* s)
{
    GstPad* pad = gst_element_get_static_pad(s->sink, "sink");
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    if (!caps)
        return "";
    char* t = gst_caps_to_string(caps);
    std::string out = t;
    g_free(t);
    gst_caps_unref(caps);
    return out;
}

// Decodes base64 text into bytes; used on the two halves of the sprop string.
std::vector<uint8_t> b64(const std::string& s)
{
    gsize n = 0;
    guchar* d = g_base64_decode(s.c_str(), &n);
    std::vector<uint8_t> out(d, d + n);
    g_free(d);
    return out;
}

// The bus watch lives on the default main context, which the push loop
// turns in the real program.
class MainLoopThread {
public:
    // Runs the default main context, named by the null context argument, on its own thread for the
    // object's lifetime.
    MainLoopThread() : loop_(g_main_loop_new(nullptr, FALSE)), t_([this] { g_main_loop_run(loop_); }) {}
    ~MainLoopThread()
    {
        // g_main_loop_run sets the running flag when it starts, so a quit sent before then would
        // be overwritten and the join would never return. Waiting for the flag first avoids that.
        while (!g_main_loop_is_running(loop_))
            std::this_thread::yield();
        g_main_loop_quit(loop_);
        t_.join();
        g_main_loop_unref(loop_);
    }

private:
    GMainLoop* loop_;
    std::thread t_;
};

// The caps go in as a capsfilter's property: written between the elements,
// a caps text with a format does not parse and the bin comes without them.
GstElement* raw_camera(const char*)
{
    // The device argument is ignored, and every factory builds a live test source. TRUE ghosts the
    // capsfilter's unlinked output so the bin has a source pad.
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true ! capsfilter caps=video/x-raw,format=NV12,width=1280,height=720,framerate=24/1", TRUE,
        nullptr);
}

GstElement* yuyv_camera(const char*)
{
    // YUY2 is GStreamer's name for YUYV. It runs at 30 fps, faster than the 24 the chain puts out.
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true ! capsfilter caps=video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1", TRUE,
        nullptr);
}

GstElement* nv12_30_camera(const char*)
{
    // NV12 at 30 fps, for the rate-range case.
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true ! capsfilter caps=video/x-raw,format=NV12,width=1280,height=720,framerate=30/1", TRUE,
        nullptr);
}

GstElement* mjpeg_camera(const char*)
{
    // JPEG frames as an MJPEG camera would give them. These caps carry no format, so they can sit
    // between the elements.
    return gst_parse_bin_from_description(
        "videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1 ! jpegenc", TRUE, nullptr);
}

// A root with /dev/video0 (no sysfs entry: taken as a capture device), a
// described camera and a test source in place of v4l2src.
class CameraRoot {
public:
    // For the object's lifetime, installs a root holding an empty dev/video0, the fake camera as
    // the V4L2 device interface, and the given factory in place of the capture element. The
    // destructor removes them in reverse order.
    CameraRoot(std::vector<fc::format> formats, capture_factory_fn_t factory)
    {
        root_.file("dev/video0", "");
        cam_.formats = std::move(formats);
        fileroot_set(root_.path());
        v4l2_set_device_io_for_test(&cam_);
        mpp_h264_source_set_capture_factory_for_test(factory);
    }
    ~CameraRoot()
    {
        mpp_h264_source_set_capture_factory_for_test(nullptr);
        v4l2_set_device_io_for_test(nullptr);
        fileroot_set("");
    }
    // Public so tests can read the node the source opened and can make opening fail.
    fc::camera cam_;

private:
    TempDir root_;
};

struct Pulled {
    // got is the pull's return, 1 when a unit came; idr and pts are as the pull reported them.
    int got = 0, idr = 0;
    uint64_t pts = 0;
    std::vector<uint8_t> bytes;
};

// Copies the unit into the result so the test keeps its own bytes.
Pulled pull(mpp_h264_source* s, int want_idr, int timeout_ms = 3000)
{
    Pulled p;
    const uint8_t* d = nullptr;
    size_t n = 0;
    p.got = mpp_h264_source_pull(s, want_idr, &d, &n, &p.idr, &p.pts, timeout_ms);
    if (p.got)
        p.bytes.assign(d, d + n);
    return p;
}

TEST(CameraSource, TestPatternGivesConstrainedBaselineWithSprop)
{
    LogCapture log;
    std::string error;
    mpp_h264_source* s = mpp_h264_source_start("test", &error);
    ASSERT_NE(s, nullptr) << error;
    // 0 with the test pattern: the source uses the x264enc software fallback, as the log line
    // confirms.
    EXPECT_EQ(mpp_h264_source_is_mpp_encoder(s), 0);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: x264enc software fallback (baseline, matches SDP)"));
    // The warm-up unit is normally the first key frame with its parameter
    // sets; on a busy machine the sink (one buffer, drop) may already have
    // replaced it with a later unit, and the sets then come with the next
    // key frame.
    bool warm = false, warm_idr = false;
    // The last warm-up line decides, and whether it names a key frame chooses how the parameter
    // sets are checked below.
    for (const auto& l : log.lines()) {
        if (l.second.rfind("mpp_h264_source: warmup OK first_au=", 0) != 0)
            continue;
        warm = true;
        warm_idr = l.second.find(" idr=1") != std::string::npos;
    }
    EXPECT_TRUE(warm);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: live encoder started 720p (mpp=0 pre_buf=1 post_buf=1)"));
    if (warm_idr) {
        EXPECT_NE(mpp_h264_source_get_sprop(s), nullptr) << "a key frame's parameter sets are captured at once";
    } else {
        // Otherwise a pull asking for a key frame brings the sets with it.
        Pulled key = pull(s, 1);
        ASSERT_EQ(key.got, 1);
        EXPECT_EQ(key.idr, 1);
    }

    const char* sprop = mpp_h264_source_get_sprop(s);
    ASSERT_NE(sprop, nullptr);
    std::string sp = sprop;
    ASSERT_NE(sp.find(','), std::string::npos);
    // The sprop holds the SPS and the PPS in base64, separated by one comma.
    std::vector<uint8_t> sps = b64(sp.substr(0, sp.find(',')));
    std::vector<uint8_t> pps = b64(sp.substr(sp.find(',') + 1));
    ASSERT_GE(sps.size(), 4u);
    // In an H.264 NAL header the low five bits are the unit type: 7 is an SPS, and 8 below is a
    // PPS.
    EXPECT_EQ(sps[0] & 0x1f, 7);
    EXPECT_EQ(sps[1], 66);         // baseline
    EXPECT_TRUE(sps[2] & 0x40);   // constrained
    ASSERT_GE(pps.size(), 1u);
    EXPECT_EQ(pps[0] & 0x1f, 8);

    std::string caps = sink_caps(s);
    // The test pattern is encoded at 640x480 as constrained-baseline byte-stream.
    EXPECT_NE(caps.find("width=(int)640"), std::string::npos) << caps;
    EXPECT_NE(caps.find("height=(int)480"), std::string::npos) << caps;
    EXPECT_NE(caps.find("profile=(string)constrained-baseline"), std::string::npos) << caps;
    EXPECT_NE(caps.find("stream-format=(string)byte-stream"), std::string::npos) << caps;

    uint64_t last = 0;
    for (int i = 0; i < 12; ++i) {
        Pulled p = pull(s, 0);
        ASSERT_EQ(p.got, 1) << i;
        ASSERT_GT(p.bytes.size(), 4u);
        // Each unit begins with the zero bytes of a start code.
        EXPECT_TRUE(p.bytes[0] == 0 && p.bytes[1] == 0) << "Annex-B start code";
        EXPECT_NE(p.pts, GST_CLOCK_TIME_NONE);
        // From the second unit on, the pts must grow strictly.
        if (i) {
            EXPECT_GT(p.pts, last);
        }
        last = p.pts;
    }
    mpp_h264_source_stop(s);
}

// A pull that asks for a key frame gets one: the request reaches the
// encoder, and the units queued before it are passed over. (How long the
// encoder takes to answer depends on the machine; the pull waits for it.)
TEST(CameraSource, KeyFrameOnRequest)
{
    LogCapture log;
    mpp_h264_source* s = mpp_h264_source_start("test", nullptr);
    ASSERT_NE(s, nullptr);
    for (int round = 1; round <= 2; ++round) {
        // stream on past the key frame of the start
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(pull(s, 0).got, 1);
        // Asks for a key frame with a long timeout. The pull waits for the encoder's answer and
        // passes over the units queued before it.
        Pulled p = pull(s, 1, 120000);
        ASSERT_EQ(p.got, 1);
        EXPECT_EQ(p.idr, 1);
        // The flag the pull reports agrees with the unit's own bytes.
        EXPECT_EQ(h264_access_unit_is_idr(p.bytes.data(), p.bytes.size()), 1);
        // The request counter in these log lines runs 1 then 2, once per round.
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: IDR queued (" + std::to_string(round) + ")"));
        EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: IDR armed in-stream (" + std::to_string(round) + ")"));
    }
    EXPECT_FALSE(log.has_text("IDR wait timeout"));
    mpp_h264_source_stop(s);
}

// An encoder that keeps its key frames back until later: the start does not
// fail for it, and the key frame comes when asked for again.
std::atomic<bool> s_keys_held{false};

// The unit filter: true lets a unit through. While keys are held it returns false for IDR units,
// so the source gets none.
bool hold_key_frames(const uint8_t* data, size_t size)
{
    return !s_keys_held.load() || !h264_access_unit_is_idr(data, size);
}

TEST(CameraSource, StartsWithoutAKeyFrame)
{
    LogCapture log;
    // Set before the start so that the warm-up sees no key frame.
    s_keys_held = true;
    mpp_h264_source_set_unit_filter_for_test(hold_key_frames);
    // Clears the filter on every exit from the test, an ASSERT's early return included, so later
    // tests get unfiltered units.
    struct Unset {
        ~Unset() { mpp_h264_source_set_unit_filter_for_test(nullptr); }
    } unset;
    std::string error;
    mpp_h264_source* s = mpp_h264_source_start("test", &error);
    ASSERT_NE(s, nullptr) << error;
    // The start still asks for a key frame, warns that none came during warm-up, logs the warm-up
    // unit with idr=0, and goes live.
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: IDR queued (1)"));
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: no key frame during warmup, the encoder sends one later"));
    EXPECT_TRUE(log.has_text(" idr=0"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: live encoder started 720p (mpp=0 pre_buf=1 post_buf=1)"));

    // Once key frames pass again, a pull asking for one gets it.
    s_keys_held = false;
    Pulled key = pull(s, 1);
    EXPECT_EQ(key.got, 1);
    EXPECT_EQ(key.idr, 1);
    mpp_h264_source_stop(s);
}

TEST(CameraSource, BitrateReadsBackFromX264)
{
    mpp_h264_source* s = mpp_h264_source_start("test", nullptr);
    ASSERT_NE(s, nullptr);
    // Reads back x264enc's bitrate property, which is in kbit/s.
    auto kbps = [&] {
        guint v = 0;
        g_object_get(s->enc, "bitrate", &v, nullptr);
        return v;
    };
    // 1400 kbit/s is the starting rate.
    EXPECT_EQ(kbps(), 1400u);
    struct {
        unsigned bps, kbps;
    } cases[] = {{1999999, 1999}, {100000, 500}, {4000000, 3200}, {0, 3200}};
    // bit/s in, kbit/s out: 1999999 is cut down to 1999, 100000 is raised to the floor of 500, and
    // 4000000 is capped at 3200. With 0, the value read back is 3200.
    for (const auto& c : cases) {
        mpp_h264_source_set_bitrate(s, c.bps);
        EXPECT_EQ(kbps(), c.kbps) << c.bps;
    }
    // The pipeline still streams after the rate changes.
    EXPECT_EQ(pull(s, 0).got, 1);
    mpp_h264_source_stop(s);
}

TEST(CameraSource, HardwareRateBounds)
{
    struct {
        unsigned in, bps, lo, hi;
    } cases[] = {
        {100000, 500000, 500000, 540000},
        {4000000, 3200000, 2560000, 3200000},
        {1400000, 1400000, 1120000, 1512000},
        {3000000, 3000000, 2400000, 3200000},
    };
    // The rate is the request clamped to 500000..3200000. Its floor is 80% of that rate but not
    // below 500000, and its ceiling is 108% but not above 3200000. For 1400000 this gives 1120000
    // and 1512000. For 3000000 the 3240000 ceiling is capped at 3200000. For 100000 the rate is
    // 500000, with floor 500000 and ceiling 540000.
    for (const auto& c : cases) {
        mpp_rate_t r = mpp_h264_rate_for(c.in);
        EXPECT_EQ(r.bps, c.bps) << c.in;
        EXPECT_EQ(r.bps_min, c.lo) << c.in;
        EXPECT_EQ(r.bps_max, c.hi) << c.in;
    }
}

TEST(CameraSource, RawCameraChainAt720p24)
{
    LogCapture log;
    // The camera lists NV12 720p at 30 and 24 fps, and the chain runs at 24. The factory's raw
    // NV12 test source stands in for the camera.
    CameraRoot root({{V4L2_PIX_FMT_NV12, {fc::discrete(1280, 720, {fc::fps(30), fc::fps(24)})}}}, raw_camera);
    mpp_h264_source* s = mpp_h264_source_start("auto", nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: auto V4L2 /dev/video0"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO,
                        "mpp_h264_source: /dev/video0 supports 720p raw >=24fps, use NV12/YUYV direct"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: 720p NV12 direct capture (no JPEG decode)"));
    // No hardware encoder is present here, so encoding falls back to software.
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: mpph264enc unavailable"));
    // The fake camera records the node it was opened on: the device under the fixture root.
    EXPECT_EQ(root.cam_.opened, fileroot_get() + "/dev/video0");
    std::string caps = sink_caps(s);
    EXPECT_NE(caps.find("width=(int)1280"), std::string::npos) << caps;
    EXPECT_NE(caps.find("height=(int)720"), std::string::npos) << caps;
    EXPECT_NE(caps.find("framerate=(fraction)24/1"), std::string::npos) << caps;
    EXPECT_NE(caps.find("profile=(string)constrained-baseline"), std::string::npos) << caps;
    EXPECT_EQ(pull(s, 0).got, 1);
    mpp_h264_source_stop(s);
}

TEST(CameraSource, MjpegCameraChainDecodesInSoftware)
{
    LogCapture log;
    // MJPEG at 30 fps beats YUYV at only 10; the MJPEG test source stands in for the camera.
    CameraRoot root({{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(30)})}},
                     {V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(10)})}}},
                    mjpeg_camera);
    std::string error;
    mpp_h264_source* s = mpp_h264_source_start("auto", &error);
    ASSERT_NE(s, nullptr) << error;
    // The first line is the plan, naming the hardware JPEG decoder; the built chain then logs
    // jpegdec.
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: /dev/video0 720p MJPEG@30fps -> mppjpegdec -> videorate@24fps"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: 720p MJPEG@30fps -> jpegdec -> NV12@24fps"));
    std::string caps = sink_caps(s);
    EXPECT_NE(caps.find("width=(int)1280"), std::string::npos) << caps;
    EXPECT_NE(caps.find("framerate=(fraction)24/1"), std::string::npos) << caps;
    // 30 fps in, 24 out (the caps above); units keep coming in order
    uint64_t last = 0;
    // 24 pulls, about a second at the output rate, each with a later pts than the last.
    for (int i = 0; i < 24; ++i) {
        Pulled p = pull(s, 0);
        ASSERT_EQ(p.got, 1) << i;
        if (i) {
            EXPECT_GT(p.pts, last);
        }
        last = p.pts;
    }
    mpp_h264_source_stop(s);
}

// A camera whose one fast 720p mode is YUYV: converted to NV12 before the
// encoder, and it streams.
TEST(CameraSource, YuyvCameraIsConvertedToNv12)
{
    LogCapture log;
    // YUYV reaches 30 fps at 720p while MJPEG reaches only 15, so the YUYV mode wins and is
    // converted.
    CameraRoot root({{V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(30)})}},
                     {V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(15)})}}},
                    yuyv_camera);
    std::string error;
    mpp_h264_source* s = mpp_h264_source_start("auto", &error);
    ASSERT_NE(s, nullptr) << error;
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: /dev/video0 supports 720p YUYV >=24fps, convert to NV12"));
    EXPECT_TRUE(log.has(LOG_LEVEL_INFO, "mpp_h264_source: 720p YUYV capture -> videoconvert -> NV12@24fps"));
    std::string caps = sink_caps(s);
    EXPECT_NE(caps.find("width=(int)1280"), std::string::npos) << caps;
    EXPECT_NE(caps.find("framerate=(fraction)24/1"), std::string::npos) << caps;
    EXPECT_EQ(pull(s, 0).got, 1);
    mpp_h264_source_stop(s);
}

// A raw 720p mode faster than 24 fps, NV12 as YUYV: the capture caps take
// any rate of 24 or more, and the limiter gives 24.
TEST(CameraSource, RawCamerasFasterThan24fpsTakeTheSameRateRange)
{
    struct {
        const char* name;
        uint32_t pixfmt;
        capture_factory_fn_t camera;
        const char* caps_in;
    } cases[] = {
        {"NV12 at 30 only", V4L2_PIX_FMT_NV12, nv12_30_camera,
         "video/x-raw, format=(string)NV12, width=(int)1280, height=(int)720, framerate=(fraction)[ 24/1, 1000/1 ]"},
        {"YUYV at 30 only", V4L2_PIX_FMT_YUYV, yuyv_camera,
         "video/x-raw, format=(string)YUY2, width=(int)1280, height=(int)720, framerate=(fraction)[ 24/1, 1000/1 ]"},
    };
    // Each case gets its own root and fake camera. The capsfilter named caps_in must hold a 720p
    // range from 24 to 1000 fps in the camera's own format, and the sink still gets 24.
    for (const auto& c : cases) {
        CameraRoot root({{c.pixfmt, {fc::discrete(1280, 720, {fc::fps(30)})}}}, c.camera);
        std::string error;
        mpp_h264_source* s = mpp_h264_source_start("auto", &error);
        ASSERT_NE(s, nullptr) << c.name << ": " << error;
        // gst_bin_get_by_name returns a new reference, dropped below.
        GstElement* caps_in = gst_bin_get_by_name(GST_BIN(s->pipeline), "caps_in");
        ASSERT_NE(caps_in, nullptr) << c.name;
        GstCaps* caps = nullptr;
        g_object_get(caps_in, "caps", &caps, nullptr);
        char* text = gst_caps_to_string(caps);
        EXPECT_STREQ(text, c.caps_in) << c.name;
        g_free(text);
        gst_caps_unref(caps);
        gst_object_unref(caps_in);
        EXPECT_NE(sink_caps(s).find("framerate=(fraction)24/1"), std::string::npos) << c.name << ": " << sink_caps(s);
        EXPECT_EQ(pull(s, 0).got, 1) << c.name;
        mpp_h264_source_stop(s);
    }
}

// A start that fails says why on the terminal as well as in its error.
TEST(CameraSource, StartFailures)
{
    LogCapture log;
    std::string error;
    // Notices are reset so each failure's terminal line appears in the captures here.
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    // An empty device name fails without any camera.
    EXPECT_EQ(mpp_h264_source_start("", &error), nullptr);
    EXPECT_EQ(error, "no 720p capture mode on camera");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "camera \"\": no 720p capture mode on camera\n");

    // From here on, the fake camera offers MJPEG only at 1080p.
    CameraRoot root({{V4L2_PIX_FMT_MJPEG, {fc::discrete(1920, 1080, {fc::fps(30)})}}}, raw_camera);
    error.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mpp_h264_source_start("auto", &error), nullptr);
    EXPECT_EQ(error, "no 720p capture mode on camera");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: /dev/video0 has no suitable 720p capture mode"));
    error.clear();
    // An explicit node reaches the same fake camera and fails the same way; each of the two
    // failures prints one line.
    EXPECT_EQ(mpp_h264_source_start("/dev/video7", &error), nullptr);
    EXPECT_EQ(error, "no 720p capture mode on camera");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "camera /dev/video0: no 720p capture mode on camera\n"
              "camera /dev/video7: no 720p capture mode on camera\n");

    // the same failure again says nothing new; a camera that cannot be opened says so
    root.cam_.open_ok = false;
    ::testing::internal::CaptureStderr();
    // Opening now fails with EACCES. The first attempt prints the reason, the repeat prints
    // nothing, and the error text stays the same.
    EXPECT_EQ(mpp_h264_source_start("/dev/video7", &error), nullptr);
    EXPECT_EQ(mpp_h264_source_start("/dev/video7", &error), nullptr);
    EXPECT_EQ(error, "no 720p capture mode on camera");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "camera /dev/video7 cannot be opened: Permission denied\n");
}

TEST(CameraSource, NoVideoDeviceStreamsTheTestPattern)
{
    LogCapture log;
    TempDir root;
    fileroot_set(root.path());
    notice_reset_for_test();
    ::testing::internal::CaptureStderr();
    mpp_h264_source* s = mpp_h264_source_start(nullptr, nullptr);
    // The root is reset before the assertions, so an early return cannot leave it set for later
    // tests.
    fileroot_set("");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "camera: no V4L2 capture device among /dev/video0-31, streaming a test pattern\n");
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: no V4L2 device, videotestsrc"));
    // The test pattern runs at 640 wide.
    EXPECT_NE(sink_caps(s).find("width=(int)640"), std::string::npos);
    mpp_h264_source_stop(s);
}

TEST(CameraSource, BusErrorIsRecoveredOnTheNextPull)
{
    LogCapture log;
    // Must exist before the error is posted: without the loop, the watch never runs and
    // pipeline_error never becomes 1.
    MainLoopThread loop;
    mpp_h264_source* s = mpp_h264_source_start("test", nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(pull(s, 0).got, 1);
    GError* err = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, "camera gone");
    // A read error posted as if from the capture element; the bus watch logs it and sets
    // pipeline_error.
    gst_element_post_message(s->vsrc, gst_message_new_error(GST_OBJECT(s->vsrc), err, "unplugged"));
    g_error_free(err);
    ASSERT_TRUE(eventually([&] { return s->pipeline_error.load() == 1; }));
    EXPECT_TRUE(log.has(LOG_LEVEL_ERROR, "mpp_h264_source: pipeline error: camera gone (unplugged), recovering"));

    // The next pull notices the flag, takes the pipeline through NULL back to PLAYING, clears the
    // flag, and still returns a unit.
    Pulled p = pull(s, 0);
    EXPECT_EQ(p.got, 1);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: recovering pipeline (NULL -> PLAYING)"));
    EXPECT_TRUE(log.has_text("mpp_h264_source: recover OK first_au="));
    EXPECT_EQ(s->pipeline_error.load(), 0);
    // a key frame was asked for after the restart
    bool armed = eventually([&] {
        pull(s, 0, 200);
        return log.has_text("mpp_h264_source: IDR armed in-stream (");
    });
    if (!armed)
        for (const auto& l : log.lines())
            ADD_FAILURE() << l.first << " " << l.second;

    // An end-of-stream message is only logged as a warning.
    GstBus* bus = gst_element_get_bus(s->pipeline);
    gst_bus_post(bus, gst_message_new_eos(GST_OBJECT(s->pipeline)));
    gst_object_unref(bus);
    ASSERT_TRUE(eventually([&] { return log.has(LOG_LEVEL_WARN, "mpp_h264_source: pipeline EOS"); }));
    mpp_h264_source_stop(s);
}

// A restart picks the camera again only where the camera_device setting
// left the pick to the source; a configured camera stays. The capture
// element is a real v4l2src over device nodes that are plain files, so
// the restart itself cannot play: what counts is the node it plays from.
TEST(CameraSource, RecoveryKeepsTheConfiguredCamera)
{
    // This test builds its own elements without a start, so GStreamer is initialised here.
    gst_init(nullptr, nullptr);
    struct {
        const char* setting;
        const char* after;
        bool changed;
    } cases[] = {
        {"/dev/video1", "/dev/video1", false},
        {"auto", "/dev/video0", true},
    };
    for (const auto& c : cases) {
        TempDir root;
        root.file("dev/video0", "");
        root.file("dev/video1", "");
        fileroot_set(root.path());
        LogCapture log;
        // A source put together by hand: a v4l2src on video1 linked to an appsink, with the device
        // setting of the case.
        mpp_h264_source src;
        src.device = c.setting;
        src.pipeline = gst_pipeline_new(nullptr);
        src.vsrc = gst_element_factory_make("v4l2src", nullptr);
        src.sink = gst_element_factory_make("appsink", nullptr);
        ASSERT_TRUE(src.vsrc && src.sink);
        gst_bin_add_many(GST_BIN(src.pipeline), src.vsrc, src.sink, nullptr);
        ASSERT_TRUE(gst_element_link(src.vsrc, src.sink));
        g_object_set(src.vsrc, "device", (root.path() + "/dev/video1").c_str(), nullptr);

        // Recovery returns 0 though the pipeline cannot play. With "auto" it picks video0 again,
        // the first capture node; a configured video1 stays, and no change is logged.
        EXPECT_EQ(mpp_h264_source_recover(&src), 0) << c.setting;
        char* dev = nullptr;
        g_object_get(src.vsrc, "device", &dev, nullptr);
        EXPECT_EQ(std::string(dev ? dev : ""), root.path() + c.after) << c.setting;
        g_free(dev);
        EXPECT_EQ(log.has_text("mpp_h264_source: recover device changed"), c.changed) << c.setting;
        // Elements must be back in NULL before their last reference goes.
        gst_element_set_state(src.pipeline, GST_STATE_NULL);
        gst_object_unref(src.pipeline);
        fileroot_set("");
    }
}

TEST(CameraSource, PullArgumentsAndRecoverWithoutPipeline)
{
    const uint8_t* d = nullptr;
    size_t n = 0;
    // A null source, and a default-constructed one with no pipeline, give no unit. Recovery
    // without a pipeline returns 0, the sprop of null is null, and setting a rate on null is
    // accepted.
    EXPECT_EQ(mpp_h264_source_pull(nullptr, 0, &d, &n, nullptr, nullptr, 100), 0);
    mpp_h264_source empty;
    EXPECT_EQ(mpp_h264_source_pull(&empty, 0, &d, &n, nullptr, nullptr, 100), 0);
    EXPECT_EQ(mpp_h264_source_recover(&empty), 0);
    EXPECT_EQ(mpp_h264_source_get_sprop(nullptr), nullptr);
    mpp_h264_source_set_bitrate(nullptr, 1000000);
}

// --- the 720p probe as a table of described cameras ------------------------

struct ProbeCase {
    const char* name;
    std::vector<fc::format> formats;
    // The probe's result as the cases below show it: 0 none, 1 raw NV12, 2 MJPEG at 24, 3 MJPEG at
    // 30, 4 YUYV.
    int want;
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, Result)
{
    fc::camera cam;
    cam.formats = GetParam().formats;
    // The fake camera answers only during the probe and is removed after it.
    v4l2_set_device_io_for_test(&cam);
    int got = probe_720p_capture_mode("/dev/video0");
    v4l2_set_device_io_for_test(nullptr);
    EXPECT_EQ(got, GetParam().want);
}

fc::size stepwise(uint32_t min_w, uint32_t min_h, uint32_t max_w, uint32_t max_h, std::vector<fc::interval> iv)
{
    // The fc::size fields in order are type, maximum width and height, minimum width and height,
    // then intervals. A stepwise size covers 720p when 1280x720 lies between its minimum and
    // maximum.
    return {V4L2_FRMSIZE_TYPE_STEPWISE, max_w, max_h, min_w, min_h, std::move(iv)};
}

// The table fixes these rules. A listed 24 fps MJPEG is preferred to 30, and raw NV12 beats MJPEG.
// MJPEG at 24 or 30 beats a 25 or 30 fps YUYV, while YUYV below 24 and MJPEG at 15 give nothing.
// Rates are cut to whole numbers: 30000/1001 gives 29 and 24000/1001 gives 23, so neither is
// taken. Each case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(
    Cameras, Probe,
    ::testing::Values(
        ProbeCase{"mjpeg30_and_slow_yuyv",
                  {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(30)})}},
                   {V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(10)})}}},
                  3},
        ProbeCase{"mjpeg24_and_30", {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(30), fc::fps(24)})}}}, 2},
        // YUYV needs a software conversion: the JPEG decoder comes first
        ProbeCase{"mjpeg24_beats_yuyv",
                  {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(24)})}},
                   {V4L2_PIX_FMT_YUYV, {fc::discrete(640, 480, {fc::fps(30)}), fc::discrete(1280, 720, {fc::fps(25)})}}},
                  2},
        ProbeCase{"mjpeg30_beats_yuyv",
                  {{V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(30)})}},
                   {V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(30)})}}},
                  3},
        ProbeCase{"nv12_beats_mjpeg",
                  {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(24)})}},
                   {V4L2_PIX_FMT_NV12, {fc::discrete(1280, 720, {fc::fps(30)})}}},
                  1},
        ProbeCase{"yuyv_without_mjpeg", {{V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(24)})}}}, 4},
        ProbeCase{"slow_yuyv_and_mjpeg15",
                  {{V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {fc::fps(10)})}},
                   {V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(15)})}}},
                  0},
        ProbeCase{"nv12_24", {{V4L2_PIX_FMT_NV12, {fc::discrete(1280, 720, {fc::fps(24)})}}}, 1},
        ProbeCase{"no_720p_size", {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1920, 1080, {fc::fps(30)}), fc::discrete(640, 480, {fc::fps(30)})}}}, 0},
        ProbeCase{"stepwise_covers_720p",
                  {{V4L2_PIX_FMT_YUYV, {stepwise(320, 240, 1920, 1080, {{V4L2_FRMIVAL_TYPE_CONTINUOUS, 1, 30}})}}},
                  4},
        ProbeCase{"stepwise_too_small",
                  {{V4L2_PIX_FMT_YUYV, {stepwise(320, 240, 1024, 768, {{V4L2_FRMIVAL_TYPE_CONTINUOUS, 1, 30}})}}},
                  0},
        ProbeCase{"fps_is_truncated",
                  {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {{V4L2_FRMIVAL_TYPE_DISCRETE, 1001, 30000}})}},
                   {V4L2_PIX_FMT_YUYV, {fc::discrete(1280, 720, {{V4L2_FRMIVAL_TYPE_DISCRETE, 1001, 24000}})}}},
                  0},
        ProbeCase{"zero_fraction_skipped",
                  {{V4L2_PIX_FMT_NV12, {fc::discrete(1280, 720, {{V4L2_FRMIVAL_TYPE_DISCRETE, 0, 30}, {V4L2_FRMIVAL_TYPE_DISCRETE, 1, 0}})}}},
                  0},
        ProbeCase{"mjpeg15_only", {{V4L2_PIX_FMT_MJPEG, {fc::discrete(1280, 720, {fc::fps(15)})}}}, 0},
        ProbeCase{"h264_format_ignored", {{V4L2_PIX_FMT_H264, {fc::discrete(1280, 720, {fc::fps(30)})}}}, 0},
        ProbeCase{"multiplanar_only", {}, 0}),
    [](const ::testing::TestParamInfo<ProbeCase>& i) { return std::string(i.param.name); });

TEST(ProbeDevice, OpenFailureIsNoModeWithItsReason)
{
    LogCapture log;
    fc::camera cam;
    cam.open_ok = false;
    cam.formats = {{V4L2_PIX_FMT_NV12, {fc::discrete(1280, 720, {fc::fps(30)})}}};
    v4l2_set_device_io_for_test(&cam);
    int open_error = 0;
    // Opening fails with EACCES: the probe finds no mode, puts the errno in open_error and warns.
    // A successful open sets open_error back to 0.
    EXPECT_EQ(probe_720p_capture_mode("/dev/video0", &open_error), 0);
    EXPECT_EQ(open_error, EACCES);
    EXPECT_TRUE(log.has(LOG_LEVEL_WARN, "mpp_h264_source: /dev/video0 cannot be opened: Permission denied"));
    cam.open_ok = true;
    EXPECT_EQ(probe_720p_capture_mode("/dev/video0", &open_error), 1);
    EXPECT_EQ(open_error, 0);
    v4l2_set_device_io_for_test(nullptr);
}

// Nodes video0 to video31 are searched under the root. With no sysfs caps file a node is taken,
// and with an empty one it is skipped. A caps value without the capture bits is passed over, and
// decimal 4097 (0x1001) is read as well as hex.
TEST(PickDevice, Table)
{
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* want;
    } cases[] = {
        {"none", {}, nullptr},
        {"no_caps_file_is_taken", {{"dev/video0", ""}}, "/dev/video0"},
        {"capture_bit", {{"dev/video0", ""}, {"sys/class/video4linux/video0/device_caps", "0x04200001\n"}}, "/dev/video0"},
        {"metadata_node_skipped",
         {{"dev/video0", ""},
          {"sys/class/video4linux/video0/device_caps", "0x04a00000\n"},
          {"dev/video3", ""},
          {"sys/class/video4linux/video3/device_caps", " 0x04201000"}},
         "/dev/video3"},
        {"decimal_caps", {{"dev/video1", ""}, {"sys/class/video4linux/video1/device_caps", "4097"}}, "/dev/video1"},
        {"empty_caps_skipped", {{"dev/video0", ""}, {"sys/class/video4linux/video0/device_caps", ""}}, nullptr},
        {"node_31", {{"dev/video31", ""}}, "/dev/video31"},
        {"node_32_not_searched", {{"dev/video32", ""}}, nullptr},
    };
    for (const auto& c : cases) {
        TempDir root;
        for (const auto& f : c.files)
            root.file(f.first, f.second);
        fileroot_set(root.path());
        std::optional<std::string> got = pick_v4l2_capture_device();
        fileroot_set("");
        if (c.want) {
            EXPECT_EQ(got.value_or("(none)"), c.want) << c.name;
        } else {
            // gtest evaluates the streamed message only on failure, when got holds a value, so
            // *got is read only then.
            EXPECT_FALSE(got) << c.name << ": " << *got;
        }
    }
}

// --- access-unit inspection ---------------------------------------------

TEST(AccessUnit, IdrDetection)
{
    const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1f, 0x8c};
    const std::vector<uint8_t> pps = {0x68, 0xce, 0x3c, 0x80};
    // Builds an Annex-B unit: a 4 in a pair picks a four-byte start code, anything else a
    // three-byte one.
    auto au = [](std::initializer_list<std::pair<int, std::vector<uint8_t>>> nals) {
        std::vector<uint8_t> out;
        for (const auto& n : nals) {
            if (n.first == 4)
                out.insert(out.end(), {0, 0, 0, 1});
            else
                out.insert(out.end(), {0, 0, 1});
            out.insert(out.end(), n.second.begin(), n.second.end());
        }
        return out;
    };
    struct {
        const char* name;
        std::vector<uint8_t> bytes;
        int idr;
    } cases[] = {
        {"sps_pps_sei_idr", au({{4, sps}, {4, pps}, {4, {0x06, 0x05, 0x01}}, {4, {0x65, 0x88, 0x80}}}), 1},
        {"three_byte_codes", au({{3, sps}, {3, pps}, {3, {0x65, 0x88, 0x80}}}), 1},
        {"slice_before_idr", au({{4, {0x41, 0x9a, 0x00}}, {4, {0x65, 0x88, 0x80}}}), 0},
        {"aud_then_slice", au({{4, {0x09, 0xf0}}, {4, {0x41, 0x9a, 0x00}}}), 0},
        {"no_start_code", {0x65, 0x88, 0x80, 0x00, 0x11}, 0},
        {"one_byte_nal_at_end", {0x11, 0x22, 0x00, 0x00, 0x01, 0x65}, 1},
        {"start_code_at_end_only", {0x11, 0x22, 0x65, 0x00, 0x00, 0x01}, 0},
        {"empty", {}, 0},
    };
    // The low five bits of a NAL header give its type: 0x65 is 5, an IDR slice, and 0x41 is 1, a
    // non-IDR slice. An IDR after another slice gives 0, so the first slice decides. Bytes without
    // a start code give 0, and a one-byte IDR NAL at the very end counts.
    for (const auto& c : cases)
        EXPECT_EQ(h264_access_unit_is_idr(c.bytes.data(), c.bytes.size()), c.idr) << c.name;

    // sprop: the first SPS and PPS of the unit, without start codes
    std::vector<uint8_t> both = au({{4, sps}, {4, pps}, {4, {0x68, 0x00}}, {4, {0x65, 0x88}}});
    char* a = g_base64_encode(sps.data(), sps.size());
    char* b = g_base64_encode(pps.data(), pps.size());
    EXPECT_EQ(h264_access_unit_sprop(both.data(), both.size()).value_or(""), std::string(a) + "," + b);
    g_free(a);
    g_free(b);
    std::vector<uint8_t> only_sps = au({{4, sps}, {4, {0x65, 0x88}}});
    // An SPS without a PPS gives no sprop.
    EXPECT_FALSE(h264_access_unit_sprop(only_sps.data(), only_sps.size()));
}

}  // namespace
