// Camera source at 1280x720, 24 fps, through the raw camera chain and
// x264enc: latency from a frame's capture timestamp to its access unit
// being pulled, and CPU time per second of video. The camera is a live
// test source in place of v4l2src.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/video/fake_camera.h"
#include "platform/fileroot.h"
#include "video/sources/mpp_h264_source.h"

namespace {

std::string s_pattern = "smpte";

// Builds the capture bin that replaces the camera: a live test source held to NV12 at 1280x720 and
// 24 fps, with the pattern chosen per run. The argument is ignored.
GstElement* camera(const char*)
{
    std::string desc = "videotestsrc is-live=true pattern=" + s_pattern +
                       " ! video/x-raw,format=NV12,width=1280,height=720,framerate=24/1";
    return gst_parse_bin_from_description(desc.c_str(), TRUE, nullptr);
}

// The encoder shifts its output timestamps (x264enc by 1000 hours) and its
// segment with them: running time comes from the segment at the sink.
GstSegment s_segment;

void read_segment(GstPad*, void*, GstEvent* ev)
{
    const GstSegment* seg = nullptr;
    gst_event_parse_segment(ev, &seg);
    gst_segment_copy_into(seg, &s_segment);
}

// User plus system time of the whole process, so the encoder's and the pipeline's threads count
// along with this one.
double cpu_seconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void BM_Camera720pX264(benchmark::State& state)
{
    // Must be set before the start, since camera() reads it when the pipeline builds its source:
    // argument 0 gives "smpte", 1 gives "ball".
    s_pattern = state.range(0) == 0 ? "smpte" : "ball";
    char tmpl[] = "/tmp/vc-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string root = tmpl;
    // gone however the run ends, a failed start included
    struct remove_root_t {
        const std::string& path;
        ~remove_root_t()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } remove_root{root};
    // An empty dev/video0 under the file root stands for the device node, while the fake camera
    // answers with a single NV12 1280x720 format at 24 fps.
    std::string dev_dir = root + "/dev";
    mkdir(dev_dir.c_str(), 0755);
    if (FILE* f = std::fopen((dev_dir + "/video0").c_str(), "w"))
        std::fclose(f);
    fake_camera::camera cam;
    cam.formats = {{V4L2_PIX_FMT_NV12, {fake_camera::discrete(1280, 720, {fake_camera::fps(24)})}}};
    fileroot_set(root);
    v4l2_set_device_io_for_test(&cam);
    mpp_h264_source_set_capture_factory_for_test(camera);

    std::string error;
    mpp_h264_source* src = mpp_h264_source_start("auto", &error);
    // The test hooks are undone here as well as at the end, so the next run starts from the real
    // ones.
    if (!src) {
        state.SkipWithError(("start failed: " + error).c_str());
        mpp_h264_source_set_capture_factory_for_test(nullptr);
        v4l2_set_device_io_for_test(nullptr);
        fileroot_set("");
        return;
    }
    // If the sink has no sticky segment yet, this default one is kept and running time equals pts.
    gst_segment_init(&s_segment, GST_FORMAT_TIME);
    GstPad* sink_pad = gst_element_get_static_pad(src->sink, "sink");
    if (GstEvent* ev = gst_pad_get_sticky_event(sink_pad, GST_EVENT_SEGMENT, 0)) {
        read_segment(nullptr, nullptr, ev);
        gst_event_unref(ev);
    }
    gst_object_unref(sink_pad);
    GstClock* clock = gst_element_get_clock(src->pipeline);
    const GstClockTime base = gst_element_get_base_time(src->pipeline);
    std::vector<double> latency_ms;
    size_t bytes = 0;
    int frames = 0;
    const double cpu0 = cpu_seconds();
    for (auto _ : state) {
        const uint8_t* d = nullptr;
        size_t n = 0;
        uint64_t pts = 0;
        if (!mpp_h264_source_pull(src, 0, &d, &n, nullptr, &pts, 1000)) {
            state.SkipWithError("no access unit");
            break;
        }
        // The pipeline's running time: clock time minus its base time, the same scale as captured.
        const GstClockTime now = gst_clock_get_time(clock) - base;
        const GstClockTime captured = gst_segment_to_running_time(&s_segment, GST_FORMAT_TIME, pts);
        // For example, now at 500 ms and captured at 460 ms gives 40 ms.
        latency_ms.push_back((static_cast<double>(now) - static_cast<double>(captured)) / 1e6);
        bytes += n;
        ++frames;
    }
    const double cpu = cpu_seconds() - cpu0;
    gst_object_unref(clock);
    mpp_h264_source_stop(src);
    mpp_h264_source_set_capture_factory_for_test(nullptr);
    v4l2_set_device_io_for_test(nullptr);
    fileroot_set("");

    // When the first pull fails, nothing was sampled and no counters are set.
    if (latency_ms.empty())
        return;
    std::sort(latency_ms.begin(), latency_ms.end());
    double sum = 0;
    for (double v : latency_ms)
        sum += v;
    state.counters["latency_mean_ms"] = sum / latency_ms.size();
    state.counters["latency_p50_ms"] = latency_ms[latency_ms.size() / 2];
    // With 240 samples, p50 is index 120 and p95 is index 228.
    state.counters["latency_p95_ms"] = latency_ms[latency_ms.size() * 95 / 100];
    state.counters["latency_max_ms"] = latency_ms.back();
    // For example, 240 frames give 10 s of video: 5 s of CPU gives 0.5, and 1,250,000 bytes give
    // 1000 kbit/s.
    const double video_s = frames / 24.0;
    state.counters["cpu_s_per_video_s"] = cpu / video_s;
    state.counters["kbit_per_s"] = bytes * 8.0 / 1000 / video_s;
}

// 240 access units: ten seconds of video, after the warm-up.
BENCHMARK(BM_Camera720pX264)->Arg(0)->Arg(1)->Iterations(240)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
