// The native sender: the record, the phone's offer, the peer connection
// with its tracks and handler chain, the answer and the ICE candidates.
#include "video/native/rtc_client.h"

#include <pthread.h>

#include <cstring>
#include <random>

#include "core/settings.h"
#include "logger/logger.h"
#include "video/native/rtc_media.h"
#include "video/native/rtc_sender.h"
#include "video/native/sender_hooks.h"
#include "video/native/sender_sdp.h"
#include "video/push_app.h"
#include "video/signaling_messages.h"
#include "video/sources/audio_source.h"
#include "video/sources/mpp_h264_source.h"

using namespace rtc_sender;

namespace {

const char* const kVideoName = "car-video";
const char* const kAudioName = "car-audio";

uint32_t random_u32()
{
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> lk(mu);
    return uint32_t(gen());
}

uint32_t random_ssrc()
{
    uint32_t v = random_u32();
    return v ? v : 1;
}

void name_thread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

rtc_client* client_of(webrtcpush_app* app) { return app ? app->rtc : nullptr; }

void send_signal(webrtcpush_app* app, const std::string& text)
{
    g_rtc_signal_ops.send_text(app, text.c_str());
}

void destroy_peer(rtc_client* c);

// --- library callbacks --------------------------------------------------

// The answer under our member id, then the candidates held for it.
void send_answer(rtc_client* c, const std::string& answer)
{
    // The member id is copied when the answer goes out. Without one, nothing is sent and
    // answer_sent stays 0, so new candidates keep collecting in held_local.
    std::optional<std::string> member = app_member_id_copy(c->app);
    if (!member) {
        my_zlog_error("libdatachannel: cannot send answer without memberId");
        return;
    }
    // The answer goes out before any candidate, because held candidates are drained only after
    // answer_sent is set below.
    send_signal(c->app, ws_answer_message(*member, answer));
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // The flag is set before the drain. A candidate that on_local_candidate handles from now
        // on goes straight out, and one it held earlier is still in the queue this loop empties,
        // so each candidate is sent exactly once.
        c->answer_sent = 1;
    }
    // The lock is taken only to pop one message, so the signaling send itself runs without
    // state_lock held.
    for (;;) {
        std::string msg;
        {
            std::lock_guard<std::mutex> lk(c->state_lock);
            if (c->held_local.empty())
                break;
            msg = std::move(c->held_local.front());
            c->held_local.pop_front();
        }
        send_signal(c->app, msg);
    }
    // This runs once the answer and the held candidates are out, as on_local_candidate does after
    // each direct send.
    g_rtc_signal_ops.burst(0);
    my_zlog_info("libdatachannel: SDP answer sent");
}

// Only local descriptions of type "answer" are handled. The SDP is patched with the camera
// source's sprop before it is kept and sent. It is stored only while pc is still the record's
// peer, and answer_again resends that stored copy.
void on_local_description(int pc, const char* sdp, const char* type, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c || !sdp || !type || std::strcmp(type, "answer") != 0)
        return;
    std::string answer = rtc_patch_answer(sdp, mpp_h264_source_get_sprop(c->video_src));
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        if (pc == c->pc)
            c->answer_sdp = answer;
    }
    send_answer(c, answer);
}

// The live peer's own offer again: the phone did not get our answer. The
// answer and every candidate so far go out again, under the member id we
// have now; candidates found meanwhile wait behind the answer.
void answer_again(rtc_client* c, const std::string& ufrag)
{
    // The member id is read before state_lock, so the resent candidate messages carry the id the
    // app holds now.
    const std::optional<std::string> member = app_member_id_copy(c->app);
    std::string answer;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        answer = c->answer_sdp;
        // An empty answer_sdp means the library has not produced the answer yet. Then nothing is
        // reset here, and on_local_description sends the answer when it arrives.
        if (!answer.empty()) {
            // Clearing answer_sent makes candidates found during the resend wait behind the
            // answer. held_local is rebuilt from every candidate recorded for this peer, in order,
            // replacing any still unsent. Without a member id the list stays empty, and
            // send_answer then gives up.
            c->answer_sent = 0;
            c->held_local.clear();
            if (member)
                for (const auto& [cand, mid] : c->local_candidates)
                    c->held_local.push_back(ws_candidate_message(*member, cand, c->video_mline, mid));
        }
    }
    if (answer.empty()) {
        // It goes out when the library has made it.
        my_zlog_info("libdatachannel: phone offer repeats the live peer (ufrag=%s), answer not made yet",
                     log_text(ufrag).c_str());
        return;
    }
    my_zlog_info("libdatachannel: phone offer repeats the live peer (ufrag=%s), answering again",
                 log_text(ufrag).c_str());
    send_answer(c, answer);
}

// Null or empty candidates are ignored. A missing or empty mid becomes "0".
void on_local_candidate(int pc, const char* cand, const char* mid, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c || !cand || !*cand)
        return;
    const char* sdp_mid = mid && *mid ? mid : "0";
    int mline;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // Only candidates of the current peer are recorded, for answer_again to resend.
        // video_mline is read under the same lock.
        if (pc == c->pc)
            c->local_candidates.emplace_back(cand, sdp_mid);
        mline = c->video_mline;
    }
    // Without a member id the candidate is recorded but neither sent nor held; answer_again can
    // still send it later.
    std::optional<std::string> member = app_member_id_copy(c->app);
    if (!member)
        return;
    std::string msg = ws_candidate_message(*member, cand, mline, sdp_mid);
    // The check of answer_sent and the push into held_local happen under one lock. Either
    // send_answer has not drained yet and will pick this candidate up, or the flag is set and the
    // candidate goes out here.
    bool now;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        now = c->answer_sent != 0;
        if (!now)
            c->held_local.push_back(msg);
    }
    if (now) {
        send_signal(c->app, msg);
        g_rtc_signal_ops.burst(0);
    }
}

// Values outside the listed enumerators fall through to "unknown".
const char* state_name(rtcState s)
{
    switch (s) {
    case RTC_NEW: return "new";
    case RTC_CONNECTING: return "connecting";
    case RTC_CONNECTED: return "connected";
    case RTC_DISCONNECTED: return "disconnected";
    case RTC_FAILED: return "failed";
    case RTC_CLOSED: return "closed";
    }
    return "unknown";
}

// The buffers start as empty strings so a failed fill still prints; an address that cannot be read
// shows as "?".
void log_selected_path(int pc)
{
    char local[512] = "", remote[512] = "";
    int r = rtcGetSelectedCandidatePair(pc, local, sizeof local, remote, sizeof remote);
    if (r < 0) {
        my_zlog_warn("libdatachannel: connected but selected ICE pair unavailable (%d)", r);
        return;
    }
    char la[128] = "", ra[128] = "";
    if (rtcGetLocalAddress(pc, la, sizeof la) < 0)
        std::strcpy(la, "?");
    if (rtcGetRemoteAddress(pc, ra, sizeof ra) < 0)
        std::strcpy(ra, "?");
    my_zlog_info("libdatachannel: ICE selected local=[%s] remote=[%s] socket=%s -> %s", local, remote, la, ra);
}

// The id is matched against the record's tracks under the lock; since -1 marks no track, the id >=
// 0 test keeps a negative id from matching. Reopening video clears first_frame_sent and the
// timestamp base. Reopening audio clears audio_flushed, so the audio thread flushes stale capture
// once.
void on_track_open(int id, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c)
        return;
    bool video = false, audio = false;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        if (id >= 0 && id == c->video_track) {
            video = true;
            c->video_open = 1;
            c->first_frame_sent = 0;
            c->video_base_valid = 0;
        } else if (id >= 0 && id == c->audio_track) {
            audio = true;
            c->audio_open = 1;
            c->audio_base_valid = 0;
            c->audio_flushed = 0;
        }
    }
    // Frames queued before the track opened are dropped and an IDR is requested, so the first
    // frame on the new track is a key frame.
    if (video) {
        rtc_drop_queued_frames(c);
        rtc_request_idr(c);
        my_zlog_info("libdatachannel: H264 track open, requesting IDR");
    } else if (audio) {
        my_zlog_info("libdatachannel: Opus track open");
    }
    // This wakes send_thread_main and audio_send_thread_main, which wait on video_open and
    // audio_open.
    c->state_cond.notify_all();
}

void on_track_closed(int id, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c)
        return;
    // v and a are snapshotted only when the id is one of the record's tracks; a foreign id is
    // logged as video=0 audio=0.
    int v = 0, a = 0;
    bool video = false;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        if (id >= 0 && id == c->video_track) {
            video = true;
            c->video_open = 0;
            c->first_frame_sent = 0;
        } else if (id >= 0 && id == c->audio_track) {
            c->audio_open = 0;
        }
        if (id >= 0 && (id == c->video_track || id == c->audio_track)) {
            v = c->video_open;
            a = c->audio_open;
        }
    }
    // Queued video frames would only go to a closed track, so they are discarded.
    if (video)
        rtc_drop_queued_frames(c);
    c->state_cond.notify_all();
    my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", v, a);
}

// Errors are only logged; the open and closed flags change in the other two callbacks.
void on_track_error(int, const char* error, void*)
{
    my_zlog_error("libdatachannel track: %s", error && *error ? error : "unknown error");
}

// --- refused offers ---------------------------------------------------------

// Any room member can send offers: the dump of a refused one is cut to its
// start and only a few go to the log each minute.
constexpr size_t kOfferDumpBytes = 2048;
// The window is fixed, starting at the first dump after the previous window expired; it does not
// slide.
constexpr int kOfferDumpsPerMinute = 3;
constexpr int64_t kMinuteUs = 60 * 1000000LL;

std::mutex s_dump_mu;
int64_t s_dump_window_start = 0;
int s_dumps_in_window = 0;
int s_dumps_left_out = 0;
bool s_dump_window_valid = false;

// A call starts a new window when there is none yet or 60 s have passed since the window began.
// Because the reset zeroes the count, that call always dumps. For example, five refused offers
// within one minute: three dumps, two counted. The next offer after the minute logs "2 ... left
// out" and then its own dump.
void log_refused_offer(const char* sdp)
{
    int left_out = 0;
    {
        std::lock_guard<std::mutex> lk(s_dump_mu);
        const int64_t now = rtc_sender_now_us();
        if (!s_dump_window_valid || now - s_dump_window_start >= kMinuteUs) {
            left_out = s_dumps_left_out;
            s_dump_window_valid = true;
            s_dump_window_start = now;
            s_dumps_in_window = 0;
            s_dumps_left_out = 0;
        }
        if (s_dumps_in_window >= kOfferDumpsPerMinute) {
            ++s_dumps_left_out;
            return;
        }
        ++s_dumps_in_window;
    }
    if (left_out > 0)
        my_zlog_warn("libdatachannel: %d refused offer dump(s) left out in the last minute", left_out);
    // Offers longer than kOfferDumpBytes are cut with %.*s. A 5000-byte offer prints its first
    // 2048 bytes together with both sizes.
    const size_t len = std::strlen(sdp);
    if (len > kOfferDumpBytes)
        my_zlog_error("libdatachannel: SDP dump BEGIN (first %zu of %zu bytes):\n%.*s", kOfferDumpBytes, len,
                      static_cast<int>(kOfferDumpBytes), sdp);
    else
        my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", sdp);
}

}  // namespace

// After this reset, the next refused offer opens a fresh window.
void rtc_client_reset_offer_dumps_for_test()
{
    std::lock_guard<std::mutex> lk(s_dump_mu);
    s_dump_window_valid = false;
    s_dumps_in_window = s_dumps_left_out = 0;
}

namespace {

// --- peer ---------------------------------------------------------------

void destroy_peer(rtc_client* c)
{
    // Handles are copied and all peer state is reset under state_lock; only then are the library
    // objects closed and deleted under lib_lock. With the ids at -1, is_video_track checks in the
    // media code fail for the old track.
    int pc, vt, at;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        pc = c->pc;
        vt = c->video_track;
        at = c->audio_track;
        c->video_open = 0;
        // need_idr is set so the next peer's first video frame is a key frame.
        c->need_idr = 1;
        c->first_frame_sent = 0;
        c->answer_sent = 0;
        // -1 means no peer; rtc_client_is_active and rtc_client_handle_remote_ice test pc >= 0.
        c->pc = c->video_track = c->audio_track = -1;
        c->audio_open = 0;
        c->video_base_valid = 0;
        c->held_local.clear();
        c->answer_sdp.clear();
        c->local_candidates.clear();
        // Clearing ufrag makes a repeated offer after a reset build a new peer rather than take
        // the answer_again path.
        c->ufrag.clear();
        c->video_mid.clear();
    }
    rtc_drop_queued_frames(c);
    c->state_cond.notify_all();
    // lib_lock is held across close and delete. Media helpers that take lib_lock and then re-check
    // the track therefore never act on a handle in the middle of deletion. Tracks go before the
    // peer connection.
    std::lock_guard<std::mutex> lib(c->lib_lock);
    if (vt >= 0) {
        g_rtc_lib_ops.close(vt);
        g_rtc_lib_ops.delete_track(vt);
    }
    if (at >= 0) {
        g_rtc_lib_ops.close(at);
        g_rtc_lib_ops.delete_track(at);
    }
    if (pc >= 0) {
        g_rtc_lib_ops.close_pc(pc);
        g_rtc_lib_ops.delete_pc(pc);
    }
}

void set_track_callbacks(rtc_client* c, int tr)
{
    // Tracks carry the same token as the peer connection; each callback resolves the record
    // through rtc_callback_guard.
    rtcSetUserPointer(tr, rtc_client_token(c));
    rtcSetOpenCallback(tr, on_track_open);
    rtcSetClosedCallback(tr, on_track_closed);
    rtcSetErrorCallback(tr, on_track_error);
}

// A send-only track of our one media stream.
rtcTrackInit send_track_init(rtcCodec codec, int pt, uint32_t ssrc, const std::string& mid, const char* name)
{
    // The struct is zeroed so fields not set here stay 0. mid points into the caller's string, so
    // ti may only be used while that string lives; both callers pass it to rtcAddTrackEx at once.
    rtcTrackInit ti{};
    ti.direction = RTC_DIRECTION_SENDONLY;
    ti.codec = codec;
    ti.payloadType = pt;
    ti.ssrc = ssrc;
    ti.mid = mid.c_str();
    ti.name = name;
    ti.msid = kStreamId;
    ti.trackId = name;
    return ti;
}

rtcPacketizerInit packetizer_init(uint32_t ssrc, const char* cname, int pt, uint32_t clock)
{
    rtcPacketizerInit init{};
    init.ssrc = ssrc;
    init.cname = cname;
    init.payloadType = uint8_t(pt);
    init.clockRate = clock;
    // Each track starts at a random sequence number and RTP timestamp.
    init.sequenceNumber = uint16_t(random_u32());
    init.timestamp = random_u32();
    init.maxFragmentSize = kMaxFragment;
    // Frames are handed over with start-code separators between their NAL units.
    init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
    return init;
}

// The audio track of an offer; -1 (with the warning) when it cannot be made.
int add_audio_track(rtc_client* c, int pc, const rtc_offer_info& o)
{
    // The packetizer init is built before success is known, so pi.timestamp can seed audio_next_ts
    // below.
    uint32_t ssrc = random_ssrc();
    rtcTrackInit ti = send_track_init(RTC_CODEC_OPUS, o.audio_pt, ssrc, o.audio_mid, kAudioName);
    int tr = rtcAddTrackEx(pc, &ti);
    bool ok = tr >= 0;
    rtcPacketizerInit pi = packetizer_init(ssrc, kAudioName, o.audio_pt, 48000);
    if (ok) {
        set_track_callbacks(c, tr);
        // The Opus packetizer comes first, then the SR reporter and the NACK responder. Any
        // failure deletes the track, and the offer goes on without audio.
        ok = rtcSetOpusPacketizer(tr, &pi) >= 0 && rtcChainRtcpSrReporter(tr) >= 0 &&
             rtcChainRtcpNackResponder(tr, kNackHistory) >= 0;
    }
    if (!ok) {
        if (tr >= 0)
            rtcDeleteTrack(tr);
        my_zlog_warn("libdatachannel: failed to create Opus audio track");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // audio_next_ts starts at the packetizer's random timestamp, so the first
        // rtc_audio_timestamp rebase returns that value.
        c->audio_next_ts = pi.timestamp;
        c->audio_base_valid = 0;
    }
    my_zlog_info("libdatachannel: Opus audio track created mid=%s pt=%d", o.audio_mid.c_str(), o.audio_pt);
    return tr;
}

}  // namespace

// The state is logged even when the record is gone; only RTC_CONNECTED leads to action.
void on_state_change(int pc, rtcState state, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    my_zlog_info("libdatachannel: peer state=%s", state_name(state));
    if (!c || state != RTC_CONNECTED)
        return;
    log_selected_path(pc);
    // A fresh path: whatever was queued for the old one is stale.
    rtc_drop_queued_frames(c);
    rtc_request_idr(c);
}

namespace {

// --- steps of an offer -------------------------------------------------

// A peer connection as the settings and the test transport say, with our
// callbacks on it; -1 when the library refuses it.
int create_peer(rtc_client* c)
{
    // urls and locals hold pointers into servers and into the settings strings, so these must stay
    // alive until rtcCreatePeerConnection returns.
    const std::vector<std::string> servers = rtc_sender_ice_servers();
    std::vector<const char*> urls;
    for (auto& s : servers)
        urls.push_back(s.c_str());
    std::vector<const char*> locals;
    for (const std::string& a : settings().ice_local_addresses)
        locals.push_back(a.c_str());
    std::string bind;
    rtcConfiguration cfg{};
    cfg.iceServers = urls.data();
    cfg.iceServersCount = int(urls.size());
    cfg.certificateType = RTC_CERTIFICATE_ECDSA;
    cfg.forceMediaTransport = true;
    cfg.mtu = kMtu;
    cfg.iceTransportPolicy = RTC_TRANSPORT_POLICY_ALL;
    // rtc_sender_transport may fill bind; an empty result leaves bindAddress null.
    cfg.mediaTransport = rtc_sender_transport(&bind);
    cfg.bindAddress = bind.empty() ? nullptr : bind.c_str();
    cfg.localAddresses = locals.empty() ? nullptr : locals.data();
    cfg.localAddressesCount = int(locals.size());
    const int pc = rtcCreatePeerConnection(&cfg);
    if (pc < 0)
        return -1;
    // The token and callbacks are set right after creation, before the remote description that
    // makes the library produce the answer and candidates.
    rtcSetUserPointer(pc, rtc_client_token(c));
    rtcSetLocalDescriptionCallback(pc, on_local_description);
    rtcSetLocalCandidateCallback(pc, on_local_candidate);
    rtcSetStateChangeCallback(pc, on_state_change);
    return pc;
}

// The H.264 track of an offer with its handler chain; -1 (with the error)
// when it cannot be made.
int add_video_track(rtc_client* c, int pc, const rtc_offer_info& o)
{
    const uint32_t ssrc = random_ssrc();
    // ti.profile points into profile, which must live until rtcAddTrackEx returns.
    const std::string profile = rtc_video_profile(mpp_h264_source_get_sprop(c->video_src));
    rtcTrackInit ti = send_track_init(RTC_CODEC_H264, o.video_pt, ssrc, o.video_mid, kVideoName);
    ti.profile = profile.c_str();
    const int vt = rtcAddTrackEx(pc, &ti);
    if (vt < 0) {
        my_zlog_error("libdatachannel: failed to create H264 track/handlers");
        return -1;
    }
    set_track_callbacks(c, vt);
    rtcPacketizerInit pi = packetizer_init(ssrc, kVideoName, o.video_pt, 90000);
    // The chain order is packetizer, SR reporter, NACK responder, PLI, REMB, then pacer. On any
    // failure the track is deleted and the caller deletes the peer connection.
    if (rtcSetH264Packetizer(vt, &pi) < 0 || rtcChainRtcpSrReporter(vt) < 0 ||
        rtcChainRtcpNackResponder(vt, kNackHistory) < 0 || rtcChainPliHandler(vt, on_pli) < 0 ||
        rtcChainRembHandler(vt, on_remb) < 0 || rtcChainPacingHandler(vt, kInitialPacingBitrate, kPacingIntervalMs) < 0) {
        rtcDeleteTrack(vt);
        my_zlog_error("libdatachannel: failed to create H264 track/handlers");
        return -1;
    }
    std::lock_guard<std::mutex> lk(c->state_lock);
    c->video_base_valid = 0;
    // The next timestamp and the base both start at the packetizer's random timestamp, so the
    // first frame carries pi.timestamp.
    c->video_next_ts = c->video_base_ts = pi.timestamp;
    return vt;
}

// The new peer becomes the record's, at the initial rate, waiting for a
// key frame.
void adopt_peer(rtc_client* c, int pc, int vt, int at, const rtc_offer_info& o)
{
    {
        // The peer and its tracks become visible to the other threads in one locked step. The rate
        // state restarts and an IDR is required. last_idr_request_us = now makes on_pli ignore
        // PLIs that arrive within the debounce right after adoption.
        std::lock_guard<std::mutex> lk(c->state_lock);
        const int64_t now = rtc_sender_now_us();
        c->video_mline = o.video_mline;
        c->pc = pc;
        c->video_track = vt;
        c->audio_track = at;
        c->video_mid = o.video_mid;
        c->ufrag = o.ufrag;
        rtc_rate_reset(&c->rate, now);
        c->need_idr = 1;
        c->last_idr_request_us = now;
        c->video_base_valid = 0;
    }
    // The encoder is told the initial rate outside state_lock.
    rtc_sender_set_encoder_bitrate(c->video_src, kInitialBitrate);
}

// Candidates the phone sent before its offer, into the new peer.
void add_pending_remote(rtc_client* c)
{
    // Candidates are popped one at a time with the current pc re-read each time. If the peer is
    // destroyed meanwhile, the remaining candidates are popped and skipped. Library rejections are
    // not reported.
    for (;;) {
        pending_remote_ice cand;
        int cur;
        {
            std::lock_guard<std::mutex> lk(c->state_lock);
            if (c->pending_remote.empty())
                break;
            cand = std::move(c->pending_remote.front());
            c->pending_remote.pop_front();
            cur = c->pc;
        }
        if (cur >= 0)
            rtcAddRemoteCandidate(cur, cand.candidate.c_str(), cand.mid ? cand.mid->c_str() : nullptr);
    }
}

// Until no library callback runs on the record.
void wait_callbacks_idle(rtc_client* c)
{
    std::unique_lock<std::mutex> lk(c->callbacks_lock);
    c->callbacks_idle.wait(lk, [c] { return c->callbacks == 0; });
}

void free_record(rtc_client* c)
{
    // The record is forgotten first so no new callback finds it, then running callbacks are waited
    // out, and only then is the memory freed.
    rtc_records_forget(c);
    wait_callbacks_idle(c);
    delete c;
}

rtc_client* new_record(webrtcpush_app* app)
{
    auto* c = new rtc_client;
    c->app = app;
    // Registration lets the token set on peers and tracks resolve back to this record.
    rtc_records_add(c);
    rtc_rate_reset(&c->rate, rtc_sender_now_us());
    return c;
}

}  // namespace

// --- public operations --------------------------------------------------

rtc_client* rtc_client_create_for_test(webrtcpush_app* app)
{
    // Only the record is made here: no sources and no threads.
    rtc_client* c = new_record(app);
    app->rtc = c;
    return c;
}

int rtc_client_start(webrtcpush_app* app)
{
    if (!app)
        return -1;
    // An empty camera name becomes "auto".
    const std::string device = app->camera.empty() ? "auto" : app->camera;
    rtc_client* c = new_record(app);
    std::string error;
    c->video_src = mpp_h264_source_start(device.c_str(), &error);
    if (!c->video_src) {
        my_zlog_error("libdatachannel: live encoder start failed: %s", error.empty() ? "unknown" : error.c_str());
        // On encoder failure the record is freed and app->rtc is left as it was.
        free_record(c);
        return -1;
    }
    // app->rtc is set before the threads start.
    app->rtc = c;
    c->pull_thread = std::thread(pull_thread_main, c);
    name_thread(c->pull_thread, "rtc-h264-pull");
    c->send_thread = std::thread(send_thread_main, c);
    name_thread(c->send_thread, "rtc-h264-send");
    // The encoder starts at the rate state's bitrate from rtc_rate_reset.
    rtc_sender_set_encoder_bitrate(c->video_src, c->rate.bitrate);
    // Audio is optional: a failed microphone start is only a warning, and the sender runs
    // video-only without audio_src.
    if (app->mic_enabled && !app->mic_device.empty()) {
        std::string aerr;
        c->audio_src = audio_source_start(app->mic_device.c_str(), &aerr);
        if (c->audio_src) {
            c->audio_thread = std::thread(audio_send_thread_main, c);
            name_thread(c->audio_thread, "rtc-opus-send");
            my_zlog_info("libdatachannel: audio source started device=%s", app->mic_device.c_str());
        } else {
            my_zlog_warn("libdatachannel: audio source start failed: %s", aerr.empty() ? "?" : aerr.c_str());
        }
    }
    my_zlog_info("libdatachannel: MPP live source started device=%s mpp=%d fps=%d threads=pull+send queue=%u",
                 device.c_str(), mpp_h264_source_is_mpp_encoder(c->video_src), 24, 2u);
    return 0;
}

void rtc_client_signal_stop(rtc_client* c)
{
    {
        // Each flag is set under its own lock and followed by a notify. Threads waiting on
        // state_cond (send and audio) and on queue_cond (send) wake and see stop.
        std::lock_guard<std::mutex> lk(c->state_lock);
        c->stop = 1;
    }
    c->state_cond.notify_all();
    {
        std::lock_guard<std::mutex> lk(c->queue_lock);
        c->queue_stop = 1;
    }
    c->queue_cond.notify_all();
}

void rtc_client_stop(webrtcpush_app* app)
{
    rtc_client* c = client_of(app);
    if (!c)
        return;
    destroy_peer(c);
    // No new callback starts after the delete, and none that read the
    // token earlier finds the record; let those counted finish.
    rtc_records_forget(c);
    wait_callbacks_idle(c);
    // Threads are joined only after the stop flags are raised, and each source is stopped after
    // the thread that reads it has ended.
    rtc_client_signal_stop(c);
    if (c->pull_thread.joinable())
        c->pull_thread.join();
    if (c->send_thread.joinable())
        c->send_thread.join();
    if (c->audio_thread.joinable())
        c->audio_thread.join();
    if (c->audio_src)
        audio_source_stop(c->audio_src);
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        c->pending_remote.clear();
        c->held_local.clear();
    }
    if (c->video_src)
        mpp_h264_source_stop(c->video_src);
    rtc_drop_queued_frames(c);
    // app->rtc is cleared before the record is freed.
    app->rtc = nullptr;
    free_record(c);
}

void rtc_client_reset(webrtcpush_app* app)
{
    if (rtc_client* c = client_of(app))
        destroy_peer(c);
}

int rtc_client_handle_offer(webrtcpush_app* app, const char* sdp)
{
    rtc_client* c = client_of(app);
    if (!c || !sdp)
        return -1;
    rtc_offer_info o;
    // An offer without usable H.264 is refused, with a rate-limited dump of its SDP.
    if (!rtc_parse_offer(sdp, &o)) {
        my_zlog_error("libdatachannel: phone offer has no usable H264 video");
        log_refused_offer(sdp);
        return -1;
    }
    bool again;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        // An offer with the live peer's ufrag is the same negotiation again; it is answered on
        // that peer rather than replacing it.
        again = c->pc >= 0 && c->ufrag == o.ufrag;
    }
    if (again) {
        answer_again(c, o.ufrag);
        return 0;
    }
    destroy_peer(c);
    const int pc = create_peer(c);
    if (pc < 0)
        return -1;
    const int vt = add_video_track(c, pc, o);
    if (vt < 0) {
        // The peer was not adopted yet, so it is deleted directly instead of through destroy_peer.
        rtcDeletePeerConnection(pc);
        return -1;
    }
    // Audio is added only when the offer has an audio section with a payload type and the
    // microphone source runs; otherwise at stays -1.
    const int at = o.has_audio && o.audio_pt >= 0 && c->audio_src ? add_audio_track(c, pc, o) : -1;
    // Adoption comes before rtcSetRemoteDescription so that on_local_description and
    // on_local_candidate, fired while it is applied, find pc equal to c->pc.
    adopt_peer(c, pc, vt, at, o);
    my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s", o.video_mid.c_str(), o.video_pt,
                 o.ufrag.c_str());
    if (rtcSetRemoteDescription(pc, sdp, "offer") < 0) {
        my_zlog_error("libdatachannel: rtcSetRemoteDescription failed");
        destroy_peer(c);
        return -1;
    }
    // Candidates that arrived before the offer are applied only once the remote description is
    // set.
    add_pending_remote(c);
    return 0;
}

void rtc_client_handle_remote_ice(webrtcpush_app* app, JsonObject* obj)
{
    rtc_client* c = client_of(app);
    if (!c || !obj || !json_object_has_member(obj, "candidate"))
        return;
    JsonNode* cn = json_object_get_member(obj, "candidate");
    // A non-string "candidate" is ignored. A non-string "sdpMid" is treated as absent, and the
    // candidate is added without a mid.
    if (!JSON_NODE_HOLDS_VALUE(cn) || json_node_get_value_type(cn) != G_TYPE_STRING)
        return;
    const char* cand = json_node_get_string(cn);
    if (!cand || !*cand)
        return;
    std::optional<std::string> mid;
    if (json_object_has_member(obj, "sdpMid")) {
        JsonNode* mn = json_object_get_member(obj, "sdpMid");
        if (JSON_NODE_HOLDS_VALUE(mn) && json_node_get_value_type(mn) == G_TYPE_STRING)
            mid = json_node_get_string(mn);
    }
    int pc;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        pc = c->pc;
        // With no peer yet, the candidate waits in pending_remote for rtc_client_handle_offer.
        if (pc < 0) {
            // Bounded: a phone that sends candidates and never an offer
            // must not grow this without end.
            if (c->pending_remote.size() >= kMaxPendingRemote)
                c->pending_remote.pop_front();
            c->pending_remote.push_back({cand, mid});
            return;
        }
    }
    // A rejected candidate is only logged.
    if (rtcAddRemoteCandidate(pc, cand, mid ? mid->c_str() : nullptr) < 0)
        my_zlog_warn("libdatachannel: rejected remote ICE candidate");
}

int rtc_client_is_active(webrtcpush_app* app)
{
    rtc_client* c = client_of(app);
    if (!c)
        return 0;
    std::lock_guard<std::mutex> lk(c->state_lock);
    return c->pc >= 0 ? 1 : 0;
}

int rtc_client_media_open(webrtcpush_app* app)
{
    rtc_client* c = client_of(app);
    if (!c)
        return 0;
    std::lock_guard<std::mutex> lk(c->state_lock);
    return c->video_open;
}
