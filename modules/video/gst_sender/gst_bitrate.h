// The GStreamer sender's rate control as values: webrtcbin's statistics in,
// a target rate out, and the encoder rate stepped towards it. The sender's
// timer and statistics callback hold the state under the sender's lock.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>

#include <cstdint>
#include <optional>

namespace gst_rate {

constexpr uint32_t kStartBps = 1400000;
constexpr uint32_t kMinBps = 500000;
constexpr uint32_t kMaxBps = 3200000;
constexpr uint32_t kApplyDelta = 80000;

struct state_t {
    uint32_t current_bps = kStartBps;
    uint32_t target_bps = kStartBps;
    uint32_t applied_bps = 0;
    uint64_t prev_packets_sent = 0;
    uint64_t prev_packets_lost = 0;
    int good_ticks = 0;
    double loss_ema = 0;
    double rtt_ema_ms = 0;
    double jitter_ema_ms = 0;
    bool ema_ready = false;
    bool stats_missing_logged = false;
};

// What one statistics reply said.
struct sample_t {
    std::optional<uint64_t> packets_sent, packets_lost;
    std::optional<double> loss, rtt_ms, jitter_ms;
    double available_mbps = 0;  // 0: unknown
};

// Moves the current rate one step towards the target; the rate to give the
// encoder when it moved 80 kbit/s or more from the last one given.
std::optional<uint32_t> step(state_t& s);

// Reads a "get-stats" reply (null: none). video_ssrc 0 = unknown.
sample_t collect(const GstStructure* reply, uint32_t video_ssrc);

enum class grade_t { none, severe, poor, good };
// The statistics pass after the reply was read: the new target, then one
// step. *warn_missing is set when the "stats unavailable" warning is due.
// The grade of the pass comes back through *grade when asked for.
std::optional<uint32_t> update(state_t& s, const sample_t& sample, bool* warn_missing, grade_t* grade = nullptr);

// The statistics readers.
bool stats_type_is(const char* id, const GstStructure* entry, const char* type);
bool stats_matches_video(const GstStructure* entry, uint32_t video_ssrc);
// A numeric field of any width or sign as a double; false when missing or
// of another type.
bool stats_value_as_double(const GstStructure* entry, const char* field, double* out);

}  // namespace gst_rate
