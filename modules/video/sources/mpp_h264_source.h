// The camera as a stream of 1280x720 H.264 access units at 24 fps (Annex-B,
// one access unit per pull) for the native sender: V4L2 capture (raw NV12
// or MJPEG decoded to NV12), the frame-rate limiter, the Rockchip encoder
// mpph264enc or x264enc where it is missing, and the parser, ending in an
// appsink. Without a camera it streams a 640x480 test pattern.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct mpp_h264_source {
    GstElement* pipeline = nullptr;  // "mpp-h264-pipe", owned
    GstElement* enc = nullptr;
    GstElement* parse = nullptr;
    GstElement* eq = nullptr;
    GstElement* sink = nullptr;
    GstElement* vsrc = nullptr;
    // The device setting it was started with ("auto" when none given).
    std::string device;
    int use_mpp = 0;
    // The last access unit pulled; grows to the largest unit, never shrinks.
    std::vector<uint8_t> au;
    size_t au_size = 0;
    // Key-frame requests and the error flag cross the pull thread, the
    // streaming thread and the main loop without a lock.
    std::atomic<unsigned> idr_count{0};
    std::atomic<int> idr_pending{0};
    std::atomic<int> pipeline_error{0};
    gulong probe_id = 0;
    guint bus_watch_id = 0;
    // Set once from the first unit with both SPS and PPS, then read from
    // any thread.
    std::atomic<char*> sprop{nullptr};
    // Capture instant of the last unit pulled, monotonic microseconds; 0
    // when unknown. Pull thread only.
    int64_t last_capture_us = 0;
};

// device: "test", "auto" (or null) or a device path. On failure the error
// text goes to *error when given.
mpp_h264_source* mpp_h264_source_start(const char* device, std::string* error);
// 1 with the next access unit: *data and *size point into the source's
// buffer until its next pull; *is_idr and *pts (ns, all bits set when
// none) when asked for. 0 when none came in time.
int mpp_h264_source_pull(mpp_h264_source* src, int want_idr, const uint8_t** data, size_t* size, int* is_idr,
                         uint64_t* pts, int timeout_ms);
// When the last unit pulled was captured, in microseconds of the monotonic
// clock (CLOCK_MONOTONIC); 0 when unknown.
int64_t mpp_h264_source_last_capture_us(mpp_h264_source* src);
void mpp_h264_source_set_bitrate(mpp_h264_source* src, unsigned bps);
// Restarts the pipeline: 1 when an access unit came afterwards.
int mpp_h264_source_recover(mpp_h264_source* src);
int mpp_h264_source_is_mpp_encoder(mpp_h264_source* src);
// "SPS,PPS" in base64, owned by the source; null until captured.
const char* mpp_h264_source_get_sprop(mpp_h264_source* src);
void mpp_h264_source_stop(mpp_h264_source* src);
void mpp_h264_source_request_keyframe(mpp_h264_source* src);

// Access-unit inspection, on Annex-B bytes.
// 1 when a NAL of type 5 comes before any NAL of type 1.
int h264_access_unit_is_idr(const uint8_t* data, size_t size);
// "base64(SPS),base64(PPS)" of the first SPS and PPS; nothing unless both.
std::optional<std::string> h264_access_unit_sprop(const uint8_t* data, size_t size);

// The hardware encoder's rate properties for a target (bps, bps-min, bps-max).
struct mpp_rate_t {
    unsigned bps, bps_min, bps_max;
};
mpp_rate_t mpp_h264_rate_for(unsigned bps);

// Tests and benchmarks: builds the capture element of the camera chains in
// place of v4l2src (null restores v4l2src).
using capture_factory_fn_t = GstElement* (*)(const char* device);
void mpp_h264_source_set_capture_factory_for_test(capture_factory_fn_t fn);
// Tests: units for which the filter answers false are dropped before the
// sink (an encoder that keeps back its key frames); set before the start,
// null for none.
using unit_filter_fn_t = bool (*)(const uint8_t* data, size_t size);
void mpp_h264_source_set_unit_filter_for_test(unit_filter_fn_t fn);
