/*
 * Works the sender's rate control as arithmetic on the state structs the caller passes in, with no
 * clock or lock of its own. A caller resets the state for a new peer, then feeds ramp ticks and
 * REMB reports, applying each returned decision to the encoder. The backlog check runs beside
 * these on its own struct.
 */
#include "video/native/rate_control.h"

#include <algorithm>

using namespace rtc_sender;

uint32_t rtc_clamp_bitrate(uint64_t bps) { return uint32_t(std::clamp<uint64_t>(bps, kMinBitrate, kMaxBitrate)); }

uint32_t rtc_pacing_for(uint32_t bps) { return uint32_t(uint64_t(bps) * 5 / 4); }

uint32_t rtc_backlog_ms(uint32_t bytes, uint32_t bitrate)
{
    const uint64_t rate = uint64_t(rtc_clamp_bitrate(bitrate)) * 5 / 4;
    // Rounds up, and the clamp keeps the rate from being 0. Example: 1,000 bytes at 1,000,000 bps
    // gives a pacer rate of 1,250,000 and 8,000,000 / 1,250,000 = 6.4, so 7 ms.
    return uint32_t((uint64_t(bytes) * 8000 + rate - 1) / rate);
}

void rtc_rate_reset(rtc_rate_control* rc, int64_t now)
{
    *rc = rtc_rate_control{};
    rc->last_ramp_us = now;
}

rtc_ramp_decision rtc_rate_ramp(rtc_rate_control* rc, int64_t now)
{
    rtc_ramp_decision d;
    // Only when under the ceiling and at least 2.5 s after the last ramp or drop.
    if (!(rc->bitrate < rc->ceiling && now - rc->last_ramp_us > kRampPeriodUs - 1))
        return d;
    rc->last_ramp_us = now;
    if (rc->bitrate == 0 || rc->bitrate >= rc->ceiling)
        return d;
    // Example: 1,400,000 gives 168,000, which lies between 50,000 and 250,000; with a ceiling of
    // 1,450,000 the headroom cuts it to 50,000.
    uint32_t step = uint32_t(uint64_t(rc->bitrate) * 3 / 25);
    step = std::max<uint32_t>(step, 50000);
    step = std::min<uint32_t>(step, 250000);
    step = std::min<uint32_t>(step, rc->ceiling - rc->bitrate);
    d.changed = true;
    d.old_bps = rc->bitrate;
    d.target = rc->bitrate + step;
    d.ceiling = rc->ceiling;
    d.bitrate = rc->bitrate = rtc_clamp_bitrate(d.target);
    return d;
}

rtc_remb_decision rtc_rate_on_remb(rtc_rate_control* rc, uint32_t bps, int64_t now)
{
    rtc_remb_decision d;
    if (bps == 0)
        return d;
    const uint32_t scaled = rtc_clamp_bitrate(uint64_t(bps) * 20 / 25);
    rc->remb_raw = bps;
    // Lower reports weigh a third, higher ones an eighth.
    uint32_t nf;
    if (rc->remb_filtered == 0)
        nf = bps;
    else if (bps < rc->remb_filtered)
        nf = uint32_t((uint64_t(bps) + 2ull * rc->remb_filtered) / 3);
    else
        nf = uint32_t((uint64_t(bps) + 7ull * rc->remb_filtered) / 8);
    // Example: at a rate of 1,400,000, a report of 1,000,000 scales to 800,000, under 65% of the
    // rate. The ceiling becomes 800,000 and the rate falls, being at least 100,000 above it.
    if (uint64_t(scaled) * 100 < uint64_t(rc->bitrate) * 65) {
        rc->ceiling = scaled;
        rc->remb_filtered = bps;
        rc->remb_over_count = 0;
        if (uint64_t(rc->bitrate) >= uint64_t(scaled) + 100000) {
            rc->bitrate = scaled;
            rc->last_ramp_us = now;
            d.action = rtc_remb_action::sharp;
        }
    } else {
        rc->remb_filtered = nf;
        rc->ceiling = rtc_clamp_bitrate(uint64_t(nf) * 20 / 25);
        if (uint64_t(rc->bitrate) >= uint64_t(rc->ceiling) + 100000) {
            // The count holds, neither growing nor resetting, while the rate is above the ceiling
            // by less than 100,000.
            if (++rc->remb_over_count >= 3) {
                d.samples = rc->remb_over_count;
                rc->bitrate = rc->ceiling;
                rc->remb_over_count = 0;
                rc->last_ramp_us = now;
                d.action = rtc_remb_action::gentle;
            }
        } else if (rc->bitrate <= rc->ceiling) {
            rc->remb_over_count = 0;
        }
    }
    d.bitrate = rc->bitrate;
    d.filtered = rc->remb_filtered;
    d.ceiling = rc->ceiling;
    return d;
}

bool rtc_backlog_due(const rtc_backlog_control& b, int64_t now) { return now - b.last_check > kBacklogCheckUs - 1; }

bool rtc_backlog_update(rtc_backlog_control* b, int64_t now, const rtc_pacer_report& r)
{
    b->last_check = now;
    // Even when no flush is due, the check time was already advanced.
    if (!(r.ok && r.backlog_ms > kBacklogFlushMs && r.first_frame_sent && now - b->last_flush > kFlushGapUs - 1))
        return false;
    b->last_flush = now;
    return true;
}
