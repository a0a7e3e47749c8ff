// The sender's rate control as values: the bitrate ramp, the REMB filter
// with its sharp and gentle drops, and the pacer backlog flush. Each update
// takes `now` and a report and returns what to do; the sender's threads own
// the clock, the locks and the library calls that carry a decision out.
#pragma once

#include <cstdint>

namespace rtc_sender {
constexpr uint32_t kInitialBitrate = 1400000;
constexpr uint32_t kMinBitrate = 500000;
constexpr uint32_t kMaxBitrate = 3200000;
constexpr int64_t kRampPeriodUs = 2500000;
constexpr int64_t kBacklogCheckUs = 100000;
constexpr uint32_t kBacklogFlushMs = 300;
constexpr int64_t kFlushGapUs = 1000000;
}  // namespace rtc_sender

// Within the encoder's range.
uint32_t rtc_clamp_bitrate(uint64_t bps);
// The pacer's rate for an encoder rate: a quarter above it.
uint32_t rtc_pacing_for(uint32_t bps);
// Milliseconds the pacer needs for `bytes` at the rate it runs for `bitrate`.
uint32_t rtc_backlog_ms(uint32_t bytes, uint32_t bitrate);

// The encoder's rate and what the phone's reports made of it.
struct rtc_rate_control {
    uint32_t bitrate = rtc_sender::kInitialBitrate;
    uint32_t ceiling = rtc_sender::kInitialBitrate;
    uint32_t remb_raw = 0;
    uint32_t remb_filtered = 0;
    uint32_t remb_over_count = 0;
    int64_t last_ramp_us = 0;
};

// Back to the initial rate with no report yet (a new peer).
void rtc_rate_reset(rtc_rate_control* rc, int64_t now);

// One ramp step: toward the ceiling, 12% of the rate and 50 to 250 kbps,
// at most every 2.5 s.
struct rtc_ramp_decision {
    bool changed = false;
    uint32_t old_bps = 0;
    uint32_t target = 0;   // before the encoder's range
    uint32_t bitrate = 0;  // the encoder's new rate
    uint32_t ceiling = 0;
};
rtc_ramp_decision rtc_rate_ramp(rtc_rate_control* rc, int64_t now);

// One REMB report. A report far below the rate drops it at once and asks
// for a key frame (sharp); a rate over the filtered ceiling for the third
// report in a row comes down to it (gentle). A report of 0 is ignored.
enum class rtc_remb_action { none, sharp, gentle };
struct rtc_remb_decision {
    rtc_remb_action action = rtc_remb_action::none;
    uint32_t bitrate = 0;  // sharp and gentle: the encoder's new rate
    uint32_t filtered = 0;
    uint32_t ceiling = 0;
    uint32_t samples = 0;  // gentle: the reports that found the rate over the ceiling
};
rtc_remb_decision rtc_rate_on_remb(rtc_rate_control* rc, uint32_t bps, int64_t now);

// The pacer backlog flush: checks at least 100 ms apart; a flush when the
// backlog is over 300 ms once the first frame went, at most once a second.
struct rtc_backlog_control {
    int64_t last_check = 0;
    int64_t last_flush = 0;
};
struct rtc_pacer_report {
    bool ok = false;  // the pacer's figures could be read
    uint32_t backlog_ms = 0;
    bool first_frame_sent = false;
};
bool rtc_backlog_due(const rtc_backlog_control& b, int64_t now);
// At a due check: true when the queue is to be flushed.
bool rtc_backlog_update(rtc_backlog_control* b, int64_t now, const rtc_pacer_report& r);
