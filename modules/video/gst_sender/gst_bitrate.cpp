/*
 * Turns webrtcbin statistics into a video bitrate target and a smoothed ramp toward it. collect()
 * walks a stats reply and gathers loss, packet counters, round-trip time, jitter and available
 * bandwidth for the video stream. update() folds a sample into exponential averages kept in
 * state_t, grades the link and moves target_bps. step() then moves current_bps toward the target
 * and returns a rate only when it differs enough from the one last applied. Successive samples of
 * one session must go to the same state_t, since loss may be derived from counter differences.
 */
#include "video/gst_sender/gst_bitrate.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace gst_rate {

namespace {

// Widens to int64_t first so that negative or oversized values clamp into [kMinBps, kMaxBps]
// instead of wrapping.
uint32_t clamp_bps(int64_t v) { return static_cast<uint32_t>(std::clamp<int64_t>(v, kMinBps, kMaxBps)); }

// The first of two field names that holds a number.
bool value_of(const GstStructure* e, const char* a, const char* b, double* out)
{
    // b may be null; a is tried first.
    return stats_value_as_double(e, a, out) || (b && stats_value_as_double(e, b, out));
}

// Round-trip times and jitter of 10 or less are in seconds.
double to_ms(double v) { return v <= 10 ? v * 1000 : v; }

// The kind webrtcbin gives as an enum; plain texts are read too.
std::optional<std::string> type_text(const GstStructure* e)
{
    // nullopt means there is no type field, or one that is neither a string nor an enum, and makes
    // stats_type_is fall back to the id. An unknown enum value or a null string gives an empty
    // text, which matches no type.
    const GValue* v = gst_structure_get_value(e, "type");
    if (!v)
        return std::nullopt;
    if (G_VALUE_HOLDS_STRING(v))
        return std::string(g_value_get_string(v) ? g_value_get_string(v) : "");
    if (G_VALUE_HOLDS_ENUM(v)) {
        switch (g_value_get_enum(v)) {
        case GST_WEBRTC_STATS_CODEC: return "codec";
        case GST_WEBRTC_STATS_INBOUND_RTP: return "inbound-rtp";
        case GST_WEBRTC_STATS_OUTBOUND_RTP: return "outbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: return "remote-inbound-rtp";
        case GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP: return "remote-outbound-rtp";
        case GST_WEBRTC_STATS_CSRC: return "csrc";
        case GST_WEBRTC_STATS_PEER_CONNECTION: return "peer-connection";
        case GST_WEBRTC_STATS_DATA_CHANNEL: return "data-channel";
        case GST_WEBRTC_STATS_STREAM: return "stream";
        case GST_WEBRTC_STATS_TRANSPORT: return "transport";
        case GST_WEBRTC_STATS_CANDIDATE_PAIR: return "candidate-pair";
        case GST_WEBRTC_STATS_LOCAL_CANDIDATE: return "local-candidate";
        case GST_WEBRTC_STATS_REMOTE_CANDIDATE: return "remote-candidate";
        case GST_WEBRTC_STATS_CERTIFICATE: return "certificate";
        default: return "";
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> unsigned_value(const GstStructure* e, const char* a, const char* b)
{
    double d;
    // Negative values give nullopt; fractional values are truncated.
    if (value_of(e, a, b, &d) && d >= 0)
        return static_cast<uint64_t>(d);
    return std::nullopt;
}

}  // namespace

// Does nothing while either rate is 0 or they are equal. Upward steps are 50 kbps while the gap is
// under 400 kbps, otherwise an eighth of the gap capped at 150 kbps. For example, current
// 1,000,000 and target 2,000,000 step to 1,125,000.
std::optional<uint32_t> step(state_t& s)
{
    if (s.current_bps == 0 || s.target_bps == 0 || s.current_bps == s.target_bps)
        return std::nullopt;
    if (s.current_bps < s.target_bps) {
        const uint32_t d = s.target_bps - s.current_bps;
        const uint32_t st = d < 400000 ? 50000 : std::min<uint32_t>(d / 8, 150000);
        s.current_bps = std::min(s.current_bps + st, s.target_bps);
    } else {
        const uint32_t d = s.current_bps - s.target_bps;
        // Downward steps are 100 kbps under a 300 kbps gap, otherwise a third capped at 600 kbps,
        // never passing the target. For example, 2,000,000 toward 1,000,000 steps to 1,666,667.
        const uint32_t st = d < 300000 ? 100000 : std::min<uint32_t>(d / 3, 600000);
        s.current_bps = static_cast<uint32_t>(
            std::max<int64_t>(int64_t(s.current_bps) - int64_t(st), int64_t(s.target_bps)));
    }
    const uint32_t diff = s.current_bps > s.applied_bps ? s.current_bps - s.applied_bps : s.applied_bps - s.current_bps;
    // The first step always applies; after that, only a move of kApplyDelta or more from the last
    // applied rate is returned.
    if (s.applied_bps == 0 || diff >= kApplyDelta) {
        s.applied_bps = s.current_bps;
        return s.current_bps;
    }
    return std::nullopt;
}

bool stats_value_as_double(const GstStructure* e, const char* field, double* out)
{
    // A null structure counts as a missing field.
    const GValue* v = e ? gst_structure_get_value(e, field) : nullptr;
    if (!v)
        return false;
    // Only numeric GValue types convert; any other type returns false and leaves *out untouched.
    switch (G_VALUE_TYPE(v)) {
    case G_TYPE_DOUBLE: *out = g_value_get_double(v); return true;
    case G_TYPE_FLOAT: *out = g_value_get_float(v); return true;
    case G_TYPE_UINT64: *out = static_cast<double>(g_value_get_uint64(v)); return true;
    case G_TYPE_INT64: *out = static_cast<double>(g_value_get_int64(v)); return true;
    case G_TYPE_UINT: *out = g_value_get_uint(v); return true;
    case G_TYPE_INT: *out = g_value_get_int(v); return true;
    default: return false;
    }
}

bool stats_type_is(const char* id, const GstStructure* e, const char* type)
{
    if (auto t = type_text(e))
        return *t == type;
    // Without a readable type, the kind is guessed from the stats id. An id containing
    // "remote-outbound" matches nothing, because "outbound" only counts without "remote".
    const std::string i = id ? id : "";
    const char* kind = nullptr;
    if (i.find("outbound") != std::string::npos && i.find("remote") == std::string::npos)
        kind = "outbound-rtp";
    else if (i.find("remote-inbound") != std::string::npos)
        kind = "remote-inbound-rtp";
    else if (i.find("candidate-pair") != std::string::npos)
        kind = "candidate-pair";
    return kind && std::strcmp(kind, type) == 0;
}

bool stats_matches_video(const GstStructure* e, uint32_t video_ssrc)
{
    double ssrc;
    // When video_ssrc is nonzero, an entry with a different ssrc is rejected. The first media
    // field present decides, and an entry with none of them is accepted.
    if (video_ssrc && stats_value_as_double(e, "ssrc", &ssrc) && static_cast<uint32_t>(ssrc) != video_ssrc)
        return false;
    for (const char* f : {"media", "kind", "media-type"}) {
        if (const char* t = gst_structure_get_string(e, f))
            return std::strcmp(t, "video") == 0;
    }
    return true;
}

sample_t collect(const GstStructure* reply, uint32_t video_ssrc)
{
    sample_t s;
    if (!reply)
        return s;
    const int n = gst_structure_n_fields(reply);
    for (int i = 0; i < n; ++i) {
        // Each top-level field is one stats entry, and its name serves as the stats id.
        const char* id = gst_structure_nth_field_name(reply, static_cast<guint>(i));
        const GValue* v = gst_structure_get_value(reply, id);
        if (!v || !GST_VALUE_HOLDS_STRUCTURE(v))
            continue;
        const GstStructure* e = gst_value_get_structure(v);
        if (!e)
            continue;
        double d;
        if (stats_type_is(id, e, "outbound-rtp") && stats_matches_video(e, video_ssrc)) {
            if (auto p = unsigned_value(e, "packets-sent", "packetsSent"))
                s.packets_sent = p;
        } else if (stats_type_is(id, e, "remote-inbound-rtp") && stats_matches_video(e, video_ssrc)) {
            if (auto p = unsigned_value(e, "packets-lost", "packetsLost"))
                s.packets_lost = p;
            if (value_of(e, "fraction-lost", "fractionLost", &d) && d >= 0) {
                // Values above 1 are read as the RTCP 8-bit fraction; for example, 64 becomes
                // 0.25.
                if (d > 1)
                    d /= 256;
                s.loss = std::clamp(d, 0.0, 1.0);
            }
            if (value_of(e, "round-trip-time", "roundTripTime", &d) && d >= 0)
                s.rtt_ms = to_ms(d);
            if (value_of(e, "jitter", nullptr, &d) && d >= 0)
                s.jitter_ms = to_ms(d);
        } else if (stats_type_is(id, e, "candidate-pair")) {
            gboolean nominated = FALSE;
            const bool nom = gst_structure_get_boolean(e, "nominated", &nominated) && nominated;
            const char* st = gst_structure_get_string(e, "state");
            // Only nominated or succeeded pairs count; across them, the largest available bitrate
            // wins.
            if (!nom && !(st && std::strcmp(st, "succeeded") == 0))
                continue;
            // Any numeric type: webrtcbin and browsers do not agree on one.
            if (value_of(e, "availableOutgoingBitrate", "available-outgoing-bitrate", &d) && d > 0)
                s.available_mbps = std::max(s.available_mbps, d / 1000000.0);
            // A remote-inbound round-trip time always overwrites this one, so the pair's value is
            // used only when no remote-inbound entry gave one.
            if (!s.rtt_ms && value_of(e, "current-round-trip-time", "round-trip-time", &d) && d >= 0)
                s.rtt_ms = to_ms(d);
        }
    }
    return s;
}

std::optional<uint32_t> update(state_t& s, const sample_t& in, bool* warn_missing, grade_t* grade_out)
{
    sample_t x = in;
    // Without a reported fraction, loss is lost/(lost+sent) over the interval since the previous
    // sample; for example, 10 more lost and 990 more sent give 0.01. It is skipped on the first
    // sample (previous count 0) or when a counter went backwards.
    if (!x.loss && x.packets_sent && x.packets_lost && s.prev_packets_sent != 0 &&
        *x.packets_sent >= s.prev_packets_sent && *x.packets_lost >= s.prev_packets_lost) {
        const double dl = static_cast<double>(*x.packets_lost - s.prev_packets_lost);
        const double ds = static_cast<double>(*x.packets_sent - s.prev_packets_sent);
        if (dl + ds != 0)
            x.loss = dl / (dl + ds);
    }
    if (x.packets_sent)
        s.prev_packets_sent = *x.packets_sent;
    if (x.packets_lost)
        s.prev_packets_lost = *x.packets_lost;

    grade_t g = grade_t::none;
    // With nothing usable, the target stays and the good streak resets. warn_missing is set only
    // on the first empty sample of a run, and the ramp toward the existing target still continues.
    if (!x.loss && !x.rtt_ms && !x.jitter_ms && x.available_mbps <= 0) {
        s.good_ticks = 0;
        if (!s.stats_missing_logged) {
            s.stats_missing_logged = true;
            if (warn_missing)
                *warn_missing = true;
        }
        if (grade_out)
            *grade_out = g;
        return step(s);
    }
    s.stats_missing_logged = false;
    // The first usable sample seeds the averages; metrics absent from it start at 0.
    if (!s.ema_ready) {
        s.loss_ema = x.loss.value_or(0);
        s.rtt_ema_ms = x.rtt_ms.value_or(0);
        s.jitter_ema_ms = x.jitter_ms.value_or(0);
        s.ema_ready = true;
    } else {
        // Each new value carries a weight of 0.25.
        if (x.loss)
            s.loss_ema = 0.75 * s.loss_ema + 0.25 * *x.loss;
        if (x.rtt_ms)
            s.rtt_ema_ms = 0.75 * s.rtt_ema_ms + 0.25 * *x.rtt_ms;
        if (x.jitter_ms)
            s.jitter_ema_ms = 0.75 * s.jitter_ema_ms + 0.25 * *x.jitter_ms;
    }
    const double L = s.loss_ema, R = s.rtt_ema_ms, J = s.jitter_ema_ms;
    // A threshold applies only to metrics present in this sample, so the stale average of an
    // absent metric cannot set the grade.
    const bool severe = (x.loss && L >= 0.08) || (x.rtt_ms && R >= 450) || (x.jitter_ms && J >= 100);
    const bool poor = (x.loss && L >= 0.03) || (x.rtt_ms && R >= 250) || (x.jitter_ms && J >= 50);
    const bool any = x.loss || x.rtt_ms || x.jitter_ms;
    // Good needs at least one metric present, and every present one below its limit.
    const bool good = any && (!x.loss || L < 0.015) && (!x.rtt_ms || R < 180) && (!x.jitter_ms || J < 35);

    // Without a target yet, kStartBps is the base.
    int64_t m = s.target_bps ? s.target_bps : kStartBps;
    if (severe) {
        g = grade_t::severe;
        // Severe cuts 35% and poor cuts 18%, with kMinBps as the floor; for example, a severe
        // 2,000,000 becomes 1,300,000.
        m = std::max<int64_t>(static_cast<int64_t>(0.65 * static_cast<double>(m)), kMinBps);
        s.good_ticks = 0;
    } else if (poor) {
        g = grade_t::poor;
        m = std::max<int64_t>(static_cast<int64_t>(0.82 * static_cast<double>(m)), kMinBps);
        s.good_ticks = 0;
    } else if (good) {
        g = grade_t::good;
        // Three good samples in a row raise the target by 100 kbps and start a new count.
        if (++s.good_ticks >= 3) {
            m = std::min<int64_t>(m + 100000, kMaxBps);
            s.good_ticks = 0;
        }
    } else {
        s.good_ticks = 0;
    }
    if (x.available_mbps > 0) {
        const double a = x.available_mbps;
        int64_t cap;
        // Available bandwidth caps the target: below 0.5 Mbps the cap is kMinBps, above 4 Mbps
        // kMaxBps, otherwise 82% of it. For example, 2 Mbps caps at 1,640,000 bps.
        if (a < 0.5) {
            cap = kMinBps;
        } else if (a > 4) {
            cap = kMaxBps;
        } else {
            const double a2 = 0.82 * a;
            cap = a2 < 0.45 ? kMinBps
                            : std::clamp<int64_t>(static_cast<int64_t>(a2 * 1000000.0), kMinBps, kMaxBps);
        }
        m = std::min(m, cap);
    }
    // Stored clamped into [kMinBps, kMaxBps], and step() then ramps toward it.
    s.target_bps = clamp_bps(m);
    if (grade_out)
        *grade_out = g;
    return step(s);
}

}  // namespace gst_rate
