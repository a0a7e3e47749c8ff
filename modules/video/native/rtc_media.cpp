// The native sender's media threads: camera pull into a two-frame queue,
// the paced H.264 send with its bitrate ramp and backlog flush, the Opus
// send, and the phone's REMB and PLI reports. The decisions are
// rate_control's; this file carries them out on the record.
#include "video/native/rtc_media.h"

#include <glib.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "core/settings.h"
#include "platform/delay.h"
#include "logger/logger.h"
#include "video/native/rtc_sender.h"
#include "video/native/sender_hooks.h"
#include "video/sources/audio_source.h"
#include "video/sources/mpp_h264_source.h"

using namespace rtc_sender;

namespace {

// Whether `tr` is still the video track; the caller holds the library lock,
// so the track cannot go before the caller is done with it.
bool is_video_track(rtc_client* c, int tr)
{
    // This takes state_lock inside the caller's lib_lock, so the lock order here is lib_lock, then
    // state_lock.
    std::lock_guard<std::mutex> lk(c->state_lock);
    return tr >= 0 && tr == c->video_track;
}

// Under the library lock: the pacer's rate, when `tr` is still the video track.
void set_pacing_if_video(rtc_client* c, int tr, uint32_t bps)
{
    std::lock_guard<std::mutex> lib(c->lib_lock);
    if (is_video_track(c, tr))
        g_rtc_lib_ops.set_pacing_bitrate(tr, bps);
}

// Under the library lock: empties the pacer's queue when `tr` is still the
// video track; the packets dropped (0 otherwise or on error).
int clear_pacing_if_video(rtc_client* c, int tr)
{
    std::lock_guard<std::mutex> lib(c->lib_lock);
    if (!is_video_track(c, tr))
        return 0;
    // A negative library result counts as 0 dropped packets.
    const int r = g_rtc_lib_ops.clear_pacing_queue(tr);
    return r < 0 ? 0 : r;
}

// Under the library lock: one frame on an open track at its RTP timestamp,
// with its capture instant when known, to which the track's sender
// reports tie that timestamp.
bool send_at(rtc_client* c, int track, uint32_t ts, int64_t capture_us, const uint8_t* data, size_t size)
{
    // The timestamp, capture time and send happen under one lib_lock, so no other call made under
    // that lock comes between them. A closed track or a rejected timestamp fails before anything
    // is sent.
    std::lock_guard<std::mutex> lib(c->lib_lock);
    if (!g_rtc_lib_ops.is_open(track) || g_rtc_lib_ops.set_rtp_timestamp(track, ts) < 0)
        return false;
    if (capture_us > 0)
        g_rtc_lib_ops.set_capture_time(track, capture_us);
    return g_rtc_lib_ops.send(track, reinterpret_cast<const char*>(data), int(size)) >= 0;
}

// One JSON line per video frame sent when "video_trace" names a file: its
// RTP timestamp, capture and hand-over instants on the wall clock (µs), for
// latency measurements against a receiver on the same machine.
void trace_video_frame(uint32_t ts, int64_t capture_us)
{
    // The file is opened once, on the first call. "a" appends and the glibc "e" flag sets
    // close-on-exec. A failed open leaves tracing off for the rest of the process.
    static FILE* trace = [] {
        const std::string& path = settings().video_trace;
        return path.empty() ? nullptr : std::fopen(path.c_str(), "ae");
    }();
    if (!trace)
        return;
    const int64_t mono = g_get_monotonic_time();
    const int64_t wall = g_get_real_time();
    // capture_us is treated as a g_get_monotonic_time instant and shifted onto the wall clock. For
    // example, with mono=10,000,000 and capture_us=9,950,000, capture_us is logged as wall minus
    // 50,000. A capture of 0 logs 0.
    std::fprintf(trace, "{\"rtp\":%" PRIu32 ",\"capture_us\":%" PRId64 ",\"sent_us\":%" PRId64 "}\n", ts,
                 capture_us > 0 ? wall - (mono - capture_us) : 0, wall);
    std::fflush(trace);
}

}  // namespace

void rtc_drop_queued_frames(rtc_client* c)
{
    std::lock_guard<std::mutex> lk(c->queue_lock);
    c->queue.clear();
}

// need_idr is read by the pull thread and the send path. Clearing video_base_valid makes the next
// frame rebase its RTP timestamp.
void rtc_request_idr(rtc_client* c)
{
    std::lock_guard<std::mutex> lk(c->state_lock);
    c->need_idr = 1;
    c->video_base_valid = 0;
    c->last_idr_request_us = rtc_sender_now_us();
}

// --- timestamps ---------------------------------------------------------

uint32_t rtc_video_timestamp(rtc_client* c, uint64_t pts)
{
    // UINT64_MAX means no pts; such a frame gets video_next_ts, which is the previous timestamp
    // plus kVideoTsStep. A valid base with a non-decreasing pts maps the elapsed nanoseconds to 90
    // kHz ticks. A first frame or a pts that went backwards rebases at video_next_ts.
    std::lock_guard<std::mutex> lk(c->state_lock);
    if (pts == UINT64_MAX)
        return c->video_next_ts;
    if (c->video_base_valid && pts >= c->video_last_pts) {
        const uint64_t d = pts - c->video_base_pts;
        // Whole seconds and the remainder are converted apart to keep the product in range. For
        // d=1,500,000,000 ns: 1*90000 + 500,000,000*90000/1e9 = 90000 + 45000 = 135000 ticks.
        const uint64_t ticks = (d / 1000000000ull) * 90000ull + (d % 1000000000ull) * 90000ull / 1000000000ull;
        c->video_last_pts = pts;
        return uint32_t(c->video_base_ts + ticks);
    }
    c->video_base_ts = c->video_next_ts;
    c->video_base_pts = c->video_last_pts = pts;
    c->video_base_valid = 1;
    return c->video_base_ts;
}

uint32_t rtc_audio_timestamp(rtc_client* c, uint64_t pts)
{
    std::lock_guard<std::mutex> lk(c->state_lock);
    // Audio rebases in the same cases as video, but audio_last_pts is updated on every call. At 48
    // kHz, a 20 ms step (d=20,000,000 ns) gives 960 ticks.
    if (!(c->audio_base_valid && pts >= c->audio_last_pts)) {
        c->audio_base_ts = c->audio_next_ts;
        c->audio_base_pts = pts;
        c->audio_base_valid = 1;
    }
    c->audio_last_pts = pts;
    const uint64_t d = pts - c->audio_base_pts;
    const uint64_t ticks = (d / 1000000000ull) * 48000ull + (d % 1000000000ull) * 48000ull / 1000000000ull;
    return uint32_t(c->audio_base_ts + ticks);
}

// --- pull ---------------------------------------------------------------

bool rtc_accept_pulled_frame(rtc_client* c, const uint8_t* data, size_t size, int key, uint64_t pts,
                             int64_t capture_us)
{
    // While an IDR is awaited, non-key frames are dropped. After kIdrWaitDrops drops in a row the
    // wait is given up and normal frames flow again. idr_wait_dropped is read and written without
    // a lock.
    int need;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        need = c->need_idr;
    }
    if (need && !key) {
        if (++c->idr_wait_dropped >= kIdrWaitDrops) {
            {
                std::lock_guard<std::mutex> lk(c->state_lock);
                c->need_idr = 0;
            }
            c->idr_wait_dropped = 0;
            my_zlog_warn("libdatachannel: IDR wait >2s, resume with latest frames");
        }
        return false;
    }
    encoded_frame f;
    f.data.assign(data, data + size);
    f.key = key;
    f.pts = pts;
    f.capture_us = capture_us;
    bool queued = false, overflow = false;
    {
        std::lock_guard<std::mutex> lk(c->queue_lock);
        // Frames arriving after stop are discarded and not queued.
        if (c->queue_stop) {
            // dropped: the sender is stopping
        } else if (int(c->queue.size()) < c->queue_capacity) {
            c->queue.push_back(std::move(f));
            queued = true;
        } else {
            c->dropped_frames += uint32_t(c->queue.size());
            c->queue.clear();
            if (key) {
                c->queue.push_back(std::move(f));
                queued = true;
            } else {
                ++c->dropped_frames;
                overflow = true;
            }
        }
    }
    if (queued)
        c->queue_cond.notify_one();
    if (overflow) {
        rtc_request_idr(c);
        my_zlog_warn("libdatachannel: encoded-frame queue overflow; request clean IDR");
    }
    // Any frame that gets past the IDR wait resets the drop run, whether it was queued or not.
    c->idr_wait_dropped = 0;
    return queued;
}

void pull_thread_main(rtc_client* c)
{
    unsigned streak = 0;
    int64_t last_warn = 0;
    for (;;) {
        int stop, open, vt, need;
        {
            std::lock_guard<std::mutex> lk(c->state_lock);
            stop = c->stop;
            open = c->video_open;
            vt = c->video_track;
            need = c->need_idr;
        }
        if (stop)
            return;
        const uint8_t* data = nullptr;
        size_t size = 0;
        int key = 0;
        uint64_t pts = UINT64_MAX;
        int got;
        // Without an open video track the encoder is still drained with a 141 ms timeout and
        // frames are discarded. With one, an awaited IDR is passed to the source and the wait
        // grows to 2500 ms.
        if (!open || vt < 0) {
            got = mpp_h264_source_pull(c->video_src, 0, &data, &size, &key, &pts, 141);
        } else {
            got = mpp_h264_source_pull(c->video_src, need, &data, &size, &key, &pts, need ? 2500 : 141);
            if (got)
                rtc_accept_pulled_frame(c, data, size, key, pts, mpp_h264_source_last_capture_us(c->video_src));
        }
        if (got) {
            streak = 0;
            continue;
        }
        ++streak;
        const int64_t now = rtc_sender_now_us();
        // A warning is logged on the first miss, on every 20th, and whenever 3 s have passed since
        // the last warning.
        if (streak == 1 || streak % 20 == 0 || now - last_warn >= 3000000) {
            my_zlog_warn("libdatachannel: live H264 frame pull timeout (streak=%u)", streak);
            last_warn = now;
        }
        // Under 20 misses in a row, the thread sleeps 5 ms. From 20 on it asks the source to
        // recover every 200 ms, and a successful recovery resets the streak.
        if (streak < 20) {
            delay_ms(5);
        } else {
            if (mpp_h264_source_recover(c->video_src))
                streak = 0;
            delay_ms(200);
        }
    }
}

// --- send ---------------------------------------------------------------

bool rtc_ramp_tick(rtc_client* c, int track, int64_t now)
{
    rtc_ramp_decision d;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // The decision is made under state_lock; the pacer and encoder are changed afterwards
        // without it, and the pacer only if track is still the video track.
        d = rtc_rate_ramp(&c->rate, now);
    }
    if (!d.changed)
        return false;
    set_pacing_if_video(c, track, rtc_pacing_for(d.bitrate));
    rtc_sender_set_encoder_bitrate(c->video_src, d.bitrate);
    my_zlog_info("libdatachannel: bitrate ramp %u -> %u kbps (REMB ceiling %u kbps)", d.old_bps / 1000,
                 d.target / 1000, d.ceiling / 1000);
    return true;
}

// Returns 0 without writing the outputs when there is no track, the track is stale, or stats fail.
// The backlog in milliseconds comes from the queued bytes and the current bitrate.
int pacing_queue_snapshot(rtc_client* c, int track, uint32_t* packets, uint32_t* bytes, uint32_t* backlog_ms)
{
    if (!c || track < 0)
        return 0;
    uint32_t p = 0, b = 0;
    {
        std::lock_guard<std::mutex> lib(c->lib_lock);
        if (!is_video_track(c, track) || g_rtc_lib_ops.get_pacing_stats(track, &p, &b) < 0)
            return 0;
    }
    uint32_t bps;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        bps = c->rate.bitrate;
    }
    *packets = p;
    *bytes = b;
    *backlog_ms = rtc_backlog_ms(b, bps);
    return 1;
}

bool rtc_backlog_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st)
{
    if (!rtc_backlog_due(st->backlog, now))
        return false;
    uint32_t packets = 0, bytes = 0;
    rtc_pacer_report r;
    // r.ok is false when the snapshot failed; rtc_backlog_update decides what that means.
    r.ok = pacing_queue_snapshot(c, track, &packets, &bytes, &r.backlog_ms) != 0;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        r.first_frame_sent = c->first_frame_sent != 0;
    }
    if (!rtc_backlog_update(&st->backlog, now, r))
        return false;
    // On a flush the IDR is requested first, then the pacer queue and the local frame queue are
    // emptied, so the next frame sent is a key frame.
    rtc_request_idr(c);
    const int dropped = clear_pacing_if_video(c, track);
    rtc_drop_queued_frames(c);
    my_zlog_warn("libdatachannel: pacing backlog %u packets/%u bytes ~= %ums; dropped=%d and request IDR", packets,
                 bytes, r.backlog_ms, dropped);
    return true;
}

void rtc_stats_tick(rtc_client* c, int track, int64_t now, rtc_send_state* st)
{
    uint32_t bitrate, ceiling, raw, filtered, dropped;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // Stats are logged at most once per kStatsPeriodUs, and always on the first call, when
        // last_stats_us is 0.
        if (!(c->last_stats_us == 0 || now - c->last_stats_us >= kStatsPeriodUs))
            return;
        c->last_stats_us = now;
        bitrate = c->rate.bitrate;
        ceiling = c->rate.ceiling;
        raw = c->rate.remb_raw;
        filtered = c->rate.remb_filtered;
    }
    {
        std::lock_guard<std::mutex> lk(c->queue_lock);
        dropped = c->dropped_frames;
    }
    uint32_t packets = 0, bytes = 0, ms = 0;
    pacing_queue_snapshot(c, track, &packets, &bytes, &ms);
    const int64_t elapsed = now - st->interval_start;
    uint64_t fps10 = 0, kbps = 0;
    if (elapsed > 0) {
        // fps10 is frames per second times 10, and kbps is bytes*8*1000 over the elapsed µs. For
        // example, 240 frames and 1,250,000 bytes over 10,000,000 µs give "24.0" fps and 1000
        // kbps.
        fps10 = st->frames * 10000000ull / uint64_t(elapsed);
        kbps = st->bytes * 8000ull / uint64_t(elapsed);
    }
    my_zlog_info("libdatachannel: stats encoder=%u actual_h264=%u kbps sent_fps=%u.%u raw_remb=%u filtered_remb=%u "
                 "ceiling=%u kbps pacing=%u pkt/%u bytes/%ums queue_dropped=%u",
                 bitrate / 1000, unsigned(kbps), unsigned(fps10 / 10), unsigned(fps10 % 10), raw / 1000,
                 filtered / 1000, ceiling / 1000, packets, bytes, ms, dropped);
    // The counters restart for the next interval.
    st->frames = st->bytes = 0;
    st->interval_start = now;
}

int rtc_send_frame(rtc_client* c, int track, encoded_frame& f, rtc_send_state* st)
{
    // The timestamp is computed before the send, so a failed send can still set the timestamp
    // base.
    const uint32_t ts = rtc_video_timestamp(c, f.pts);
    const bool ok = send_at(c, track, ts, f.capture_us, f.data.data(), f.data.size());
    if (ok) {
        trace_video_frame(ts, f.capture_us);
        st->failures = 0;
        bool first = false;
        {
            std::lock_guard<std::mutex> lk(c->state_lock);
            if (!c->first_frame_sent) {
                c->first_frame_sent = 1;
                first = true;
            }
            // The next timestamp is ts plus one step, for a frame without pts. A key frame that
            // went out ends the IDR wait.
            c->video_next_ts = ts + kVideoTsStep;
            if (f.key)
                c->need_idr = 0;
        }
        if (first)
            my_zlog_info("libdatachannel: first frame sent (%zu bytes), pacing flush armed", f.data.size());
        ++st->frames;
        st->bytes += f.data.size();
        return 0;
    }
    ++st->failures;
    my_zlog_warn("libdatachannel: rtcSendMessage failed (%u)", st->failures);
    // At the failure limit the video is marked closed. send_thread_main then blocks on state_cond
    // until on_track_open sets video_open again, and the next frame must be a key frame.
    if (st->failures >= kSendFailLimit) {
        my_zlog_error("libdatachannel: send failed %u times, waiting for track reopen", st->failures);
        st->failures = 0;
        {
            std::lock_guard<std::mutex> lk(c->state_lock);
            c->first_frame_sent = 0;
            c->video_open = 0;
            c->need_idr = 1;
        }
        c->state_cond.notify_all();
        return 0;
    }
    // The return value is the pause in ms before the next send: 20 ms per failure up to the ninth,
    // then 200 ms. The third failure pauses 60 ms.
    return st->failures < 10 ? int(st->failures) * 20 : 200;
}

void send_thread_main(rtc_client* c)
{
    rtc_send_state st;
    st.interval_start = rtc_sender_now_us();
    for (;;) {
        int track;
        {
            std::unique_lock<std::mutex> lk(c->state_lock);
            // The track id is read under the same lock as the wait condition, so it is the track
            // that was open.
            c->state_cond.wait(lk, [&] { return c->stop || (c->video_open && c->video_track >= 0); });
            if (c->stop)
                return;
            track = c->video_track;
        }
        const int64_t now = rtc_sender_now_us();
        rtc_ramp_tick(c, track, now);
        rtc_backlog_tick(c, track, now, &st);
        rtc_stats_tick(c, track, now, &st);

        encoded_frame f;
        {
            std::unique_lock<std::mutex> lk(c->queue_lock);
            // The frame wait is capped at 241 ms. On timeout the loop goes around again, so the
            // ramp, backlog and stats ticks run even when no frames arrive.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(241);
            while (c->queue.empty() && !c->queue_stop)
                if (c->queue_cond.wait_until(lk, until) == std::cv_status::timeout)
                    break;
            if (c->queue.empty()) {
                if (c->queue_stop)
                    return;
                continue;
            }
            f = std::move(c->queue.front());
            c->queue.pop_front();
        }
        if (int pause = rtc_send_frame(c, track, f, &st))
            delay_ms(pause);
    }
}

// --- phone reports ------------------------------------------------------

void on_remb(int tr, unsigned int bps, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    // A zero REMB is ignored.
    if (!c || bps == 0)
        return;
    rtc_remb_decision d;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        const int64_t now = rtc_sender_now_us();
        d = rtc_rate_on_remb(&c->rate, bps, now);
        // A sharp drop demands an IDR and a timestamp rebase under state_lock. Then, if tr is
        // still the video track, the pacer queue is cleared, queued frames are dropped (taking
        // queue_lock inside lib_lock) and pacing is set. Finally the encoder gets the new rate.
        if (d.action == rtc_remb_action::sharp) {
            c->need_idr = 1;
            c->video_base_valid = 0;
            c->last_idr_request_us = now;
        }
    }
    if (d.action == rtc_remb_action::sharp) {
        int r = 0;
        {
            std::lock_guard<std::mutex> lib(c->lib_lock);
            if (is_video_track(c, tr)) {
                r = g_rtc_lib_ops.clear_pacing_queue(tr);
                if (r < 0)
                    r = 0;
                rtc_drop_queued_frames(c);
                g_rtc_lib_ops.set_pacing_bitrate(tr, rtc_pacing_for(d.bitrate));
            }
        }
        rtc_sender_set_encoder_bitrate(c->video_src, d.bitrate);
        my_zlog_info("libdatachannel: REMB raw=%u filtered=%u kbps, encoder=%u pacing=%u kbps, resync dropped=%d RTP "
                     "packets",
                     bps / 1000, d.filtered / 1000, d.bitrate / 1000, rtc_pacing_for(d.bitrate) / 1000, r);
    } else if (d.action == rtc_remb_action::gentle) {
        // A gentle change only moves the pacer and encoder rates; other actions change nothing.
        set_pacing_if_video(c, tr, rtc_pacing_for(d.bitrate));
        rtc_sender_set_encoder_bitrate(c->video_src, d.bitrate);
        my_zlog_info("libdatachannel: REMB raw=%u filtered=%u kbps, encoder=%u pacing=%u kbps after %u samples",
                     bps / 1000, d.filtered / 1000, d.bitrate / 1000, rtc_pacing_for(d.bitrate) / 1000, d.samples);
    }
}

void on_pli(int tr, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c)
        return;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // PLIs on anything but the video track are ignored. So are PLIs within kPliDebounceUs of
        // the last IDR request from any source, including adoption, REMB and rtc_request_idr.
        if (tr < 0 || tr != c->video_track)
            return;
        const int64_t now = rtc_sender_now_us();
        if (c->last_idr_request_us > 0 && now - c->last_idr_request_us < kPliDebounceUs)
            return;
        c->need_idr = 1;
        c->last_idr_request_us = now;
        c->video_base_valid = 0;
    }
    // The pacer and local queues are emptied so the key frame is not stuck behind stale packets.
    const int r = clear_pacing_if_video(c, tr);
    rtc_drop_queued_frames(c);
    my_zlog_info("libdatachannel: PLI received, dropped %d queued RTP packet(s), next is IDR", r);
}

// --- audio --------------------------------------------------------------

void audio_send_thread_main(rtc_client* c)
{
    unsigned failures = 0;
    for (;;) {
        int track;
        bool fresh;
        {
            std::unique_lock<std::mutex> lk(c->state_lock);
            c->state_cond.wait(lk, [&] { return c->stop || (c->audio_open && c->audio_track >= 0); });
            if (c->stop)
                return;
            track = c->audio_track;
            // Clearing audio_flushed in on_track_open makes the source flush only on the first
            // pass after each opening.
            fresh = !c->audio_flushed;
            c->audio_flushed = 1;
        }
        // Frames captured while nobody listened are old news to the phone.
        if (fresh)
            audio_source_flush(c->audio_src);
        const uint8_t* data = nullptr;
        size_t size = 0;
        uint64_t pts = 0;
        // A pull that gets nothing within 200 ms goes back to the wait, which rechecks stop and
        // the track.
        if (!audio_source_pull(c->audio_src, &data, &size, &pts, 200))
            continue;
        const uint32_t ts = rtc_audio_timestamp(c, pts);
        if (send_at(c, track, ts, audio_source_last_capture_us(c->audio_src), data, size)) {
            std::lock_guard<std::mutex> lk(c->state_lock);
            // audio_next_ts is the base used the next time rtc_audio_timestamp rebases.
            c->audio_next_ts = ts + kAudioTsStep;
            failures = 0;
            continue;
        }
        // At the failure limit the audio is marked closed and the thread waits for on_track_open.
        // Every failed send pauses 20 ms.
        if (++failures >= kSendFailLimit) {
            std::lock_guard<std::mutex> lk(c->state_lock);
            c->audio_open = 0;
            failures = 0;
        }
        delay_ms(20);
    }
}
