// The GStreamer sender's rate control on statistics replies built as
// webrtcbin builds them.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/support.h"
#include "video/gst_sender/gst_bitrate.h"
#include "video/gst_sender/gst_sender.h"

using testsupport::LogCapture;

namespace {

// Lets unique_ptr free a GstStructure with gst_structure_free rather than delete, since GLib
// allocated it.
struct structure_deleter {
    void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using structure_ptr = std::unique_ptr<GstStructure, structure_deleter>;

// One reply of entries, each given by its id and its fields.
class Reply {
public:
    // Starts from an empty top-level structure with the name a webrtcbin stats reply carries; each
    // entry is then added as one field of it, keyed by the entry's id.
    Reply() : s_(gst_structure_new_empty("application/x-webrtc-stats")) {}
    // Takes ownership of entry: the GST_TYPE_STRUCTURE value is stored as a copy, so the passed
    // structure is freed here. Adding an id that is already present replaces that field.
    Reply& add(const char* id, GstStructure* entry)
    {
        gst_structure_set(s_.get(), id, GST_TYPE_STRUCTURE, entry, nullptr);
        gst_structure_free(entry);
        return *this;
    }
    const GstStructure* get() const { return s_.get(); }

private:
    structure_ptr s_;
};

// Builds a video remote-inbound-rtp entry; a negative argument leaves its field out, so a row can
// give only the metric it tests (rtt and jitter default to absent).
GstStructure* remote_inbound(double fraction_lost, double rtt = -1, double jitter = -1)
{
    GstStructure* e = gst_structure_new("remote-inbound-rtp", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                        GST_WEBRTC_STATS_REMOTE_INBOUND_RTP, "kind", G_TYPE_STRING, "video", nullptr);
    if (fraction_lost >= 0)
        gst_structure_set(e, "fraction-lost", G_TYPE_DOUBLE, fraction_lost, nullptr);
    if (rtt >= 0)
        gst_structure_set(e, "round-trip-time", G_TYPE_DOUBLE, rtt, nullptr);
    if (jitter >= 0)
        gst_structure_set(e, "jitter", G_TYPE_DOUBLE, jitter, nullptr);
    return e;
}

// Runs gst_rate::collect on the whole reply; tests whose entries carry no ssrc field keep the
// default 0.
gst_rate::sample_t collect(const Reply& r, uint32_t ssrc = 0) { return gst_rate::collect(r.get(), ssrc); }

class GstRate : public ::testing::Test {
protected:
    // GStreamer is initialised once, before any test builds structures of GStreamer's webrtc stats
    // types.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Each row seeds current, target and applied, then expects the new current and whether step
// returns a rate to give. Traces: 1400000 to 910000 is 490000 apart, a third is 163333; 1127778 is
// 217778 away, a third (72592) is not above 100000, so 100000; 3200000 to 500000, a third would be
// 900000, capped at 600000; up from 500000 an eighth of 1000000 is 125000, of 2700000 it is
// 337500, capped at 150000.
TEST_F(GstRate, StepFunctionTowardsTheTarget)
{
    struct row {
        uint32_t current, target, applied;
        uint32_t next;
        bool applies;
    } rows[] = {
        // down: a third while it exceeds 100000 (at most 600000), then 100000, landing on the target
        {1400000, 910000, 1400000, 1400000 - 163333, true},
        {1236667, 910000, 1236667, 1236667 - 108889, true},
        {1127778, 910000, 1127778, 1027778, true},
        {1027778, 910000, 1027778, 927778, true},
        {927778, 910000, 927778, 910000, false},  // 17778 from the last applied: not given
        {3200000, 500000, 3200000, 2600000, true},
        // up: an eighth while it exceeds 50000 (at most 150000); 50000 below a distance of 400000
        {500000, 1500000, 500000, 625000, true},
        {500000, 3200000, 500000, 650000, true},
        {1200000, 1500000, 1200000, 1250000, false},
        {1480000, 1500000, 1400000, 1500000, true},
        // equal, or one of them 0: nothing
        {1400000, 1400000, 0, 1400000, false},
        {0, 1400000, 0, 0, false},
        // nothing applied yet: the first step is given whatever its size
        {1400000, 1380000, 0, 1380000, true},
    };
    for (const auto& r : rows) {
        // A fresh state per row, so nothing from an earlier row carries over.
        gst_rate::state_t s;
        s.current_bps = r.current;
        s.target_bps = r.target;
        s.applied_bps = r.applied;
        auto got = gst_rate::step(s);
        // step moves current_bps in place even when it returns nothing.
        EXPECT_EQ(s.current_bps, r.next) << r.current << "->" << r.target;
        EXPECT_EQ(got.has_value(), r.applies) << r.current << "->" << r.target;
        if (got) {
            EXPECT_EQ(*got, r.next);
        }
    }
}

// The rows give each metric in either unit: fraction-lost as 0.1 or as 26 of 256, rtt and jitter
// in seconds or milliseconds. The targets are 0.65 (910000) and 0.82 (1148000) of the default
// 1400000; good and none leave it at 1400000.
TEST_F(GstRate, GradingSeverePoorGoodAndTheGoodRamp)
{
    struct row {
        const char* what;
        double loss, rtt, jitter;
        gst_rate::grade_t grade;
        uint32_t target;
    } rows[] = {
        {"loss 0.1", 0.1, -1, -1, gst_rate::grade_t::severe, 910000},
        {"fraction-lost 26/256", 26, -1, -1, gst_rate::grade_t::severe, 910000},
        {"rtt 0.5 s", -1, 0.5, -1, gst_rate::grade_t::severe, 910000},
        {"jitter 120 ms", -1, -1, 120, gst_rate::grade_t::severe, 910000},
        {"loss 0.05", 0.05, -1, -1, gst_rate::grade_t::poor, 1148000},
        {"rtt 300 ms", -1, 300, -1, gst_rate::grade_t::poor, 1148000},
        {"jitter 0.06 s", -1, -1, 0.06, gst_rate::grade_t::poor, 1148000},
        {"rtt 0.12 s", 0.0, 0.12, 0.01, gst_rate::grade_t::good, 1400000},
        {"rtt 200 ms: neither", 0.0, 200, -1, gst_rate::grade_t::none, 1400000},
    };
    for (const auto& r : rows) {
        gst_rate::state_t s;
        // applied equals current, so the first step is measured from the default rate rather than
        // from nothing applied.
        s.applied_bps = s.current_bps;
        Reply reply;
        reply.add("remote-inbound-rtp_video", remote_inbound(r.loss, r.rtt, r.jitter));
        gst_rate::grade_t g;
        bool warn = false;
        // warn stays false because every reply here holds a remote-inbound entry with at least one
        // metric.
        gst_rate::update(s, collect(reply), &warn, &g);
        EXPECT_EQ(g, r.grade) << r.what;
        EXPECT_EQ(s.target_bps, r.target) << r.what;
        EXPECT_FALSE(warn);
    }
    // The first severe pass also steps the encoder down by a third.
    gst_rate::state_t s;
    s.applied_bps = s.current_bps;
    Reply severe;
    // The first sample seeds the loss average, so loss_ema is exactly 0.1.
    severe.add("r", remote_inbound(0.1));
    auto applied = gst_rate::update(s, collect(severe), nullptr);
    EXPECT_DOUBLE_EQ(s.loss_ema, 0.1);
    ASSERT_TRUE(applied);
    // Severe sets the target to 910000; a third of the 490000 distance is 163333, given at once.
    EXPECT_EQ(*applied, 1400000u - 163333u);

    // Three good passes in a row raise the target by 100000 at the third.
    gst_rate::state_t g;
    g.applied_bps = g.current_bps;
    Reply good;
    good.add("r", remote_inbound(0.0, 0.05, 0.005));
    // Two good passes leave the target at 1400000; the raise comes only on the third.
    for (int i = 0; i < 2; ++i) {
        gst_rate::update(g, collect(good), nullptr);
        EXPECT_EQ(g.target_bps, 1400000u);
    }
    gst_rate::update(g, collect(good), nullptr);
    EXPECT_EQ(g.target_bps, 1500000u);
    EXPECT_EQ(g.good_ticks, 0);
    // 100000 from the new target, an eighth is 12500, not above 50000, so the step is 50000; 50000
    // from the applied 1400000 is under 80000, so applied_bps stays.
    EXPECT_EQ(g.current_bps, 1450000u);  // 50000 up, not yet given (80 kbit/s rule)
    EXPECT_EQ(g.applied_bps, 1400000u);
}

// availableOutgoingBitrate may arrive in any numeric GType. The rows expect a target of 0.82 of
// the available rate (1000000 gives 820000), no lower than 500000 (520000 and 400000 both give
// 500000) and no higher than the default 1400000 (4500000 and 2000000).
TEST_F(GstRate, BandwidthCapsOfAnyNumericType)
{
    struct row {
        GType type;
        double bps;
        uint32_t target;
    } rows[] = {
        {G_TYPE_UINT64, 1000000, 820000}, {G_TYPE_DOUBLE, 1000000, 820000}, {G_TYPE_UINT, 520000, 500000},
        {G_TYPE_INT64, 400000, 500000},   {G_TYPE_INT, 4500000, 1400000},   {G_TYPE_FLOAT, 2000000, 1400000},
    };
    for (const auto& r : rows) {
        // nominated TRUE is what makes this pair count.
        GstStructure* pair = gst_structure_new("candidate-pair", "type", GST_TYPE_WEBRTC_STATS_TYPE,
                                               GST_WEBRTC_STATS_CANDIDATE_PAIR, "nominated", G_TYPE_BOOLEAN, TRUE,
                                               nullptr);
        // The field is set through a GValue of the row's type. gst_structure_set_value copies it,
        // so the GValue is unset afterwards.
        GValue v = G_VALUE_INIT;
        g_value_init(&v, r.type);
        switch (r.type) {
        case G_TYPE_UINT64: g_value_set_uint64(&v, guint64(r.bps)); break;
        case G_TYPE_DOUBLE: g_value_set_double(&v, r.bps); break;
        case G_TYPE_UINT: g_value_set_uint(&v, guint(r.bps)); break;
        case G_TYPE_INT64: g_value_set_int64(&v, gint64(r.bps)); break;
        case G_TYPE_INT: g_value_set_int(&v, gint(r.bps)); break;
        case G_TYPE_FLOAT: g_value_set_float(&v, float(r.bps)); break;
        }
        gst_structure_set_value(pair, "availableOutgoingBitrate", &v);
        g_value_unset(&v);
        Reply reply;
        reply.add("candidate-pair_1", pair);
        gst_rate::state_t s;
        const auto sample = collect(reply);
        // The sample holds megabits per second: 1000000 bps reads as 1.0.
        EXPECT_DOUBLE_EQ(sample.available_mbps, r.bps / 1e6) << g_type_name(r.type);
        gst_rate::update(s, sample, nullptr);
        EXPECT_EQ(s.target_bps, r.target) << g_type_name(r.type) << " " << r.bps;
    }
    // A pair that is neither nominated nor succeeded does not count; a
    // good network is capped by what the pair can carry.
    Reply reply;
    // pair_2 is in-progress and not nominated, so its 600000 must not be read. pair_3 counts
    // because its state is succeeded, giving 1.0 Mbps and an rtt of 0.02 s, read as 20 ms.
    reply.add("candidate-pair_2", gst_structure_new("candidate-pair", "state", G_TYPE_STRING, "in-progress",
                                                    "availableOutgoingBitrate", G_TYPE_UINT64, guint64(600000),
                                                    nullptr));
    reply.add("candidate-pair_3", gst_structure_new("candidate-pair", "state", G_TYPE_STRING, "succeeded",
                                                    "current-round-trip-time", G_TYPE_DOUBLE, 0.02,
                                                    "availableOutgoingBitrate", G_TYPE_UINT64, guint64(1000000),
                                                    nullptr));
    const auto sample = collect(reply);
    EXPECT_DOUBLE_EQ(sample.available_mbps, 1.0);
    ASSERT_TRUE(sample.rtt_ms);
    EXPECT_DOUBLE_EQ(*sample.rtt_ms, 20.0);
    gst_rate::state_t s;
    gst_rate::update(s, sample, nullptr);
    // With no loss or jitter the grade does not lower the target, but the pair caps it at 0.82 ×
    // 1000000.
    EXPECT_EQ(s.target_bps, 820000u);
}

TEST_F(GstRate, EntriesByIdSsrcAndLossFromCounters)
{
    // Without a "type" the id tells the kind; an entry of another SSRC or of
    // audio does not count.
    Reply reply;
    // These entries have neither a type field nor a meaningful structure name ("x"), so only the
    // ids can say outbound or remote-inbound.
    reply.add("rtp-outbound-stream-video-1", gst_structure_new("x", "packets-sent", G_TYPE_UINT64, guint64(1000),
                                                               "ssrc", G_TYPE_UINT, 42u, nullptr));
    reply.add("rtp-remote-inbound-stream-video-1",
              gst_structure_new("x", "packets-lost", G_TYPE_INT64, gint64(0), "ssrc", G_TYPE_UINT, 42u, nullptr));
    reply.add("rtp-remote-inbound-stream-audio-2",
              gst_structure_new("x", "packets-lost", G_TYPE_INT64, gint64(900), "kind", G_TYPE_STRING, "audio",
                                "ssrc", G_TYPE_UINT, 43u, nullptr));
    reply.add("rtp-remote-inbound-stream-video-9",
              gst_structure_new("x", "packets-lost", G_TYPE_INT64, gint64(800), "ssrc", G_TYPE_UINT, 9u, nullptr));
    // With SSRC 42 only the first two entries count. The audio one (900 lost) and the one of SSRC
    // 9 (800 lost) would otherwise make the loss non-zero.
    auto s1 = collect(reply, 42);
    ASSERT_TRUE(s1.packets_sent && s1.packets_lost);
    EXPECT_EQ(*s1.packets_sent, 1000u);
    EXPECT_EQ(*s1.packets_lost, 0u);

    gst_rate::state_t s;
    bool warn = false;
    gst_rate::update(s, s1, &warn);
    // Counters alone give no loss on the first pass: stats "missing".
    EXPECT_TRUE(warn);
    // A second sample of bare counters: 900 more sent and 100 more lost than in the first pass.
    gst_rate::sample_t s2;
    s2.packets_sent = 1900;
    s2.packets_lost = 100;
    warn = false;
    gst_rate::grade_t g;
    gst_rate::update(s, s2, &warn, &g);
    EXPECT_FALSE(warn);
    // 100 lost out of 900 sent plus 100 lost is 0.1, which reaches severe like the loss rows
    // above.
    EXPECT_DOUBLE_EQ(s.loss_ema, 0.1);  // 100 lost of 1000
    EXPECT_EQ(g, gst_rate::grade_t::severe);
    // Counters are kept for the next pass's difference.
    EXPECT_EQ(s.prev_packets_sent, 1900u);
}

TEST_F(GstRate, MissingStatisticsWarnOncePerStretch)
{
    // The message counted below is the sender's own, passed through the test hooks.
    LogCapture log;
    gst_sender_set_ssrcs_for_test(0, 0);
    // Three passes with no reply form one stretch and must warn once, not three times.
    for (int i = 0; i < 3; ++i)
        gst_sender_stats_pass_for_test(nullptr);
    EXPECT_EQ(log.count("webrtcpush: RTCP network stats unavailable; hold video at 1400 kbps"), 1);
    Reply good;
    good.add("r", remote_inbound(0.0, 0.05));
    // A reply with a usable metric ends the stretch, so the two empty replies that follow start a
    // new one and warn again, making 2.
    gst_sender_stats_pass_for_test(good.get());
    Reply empty;
    gst_sender_stats_pass_for_test(empty.get());
    gst_sender_stats_pass_for_test(empty.get());
    EXPECT_EQ(log.count("webrtcpush: RTCP network stats unavailable; hold video at 1400 kbps"), 2);
}

TEST_F(GstRate, NumbersOfEveryWidth)
{
    // One field of each numeric width, plus a string, a boolean and, in the rows, a name that is
    // absent.
    GstStructure* e = gst_structure_new("x", "d", G_TYPE_DOUBLE, 1.5, "f", G_TYPE_FLOAT, 2.5f, "u64", G_TYPE_UINT64,
                                        guint64(3), "i64", G_TYPE_INT64, gint64(-4), "u", G_TYPE_UINT, 5u, "i",
                                        G_TYPE_INT, -6, "s", G_TYPE_STRING, "7", "b", G_TYPE_BOOLEAN, TRUE, nullptr);
    struct row {
        const char* field;
        bool ok;
        double value;
    } rows[] = {{"d", true, 1.5}, {"f", true, 2.5}, {"u64", true, 3},   {"i64", true, -4},
                {"u", true, 5},   {"i", true, -6},  {"s", false, 0},    {"b", false, 0},
                {"none", false, 0}};
    for (const auto& r : rows) {
        double v = 0;
        // Only numeric types convert. The string "7", the boolean and the missing field return
        // false.
        EXPECT_EQ(gst_rate::stats_value_as_double(e, r.field, &v), r.ok) << r.field;
        if (r.ok) {
            EXPECT_DOUBLE_EQ(v, r.value) << r.field;
        }
    }
    // Freed here because this structure is never handed to a Reply.
    gst_structure_free(e);
}

}  // namespace
