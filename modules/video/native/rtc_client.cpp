// The native sender: the record, the phone's offer, the peer connection
// with its tracks and handler chain, the answer and the ICE candidates.
#include "video/native/rtc_client.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include "core/settings.h"
#include "logger/logger.h"
#include "video/sources/audio_source.h"
#include "video/sources/mpp_h264_source.h"
#include "video/native/rtc_sender.h"
#include "video/webrtcpush.h"
#include "video/ws_signaling.h"

using namespace rtc_sender;

namespace {

const char* const kVideoName = "car-video";
const char* const kAudioName = "car-audio";
const char* const kStreamId = "car-stream";
const char* const kProfileLevelId = "42e01f";

std::atomic<int64_t (*)()> s_clock{nullptr};
std::atomic<void (*)(uint32_t)> s_encoder_observer{nullptr};
std::mutex s_transport_mu;
rtcMediaTransport s_transport = RTC_MEDIA_TRANSPORT_ICE;
std::string s_bind_address;

int64_t real_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool iequals(const std::string& a, const char* b)
{
    size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// "a=rtpmap:96 H264/90000": payload 96, name "H264" (at most 31 characters).
bool parse_rtpmap(const std::string& line, int* pt, std::string* name)
{
    const char* p = line.c_str() + std::strlen("a=rtpmap:");
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != ' ' || v < 0 || v > 127)
        return false;
    std::string rest(end + 1);
    size_t slash = rest.find('/');
    *name = rest.substr(0, std::min<size_t>(slash == std::string::npos ? rest.size() : slash, 31));
    *pt = int(v);
    return !name->empty();
}

// "a=fmtp:96 ...packetization-mode=1...": payload 96 announces mode 1.
bool fmtp_mode1(const std::string& line, int* pt)
{
    const char* p = line.c_str() + std::strlen("a=fmtp:");
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p || *end != ' ')
        return false;
    *pt = int(v);
    std::string params(end + 1);
    size_t at = 0;
    while ((at = params.find("packetization-mode=", at)) != std::string::npos) {
        if (at == 0 || params[at - 1] == ';' || params[at - 1] == ' ') {
            size_t val = at + std::strlen("packetization-mode=");
            return params.compare(val, 1, "1") == 0 &&
                   (val + 1 == params.size() || params[val + 1] == ';' || params[val + 1] == ' ');
        }
        at += 1;
    }
    return false;
}

rtc_client* client_of(webrtcpush_app* app) { return app ? app->rtc : nullptr; }

void send_signal(webrtcpush_app* app, const std::string& text)
{
    g_rtc_signal_ops.send_text(app, text.c_str());
}

void destroy_peer(rtc_client* c);

// --- library callbacks --------------------------------------------------

void on_local_description(int, const char* sdp, const char* type, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c || !sdp || !type || std::strcmp(type, "answer") != 0)
        return;
    std::string answer = rtc_patch_answer(sdp, mpp_h264_source_get_sprop(c->video_src));
    std::optional<std::string> member = app_member_id_copy(c->app);
    if (!member) {
        my_zlog_error("libdatachannel: cannot send answer without memberId");
        return;
    }
    send_signal(c->app, ws_answer_message(*member, answer));
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        c->answer_sent = 1;
    }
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
    g_rtc_signal_ops.burst(0);
    my_zlog_info("libdatachannel: SDP answer sent");
}

void on_local_candidate(int, const char* cand, const char* mid, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c || !cand || !*cand)
        return;
    std::optional<std::string> member = app_member_id_copy(c->app);
    if (!member)
        return;
    int mline;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        mline = c->video_mline;
    }
    std::string msg = ws_candidate_message(*member, cand, mline, mid && *mid ? mid : "0");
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
    if (video) {
        rtc_drop_queued_frames(c);
        rtc_request_idr(c);
        my_zlog_info("libdatachannel: H264 track open, requesting IDR");
    } else if (audio) {
        my_zlog_info("libdatachannel: Opus track open");
    }
    c->state_cond.notify_all();
}

void on_track_closed(int id, void* p)
{
    rtc_callback_guard guard(p);
    rtc_client* c = guard.c;
    if (!c)
        return;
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
    if (video)
        rtc_drop_queued_frames(c);
    c->state_cond.notify_all();
    my_zlog_warn("libdatachannel: track closed (video=%d audio=%d)", v, a);
}

void on_track_error(int, const char* error, void*)
{
    my_zlog_error("libdatachannel track: %s", error && *error ? error : "unknown error");
}

// --- peer ---------------------------------------------------------------

void destroy_peer(rtc_client* c)
{
    int pc, vt, at;
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        pc = c->pc;
        vt = c->video_track;
        at = c->audio_track;
        c->video_open = 0;
        c->need_idr = 1;
        c->first_frame_sent = 0;
        c->answer_sent = 0;
        c->pc = c->video_track = c->audio_track = -1;
        c->audio_open = 0;
        c->video_base_valid = 0;
        c->held_local.clear();
        c->ufrag.clear();
        c->video_mid.clear();
    }
    rtc_drop_queued_frames(c);
    c->state_cond.notify_all();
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
    rtcSetUserPointer(tr, c);
    rtcSetOpenCallback(tr, on_track_open);
    rtcSetClosedCallback(tr, on_track_closed);
    rtcSetErrorCallback(tr, on_track_error);
}

// A send-only track of our one media stream.
rtcTrackInit send_track_init(rtcCodec codec, int pt, uint32_t ssrc, const std::string& mid, const char* name)
{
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
    init.sequenceNumber = uint16_t(random_u32());
    init.timestamp = random_u32();
    init.maxFragmentSize = kMaxFragment;
    init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
    return init;
}

// The audio track of an offer; -1 (with the warning) when it cannot be made.
int add_audio_track(rtc_client* c, int pc, const rtc_offer_info& o)
{
    uint32_t ssrc = random_ssrc();
    rtcTrackInit ti = send_track_init(RTC_CODEC_OPUS, o.audio_pt, ssrc, o.audio_mid, kAudioName);
    int tr = rtcAddTrackEx(pc, &ti);
    bool ok = tr >= 0;
    rtcPacketizerInit pi = packetizer_init(ssrc, kAudioName, o.audio_pt, 48000);
    if (ok) {
        set_track_callbacks(c, tr);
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
        c->audio_next_ts = pi.timestamp;
        c->audio_base_valid = 0;
    }
    my_zlog_info("libdatachannel: Opus audio track created mid=%s pt=%d", o.audio_mid.c_str(), o.audio_pt);
    return tr;
}

void free_record(rtc_client* c) { delete c; }

}  // namespace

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

// --- hooks --------------------------------------------------------------

rtc_lib_ops_t g_rtc_lib_ops;
rtc_signal_ops_t g_rtc_signal_ops;

void rtc_sender_reset_lib_ops()
{
    g_rtc_lib_ops = {rtcIsOpen,          rtcSetTrackRtpTimestamp, rtcSendMessage,      rtcSetPacingBitrate,
                     rtcGetPacingQueueStats, rtcClearPacingQueue, rtcClose,            rtcDeleteTrack,
                     rtcClosePeerConnection, rtcDeletePeerConnection};
}

void rtc_sender_reset_signal_ops() { g_rtc_signal_ops = {ws_send_text, ws_signaling_service_burst}; }

namespace {
struct ops_init_t {
    ops_init_t()
    {
        rtc_sender_reset_lib_ops();
        rtc_sender_reset_signal_ops();
    }
} s_ops_init;
}  // namespace

int64_t rtc_sender_now_us()
{
    auto fn = s_clock.load();
    return fn ? fn() : real_now_us();
}

void rtc_sender_set_clock_for_test(int64_t (*now_us)()) { s_clock.store(now_us); }

void rtc_sender_set_encoder_bitrate(rtc_client* c, uint32_t bps)
{
    if (auto fn = s_encoder_observer.load())
        fn(bps);
    if (c)
        mpp_h264_source_set_bitrate(c->video_src, bps);
}

void rtc_sender_set_encoder_observer_for_test(void (*fn)(uint32_t)) { s_encoder_observer.store(fn); }

void rtc_sender_set_transport_for_test(rtcMediaTransport transport, const char* bind_address)
{
    std::lock_guard<std::mutex> lk(s_transport_mu);
    s_transport = transport;
    s_bind_address = bind_address ? bind_address : "";
}

namespace {

// User information in an ICE URL: everything but the unreserved characters
// percent-encoded, so a ":", "@", "?" or "%" in a user name or password
// cannot change where the URL splits.
std::string url_userinfo_escape(const std::string& in)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : in) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> rtc_sender_ice_servers()
{
    const settings_t& s = settings();
    const std::string cred = url_userinfo_escape(s.ice_turn_user) + ":" + url_userinfo_escape(s.ice_turn_password) +
                             "@" + s.ice_turn_host + ":18084";
    return {"stun:" + s.ice_stun_host + ":18084", "stun:" + s.ice_public_stun_host + ":19302",
            "turn:" + cred + "?transport=udp", "turn:" + cred + "?transport=tcp"};
}

// --- offer and answer text ----------------------------------------------

bool rtc_parse_offer(const std::string& sdp, rtc_offer_info* out)
{
    rtc_offer_info o;
    enum { NONE, VIDEO, AUDIO } section = NONE;
    int mline = -1;
    // H.264 payloads of the last video section in their order, and those
    // that announce packetization mode 1.
    std::vector<int> h264, mode1;
    bool audio_mid_seen = false;
    size_t pos = 0;
    while (pos <= sdp.size()) {
        size_t nl = sdp.find('\n', pos);
        std::string line = sdp.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? sdp.size() + 1 : nl + 1;
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.pop_back();
        if (starts_with(line, "m=")) {
            ++mline;
            if (starts_with(line, "m=video ")) {
                section = VIDEO;
                o.video_mline = mline;
                h264.clear();
                mode1.clear();
            } else if (starts_with(line, "m=audio ")) {
                section = AUDIO;
                o.has_audio = true;
                o.audio_mline = mline;
            } else {
                section = NONE;
            }
            continue;
        }
        if (o.ufrag.empty() && starts_with(line, "a=ice-ufrag:"))
            o.ufrag = line.substr(std::strlen("a=ice-ufrag:"));
        if (section == VIDEO) {
            int pt;
            std::string name;
            if (starts_with(line, "a=mid:"))
                o.video_mid = line.substr(6);
            else if (starts_with(line, "a=rtpmap:") && parse_rtpmap(line, &pt, &name) && iequals(name, "H264"))
                h264.push_back(pt);
            else if (starts_with(line, "a=fmtp:") && fmtp_mode1(line, &pt))
                mode1.push_back(pt);
        } else if (section == AUDIO) {
            int pt;
            std::string name;
            if (starts_with(line, "a=mid:")) {
                o.audio_mid = line.substr(6);
                audio_mid_seen = true;
            } else if (o.audio_pt < 0 && starts_with(line, "a=rtpmap:") && parse_rtpmap(line, &pt, &name) &&
                       iequals(name, "opus")) {
                o.audio_pt = pt;
            }
        }
    }
    // Our answer always claims packetization mode 1: prefer a payload the
    // phone announced with it.
    for (int pt : h264)
        if (std::find(mode1.begin(), mode1.end(), pt) != mode1.end()) {
            o.video_pt = pt;
            break;
        }
    if (o.video_pt < 0 && !h264.empty())
        o.video_pt = h264.front();
    if (o.video_mid.empty() && o.video_mline >= 0)
        o.video_mid = std::to_string(o.video_mline);
    if (o.has_audio && !audio_mid_seen)
        o.audio_mid = std::to_string(o.audio_mline);
    *out = o;
    return o.video_pt >= 0 && !o.video_mid.empty() && !o.ufrag.empty();
}

std::string rtc_patch_answer(const std::string& sdp, const char* sprop)
{
    std::string s = sdp;
    if (sprop && *sprop && s.find("sprop-parameter-sets") == std::string::npos) {
        const std::string key = std::string("profile-level-id=") + kProfileLevelId;
        size_t at = s.find(key);
        if (at != std::string::npos) {
            s.replace(at, key.size(), key + ";sprop-parameter-sets=" + sprop);
            my_zlog_info("libdatachannel: SDP answer patched with sprop-parameter-sets");
        } else {
            my_zlog_warn("libdatachannel: SDP answer missing profile-level-id, sprop not patched");
        }
    }
    if (s.find("a=msid-semantic:") == std::string::npos) {
        size_t m = s.find("m=");
        if (m != std::string::npos) {
            s.insert(m, std::string("a=msid-semantic: WMS ") + kStreamId + "\r\n");
            my_zlog_info("libdatachannel: SDP answer patched with msid-semantic");
        }
    }
    return s;
}

// --- public operations --------------------------------------------------

rtc_client* rtc_client_create_for_test(webrtcpush_app* app)
{
    auto* c = new rtc_client;
    c->app = app;
    c->bitrate = c->ceiling = kInitialBitrate;
    c->last_ramp_us = rtc_sender_now_us();
    app->rtc = c;
    return c;
}

int rtc_client_start(webrtcpush_app* app)
{
    if (!app)
        return -1;
    const std::string device = app->camera.empty() ? "auto" : app->camera;
    auto* c = new rtc_client;
    c->app = app;
    c->bitrate = c->ceiling = kInitialBitrate;
    c->last_ramp_us = rtc_sender_now_us();
    std::string error;
    c->video_src = mpp_h264_source_start(device.c_str(), &error);
    if (!c->video_src) {
        my_zlog_error("libdatachannel: live encoder start failed: %s", error.empty() ? "unknown" : error.c_str());
        free_record(c);
        return -1;
    }
    app->rtc = c;
    c->pull_thread = std::thread(pull_thread_main, c);
    name_thread(c->pull_thread, "rtc-h264-pull");
    c->send_thread = std::thread(send_thread_main, c);
    name_thread(c->send_thread, "rtc-h264-send");
    rtc_sender_set_encoder_bitrate(c, c->bitrate);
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
    // No new callback starts after the delete; let those running finish.
    for (int i = 0; i < 2000 && c->callbacks.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    for (int i = 0; i < 2000 && c->callbacks.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
    if (!rtc_parse_offer(sdp, &o)) {
        my_zlog_error("libdatachannel: phone offer has no usable H264 video");
        my_zlog_error("libdatachannel: SDP dump BEGIN:\n%s", sdp);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        if (c->pc >= 0 && c->ufrag == o.ufrag)
            return 0;
    }
    destroy_peer(c);

    std::vector<std::string> servers = rtc_sender_ice_servers();
    std::vector<const char*> urls;
    for (auto& s : servers)
        urls.push_back(s.c_str());
    rtcConfiguration cfg{};
    cfg.iceServers = urls.data();
    cfg.iceServersCount = int(urls.size());
    cfg.certificateType = RTC_CERTIFICATE_ECDSA;
    cfg.forceMediaTransport = true;
    cfg.mtu = kMtu;
    cfg.iceTransportPolicy = RTC_TRANSPORT_POLICY_ALL;
    std::string bind;
    {
        std::lock_guard<std::mutex> lk(s_transport_mu);
        cfg.mediaTransport = s_transport;
        bind = s_bind_address;
    }
    cfg.bindAddress = bind.empty() ? nullptr : bind.c_str();
    std::vector<const char*> locals;
    for (const std::string& a : settings().ice_local_addresses)
        locals.push_back(a.c_str());
    cfg.localAddresses = locals.empty() ? nullptr : locals.data();
    cfg.localAddressesCount = int(locals.size());
    int pc = rtcCreatePeerConnection(&cfg);
    if (pc < 0)
        return -1;
    rtcSetUserPointer(pc, c);
    rtcSetLocalDescriptionCallback(pc, on_local_description);
    rtcSetLocalCandidateCallback(pc, on_local_candidate);
    rtcSetStateChangeCallback(pc, on_state_change);

    const uint32_t ssrc = random_ssrc();
    const char* sprop = mpp_h264_source_get_sprop(c->video_src);
    std::string profile = std::string("profile-level-id=") + kProfileLevelId +
                          ";packetization-mode=1;level-asymmetry-allowed=1";
    if (sprop && *sprop)
        profile += std::string(";sprop-parameter-sets=") + sprop;
    rtcTrackInit ti = send_track_init(RTC_CODEC_H264, o.video_pt, ssrc, o.video_mid, kVideoName);
    ti.profile = profile.c_str();
    int vt = rtcAddTrackEx(pc, &ti);
    if (vt < 0) {
        rtcDeletePeerConnection(pc);
        my_zlog_error("libdatachannel: failed to create H264 track/handlers");
        return -1;
    }
    set_track_callbacks(c, vt);
    rtcPacketizerInit pi = packetizer_init(ssrc, kVideoName, o.video_pt, 90000);
    if (rtcSetH264Packetizer(vt, &pi) < 0 || rtcChainRtcpSrReporter(vt) < 0 ||
        rtcChainRtcpNackResponder(vt, kNackHistory) < 0 || rtcChainPliHandler(vt, on_pli) < 0 ||
        rtcChainRembHandler(vt, on_remb) < 0 || rtcChainPacingHandler(vt, kInitialPacingBitrate, kPacingIntervalMs) < 0) {
        rtcDeleteTrack(vt);
        rtcDeletePeerConnection(pc);
        my_zlog_error("libdatachannel: failed to create H264 track/handlers");
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        c->video_base_valid = 0;
        c->video_next_ts = c->video_base_ts = pi.timestamp;
    }
    int at = -1;
    if (o.has_audio && o.audio_pt >= 0 && c->audio_src)
        at = add_audio_track(c, pc, o);
    {
        std::lock_guard<std::mutex> lk(c->state_lock);
        const int64_t now = rtc_sender_now_us();
        c->video_mline = o.video_mline;
        c->pc = pc;
        c->video_track = vt;
        c->audio_track = at;
        c->video_mid = o.video_mid;
        c->ufrag = o.ufrag;
        c->remb_over_count = 0;
        c->bitrate = c->ceiling = kInitialBitrate;
        c->remb_raw = c->remb_filtered = 0;
        c->need_idr = 1;
        c->last_ramp_us = c->last_idr_request_us = now;
        c->video_base_valid = 0;
    }
    rtc_sender_set_encoder_bitrate(c, kInitialBitrate);
    my_zlog_info("libdatachannel: applying offer mid=%s pt=%d ufrag=%s", o.video_mid.c_str(), o.video_pt,
                 o.ufrag.c_str());
    if (rtcSetRemoteDescription(pc, sdp, "offer") < 0) {
        my_zlog_error("libdatachannel: rtcSetRemoteDescription failed");
        destroy_peer(c);
        return -1;
    }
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
    return 0;
}

void rtc_client_handle_remote_ice(webrtcpush_app* app, JsonObject* obj)
{
    rtc_client* c = client_of(app);
    if (!c || !obj || !json_object_has_member(obj, "candidate"))
        return;
    JsonNode* cn = json_object_get_member(obj, "candidate");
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
        if (pc < 0) {
            // Bounded: a phone that sends candidates and never an offer
            // must not grow this without end.
            if (c->pending_remote.size() >= kMaxPendingRemote)
                c->pending_remote.pop_front();
            c->pending_remote.push_back({cand, mid});
            return;
        }
    }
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
