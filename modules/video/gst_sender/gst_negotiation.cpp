// The GStreamer sender's negotiation: offer and answer mode through
// webrtcbin's action signals, local and remote candidates, the room timers,
// and the bitrate timer with its statistics pass.
#include <gst/sdp/sdp.h>

#include <cstring>

#include "logger/logger.h"
#include "video/gst_sender/gst_sdp.h"
#include "video/gst_sender/gst_sender_internal.h"
#include "video/push_app.h"

namespace gst_sender {

namespace {

// Both payloaders' types (and the Opus SSRC) from the negotiation state.
void set_payloader_types(bool h264_only)
{
    // Both elements come back with a reference of their own, released at the end. The payload
    // types and the SSRC are copied under the lock and applied after it is released, so the
    // g_object_set calls run unlocked.
    GstElement* pay = ref_state(&gst_state_t::pay);
    GstElement* apay = ref_state(&gst_state_t::opus_pay);
    int vpt, apt;
    uint32_t ssrc = 0;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        vpt = st().offer_h264_pt;
        apt = st().offer_opus_pt;
        // The Opus SSRC is made once and then kept, so repeated calls reuse st().audio_ssrc and
        // audio keeps one SSRC. With h264_only, with no Opus payloader or with no Opus payload
        // type, audio is left untouched and ssrc stays 0.
        if (!h264_only && apay && apt > 0) {
            if (!st().audio_ssrc)
                st().audio_ssrc = random_odd();
            ssrc = st().audio_ssrc;
        }
    }
    // A payload type of 0 or below means the offer named none, so the payloader's "pt" is not
    // touched.
    if (pay && vpt > 0)
        g_object_set(pay, "pt", guint(vpt), nullptr);
    if (!h264_only && apay && apt > 0)
        g_object_set(apay, "pt", guint(apt), "ssrc", guint(ssrc), nullptr);
    if (pay)
        gst_object_unref(pay);
    if (apay)
        gst_object_unref(apay);
}

// --- remote candidates ---------------------------------------------------------

// Whether a remote candidate may be added now (the lock held).
bool remote_candidate_matches_locked(webrtcpush_app* app, const std::string& cand)
{
    // A candidate waits in the queue while there is no element or no applied remote description.
    // Once both exist, the fragment it is compared with is the pending one from a reconnect offer
    // when that is set, and otherwise the last applied one.
    if (!app->webrtcbin || !st().remote_desc_applied)
        return false;
    const std::optional<std::string>& u =
        st().pending_offer_ice_ufrag ? st().pending_offer_ice_ufrag : st().last_remote_ice_ufrag;
    // With no known fragment, every candidate is accepted.
    if (!u || u->empty())
        return true;
    // A candidate that names no fragment belongs to the current description.
    if (cand.find("ufrag ") == std::string::npos)
        return true;
    // The candidate text must contain "ufrag " followed directly by the expected fragment.
    return cand.find("ufrag " + *u) != std::string::npos;
}

void add_remote_candidate(GstElement* webrtc, const remote_candidate_t& c)
{
    // mline is the SDP m-line index taken from sdpMLineIndex, or 0 when the JSON had none.
    g_signal_emit_by_name(webrtc, "add-ice-candidate", guint(c.mline), c.candidate.c_str());
}

void queue_remote_locked(remote_candidate_t c)
{
    auto& q = st().remote_ice_pending;
    // The queue is bounded. At kMaxQueuedCandidates the oldest candidate is dropped to make room,
    // so the newest ones survive a long wait for a description.
    if (q.size() >= kMaxQueuedCandidates) {
        q.pop_front();
        my_zlog_warn("webrtcpush: remote ICE queue full, oldest candidate dropped");
    }
    q.push_back(std::move(c));
}

void flush_remote_candidates(webrtcpush_app* app)
{
    std::vector<remote_candidate_t> add;
    GstElement* webrtc = nullptr;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        auto& q = st().remote_ice_pending;
        const size_t n = q.size();
        // Each candidate present at the start is taken off the front exactly once. Those that
        // still don't match go back on the end, so after n steps the queue holds only the rejected
        // ones, in their original order.
        for (size_t i = 0; i < n; ++i) {
            remote_candidate_t c = std::move(q.front());
            q.pop_front();
            if (remote_candidate_matches_locked(app, c.candidate))
                add.push_back(std::move(c));
            else
                q.push_back(std::move(c));
        }
        // A reference is taken under the lock so the element stays alive for the emits below,
        // which run without the lock.
        if (app->webrtcbin)
            webrtc = GST_ELEMENT(gst_object_ref(app->webrtcbin));
    }
    if (webrtc) {
        for (const auto& c : add)
            add_remote_candidate(webrtc, c);
        gst_object_unref(webrtc);
    }
    // The log line only appears when at least one candidate was added.
    if (!add.empty())
        my_zlog_info("Flushed %u queued remote ICE candidate(s)", static_cast<unsigned>(add.size()));
}

// Sends the local description and what waited for it, under the lock so
// that no candidate overtakes it.
void send_description_locked(webrtcpush_app* app, const std::optional<std::string>& mid_copy, const char* type,
                             const std::string& sdp)
{
    // The caller holds the lock for this whole function, so the description is sent first,
    // sdp_answer_sent is raised, and then the held-back local candidates are drained.
    send_text(app, description_message(mid_copy, type, sdp));
    // The flag is set in offer mode as well as answer mode. Other code reads it as "our
    // description went out".
    st().sdp_answer_sent = 1;
    // Queued local candidates go out in arrival order, after the description.
    while (!st().ice_pending.empty()) {
        send_text(app, st().ice_pending.front());
        st().ice_pending.pop_front();
    }
}

// --- offer mode ------------------------------------------------------------------

struct promise_ctx_t {
    // This is the context handed to every promise callback. free_ctx is the promise's destroy
    // function, so the context lives exactly as long as its promise.
    webrtcpush_app* app;
    GstElement* webrtc;  // one reference
};

promise_ctx_t* new_ctx(webrtcpush_app* app, GstElement* webrtc)
{
    // The context takes its own reference on webrtc, so the element outlives the caller's
    // reference while the promise is pending. free_ctx releases it.
    return new promise_ctx_t{app, GST_ELEMENT(gst_object_ref(webrtc))};
}

void free_ctx(gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    gst_object_unref(c->webrtc);
    delete c;
}

// The call blocks until the promise settles, which it already has inside a change callback. The
// result is null when there was no reply or the reply lacks a session description under field;
// otherwise the caller frees the description it gets.
GstWebRTCSessionDescription* reply_description(GstPromise* promise, const char* field)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* d = nullptr;
    if (reply && gst_structure_has_field_typed(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
        gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
    return d;
}

// Failure means the promise did not reply, or the reply carries an "error" field. A replied
// promise with a null reply counts as success.
bool promise_failed(GstPromise* promise)
{
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return true;
    const GstStructure* reply = gst_promise_get_reply(promise);
    return reply && gst_structure_has_field(reply, "error");
}

// Null text from the SDP serializer becomes an empty string, which callers treat as "no
// description".
std::string sdp_text(GstWebRTCSessionDescription* d)
{
    gchar* t = gst_sdp_message_as_text(d->sdp);
    std::string s = t ? t : "";
    g_free(t);
    return s;
}

// The function returns an owned message. When parsing fails it frees the half-built one and
// returns null. Callers pass the message to gst_webrtc_session_description_new.
GstSDPMessage* parse_sdp(const std::string& text)
{
    GstSDPMessage* m = nullptr;
    if (gst_sdp_message_new(&m) != GST_SDP_OK)
        return nullptr;
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()), static_cast<guint>(text.size()),
                                     m) != GST_SDP_OK) {
        gst_sdp_message_free(m);
        return nullptr;
    }
    return m;
}

// This releases the create_offer_busy guard set in create_offer_idle. Each failing or finishing
// path of the offer chain calls it, so offer_retry_tick can start a new offer.
void clear_offer_busy()
{
    std::lock_guard<std::mutex> lk(gst_lock());
    st().create_offer_busy = 0;
}

void on_offer_set(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    // On failure the guard is still released; otherwise offer_retry_tick would never offer again.
    if (promise_failed(promise)) {
        my_zlog_warn("set-local-description (offer) failed\n");
        gst_promise_unref(promise);
        clear_offer_busy();
        return;
    }
    gst_promise_unref(promise);
    GstWebRTCSessionDescription* local = nullptr;
    // The element's current local-description is read back and sent, rather than the description
    // that was passed to set-local-description.
    g_object_get(c->webrtc, "local-description", &local, nullptr);
    const std::string sdp = local ? sdp_text(local) : "";
    if (local)
        gst_webrtc_session_description_free(local);
    const std::optional<std::string> mid = member_id(c->app);
    // With no SDP text or no member id nothing is sent, but the busy guard is still cleared at the
    // end.
    if (!sdp.empty() && mid) {
        // The offer is only sent while it still has H264 video. answer_sent_at_us is stamped in
        // the same critical section as the send.
        if (gst_sdp::has_h264_video(sdp)) {
            {
                std::lock_guard<std::mutex> lk(gst_lock());
                send_description_locked(c->app, mid, "offer", sdp);
                st().answer_sent_at_us = now_us();
            }
            // send_burst and the bitrate timer start only after the lock is released.
            send_burst();
            start_bitrate_timer();
        } else {
            my_zlog_warn("error: local SDP offer has no H264; not sending\n");
        }
    }
    clear_offer_busy();
}

void on_offer_created(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    GstWebRTCSessionDescription* offer = reply_description(promise, "offer");
    gst_promise_unref(promise);
    if (!offer) {
        my_zlog_warn("create-offer failed\n");
        clear_offer_busy();
        return;
    }
    const std::string orig = sdp_text(offer);
    // rewrite_offer may change the SDP text. Only when it did is the text reparsed and a new
    // description built from it.
    const std::string patched = gst_sdp::rewrite_offer(orig);
    GstWebRTCSessionDescription* use = offer;
    if (patched != orig) {
        // If the patched text does not parse, the unpatched description goes to
        // set-local-description and the failure is only logged.
        if (GstSDPMessage* m = parse_sdp(patched)) {
            // The new description takes ownership of m. The original offer is freed and nulled, so
            // only use is freed below.
            use = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, m);
            gst_webrtc_session_description_free(offer);
            offer = nullptr;
        } else {
            my_zlog_warn("SDP patch parse failed; set-local uses original GStreamer SDP\n");
        }
    }
    // The next promise gets a fresh context with its own reference. Each context is freed by its
    // own promise's destroy function.
    GstPromise* set = gst_promise_new_with_change_func(on_offer_set, new_ctx(c->app, c->webrtc), free_ctx);
    g_signal_emit_by_name(c->webrtc, "set-local-description", use, set);
    // use is either the original offer or its replacement, so exactly one description is freed
    // here.
    gst_webrtc_session_description_free(use);
}

gboolean create_offer_idle(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The checks run under the lock. An offer already running, no phone, no element, or a
        // remote answer or sent description already in place all mean there is nothing to do.
        if (st().create_offer_busy || !app->phone_in_room || !app->webrtcbin)
            return G_SOURCE_REMOVE;
        if (app->remote_applied || st().sdp_answer_sent)
            return G_SOURCE_REMOVE;
    }
    // Linking runs without the lock, and its result is read back afterwards as video_linked.
    gst_webrtc_pipeline_link_media(app);
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    GstElement* pipeline = ref_of(&webrtcpush_app::pipeline, app);
    bool linked;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        linked = app->video_linked;
        // The busy guard is set in the same critical section as the link check, so
        // offer_retry_tick and try_start_offer see it at once.
        if (linked)
            st().create_offer_busy = 1;
    }
    if (!linked) {
        my_zlog_warn("Cannot create offer: video not linked\n");
    } else if (webrtc && pipeline) {
        install_probes(false);
        // The pipeline is asked for PLAYING and then waited on for up to playing_wait_ms. Only a
        // FAILURE result is logged; a timeout or a failed set_state still goes on to create-offer.
        if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
            if (gst_element_get_state(pipeline, nullptr, nullptr,
                                      GstClockTime(timings().playing_wait_ms) * GST_MSECOND) ==
                GST_STATE_CHANGE_FAILURE)
                my_zlog_warn("pipeline failed to reach %s\n", "PLAYING before create-offer");
        }
        GstPromise* promise = gst_promise_new_with_change_func(on_offer_created, new_ctx(app, webrtc), free_ctx);
        g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    } else {
        // When video is linked but the element or pipeline is gone, the guard that was just set is
        // released, since no promise will run.
        clear_offer_busy();
    }
    if (webrtc)
        gst_object_unref(webrtc);
    if (pipeline)
        gst_object_unref(pipeline);
    // This is a one-shot idle source and is removed after every run.
    return G_SOURCE_REMOVE;
}

gboolean offer_retry_tick(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    bool go;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // A retry runs only in offer mode, with a phone present, no answer applied and no offer in
        // progress. It is skipped when a pipeline has already sent its offer.
        go = app->offer_mode && app->phone_in_room && !app->remote_applied && !st().create_offer_busy &&
             !(app->pipeline && st().sdp_answer_sent);
    }
    if (go)
        gst_webrtc_pipeline_try_start_offer(app);
    // The tick keeps running until on_answer_applied or gst_webrtc_pipeline_stop_offer_retry
    // removes offer_retry_id.
    return G_SOURCE_CONTINUE;
}

void on_answer_applied(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    const bool failed = promise_failed(promise);
    gst_promise_unref(promise);
    if (failed) {
        my_zlog_warn("set-remote-description (answer) failed\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // remote_applied ends offer attempts. remote_desc_applied lets remote candidates pass
        // remote_candidate_matches_locked.
        c->app->remote_applied = 1;
        st().remote_desc_applied = 1;
    }
    // The flush must come after the flag is set, or every queued candidate would fail the match
    // again and stay queued.
    flush_remote_candidates(c->app);
    std::lock_guard<std::mutex> lk(gst_lock());
    // The lock is held to the end of the function while the retry timer is removed, so no further
    // offer retries run.
    remove_source(&st().offer_retry_id);
}

// --- answer mode -------------------------------------------------------------------

void on_answer_set(GstPromise* promise, gpointer p);

// Why webrtcbin made no answer: the links it would have needed.
void log_answer_hints(webrtcpush_app* app)
{
    // Both link flags are copied under the lock; the warnings are logged without it.
    bool vlinked, alinked;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        vlinked = app->video_linked;
        alinked = app->audio_linked;
    }
    if (!vlinked)
        my_zlog_warn("hint: video RTP not linked — no H.264\n");
    // The audio hint only applies when the microphone is enabled.
    if (app->mic_enabled && !alinked)
        my_zlog_warn("hint: audio RTP not linked — no microphone path\n");
}

// webrtcbin's answer as text (the promise is released), or none (logged).
std::optional<std::string> take_answer(GstPromise* promise, webrtcpush_app* app)
{
    // A promise that did not reply is treated like a null reply. Each path releases the promise
    // exactly once before returning.
    const bool replied = gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED;
    const GstStructure* reply = replied ? gst_promise_get_reply(promise) : nullptr;
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply && gst_structure_has_field_typed(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION))
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (!answer) {
        if (!reply) {
            my_zlog_warn("create-answer: null reply\n");
        } else {
            // When a reply came without an answer, the whole reply is logged as text to show what
            // came back instead.
            gchar* t = gst_structure_to_string(reply);
            my_zlog_warn("create-answer: no answer (reply=%s)\n", t ? t : "");
            g_free(t);
        }
        gst_promise_unref(promise);
        log_answer_hints(app);
        return std::nullopt;
    }
    gst_promise_unref(promise);
    std::string text = sdp_text(answer);
    gst_webrtc_session_description_free(answer);
    return text;
}

// What webrtcbin negotiated on its pads.
struct negotiated_media_t {
    // This holds the parameter sets after gst_sdp::clean_sprop, or nothing when the caps had none
    // or an empty string.
    std::optional<std::string> sprop;
    // Zero means the caps carried no nonzero ssrc.
    uint32_t video_ssrc = 0, audio_ssrc = 0;
};

// Runs fn on the first structure of the caps at the peer of e's source pad.
template <typename Fn>
void with_peer_caps(GstElement* e, Fn fn)
{
    // Each step may come up empty: no element, no src pad, an unlinked pad, or a pad with no
    // current caps. In those cases fn is not called. Every reference acquired is dropped
    // afterwards.
    GstPad* src = e ? gst_element_get_static_pad(e, "src") : nullptr;
    GstPad* peer = src ? gst_pad_get_peer(src) : nullptr;
    GstCaps* caps = peer ? gst_pad_get_current_caps(peer) : nullptr;
    if (caps && gst_caps_get_size(caps) > 0)
        fn(gst_caps_get_structure(caps, 0));
    if (caps)
        gst_caps_unref(caps);
    if (peer)
        gst_object_unref(peer);
    if (src)
        gst_object_unref(src);
}

// The parameter sets and SSRCs on the payloaders' links into webrtcbin.
negotiated_media_t read_negotiated_media()
{
    GstElement* pay = ref_state(&gst_state_t::pay);
    GstElement* aq = ref_state(&gst_state_t::aqueue);
    negotiated_media_t m;
    // Video reads sprop-parameter-sets and ssrc from the caps at the peer of the payloader's src
    // pad, which is webrtcbin's side of the link.
    with_peer_caps(pay, [&](const GstStructure* s) {
        if (const char* v = gst_structure_get_string(s, "sprop-parameter-sets"))
            if (*v)
                m.sprop = gst_sdp::clean_sprop(v);
        guint u = 0;
        if (gst_structure_get_uint(s, "ssrc", &u) && u)
            m.video_ssrc = u;
    });
    // Audio reads only the ssrc, from the link of the audio queue.
    with_peer_caps(aq, [&](const GstStructure* s) {
        guint u = 0;
        if (gst_structure_get_uint(s, "ssrc", &u) && u)
            m.audio_ssrc = u;
    });
    if (pay)
        gst_object_unref(pay);
    if (aq)
        gst_object_unref(aq);
    return m;
}

// Records what was negotiated and returns what the answer rewrite needs.
gst_sdp::answer_inputs record_answer_inputs(webrtcpush_app* app, const negotiated_media_t& media)
{
    gst_sdp::answer_inputs in;
    std::lock_guard<std::mutex> lk(gst_lock());
    // Recorded values overwrite the state only when present, so a later pass with nothing on the
    // caps keeps the earlier parameter sets and SSRCs.
    if (media.sprop && !media.sprop->empty()) {
        st().sprop = *media.sprop;
        st().sprop_ready = 1;
    }
    if (media.video_ssrc)
        st().video_ssrc = media.video_ssrc;
    if (media.audio_ssrc)
        st().audio_ssrc = media.audio_ssrc;
    // With the microphone on and no audio SSRC known from the caps or from before, an odd random
    // one is made, so the answer always has one.
    if (app->mic_enabled && !st().audio_ssrc)
        st().audio_ssrc = random_odd();
    in.h264_pt = st().offer_h264_pt;
    in.rtx_pt = st().offer_h264_rtx_pt;
    in.opus_pt = st().offer_opus_pt;
    in.video_mid_ext = st().offer_video_mid_ext;
    in.audio_mid_ext = st().offer_audio_mid_ext;
    // The parameter sets are passed only once sprop_ready is set, and as an empty string before
    // that.
    in.sprop = st().sprop_ready ? st().sprop : "";
    in.video_ssrc = st().video_ssrc;
    in.audio_ssrc = st().audio_ssrc;
    in.mic = app->mic_enabled != 0;
    return in;
}

// Hands the rewritten answer to webrtcbin as the local description.
void set_local_answer(const promise_ctx_t* c, const std::string& sdp)
{
    // On a parse failure nothing is set, so on_answer_set never runs and no answer is sent.
    GstSDPMessage* m = parse_sdp(sdp);
    if (!m) {
        my_zlog_warn("answer SDP parse failed\n");
        return;
    }
    GstWebRTCSessionDescription* use = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, m);
    GstPromise* set = gst_promise_new_with_change_func(on_answer_set, new_ctx(c->app, c->webrtc), free_ctx);
    g_signal_emit_by_name(c->webrtc, "set-local-description", use, set);
    gst_webrtc_session_description_free(use);
}

void on_answer_created(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    const std::optional<std::string> orig = take_answer(promise, c->app);
    if (!orig)
        return;
    // The media values are read off the pads and recorded before the rewrite, so the answer
    // carries the SSRCs and parameter sets actually in use.
    const gst_sdp::answer_inputs in = record_answer_inputs(c->app, read_negotiated_media());
    // random_odd is handed in for any SSRC the rewrite has to make up. A nonzero audio SSRC in the
    // result replaces the stored one, so the state agrees with the SDP being set.
    const gst_sdp::answer_result r = gst_sdp::rewrite_answer(*orig, in, random_odd);
    if (r.audio_ssrc) {
        std::lock_guard<std::mutex> lk(gst_lock());
        st().audio_ssrc = r.audio_ssrc;
    }
    set_local_answer(c, r.sdp);
}

void emit_create_answer(webrtcpush_app* app)
{
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    // Without an element there is no answer and no log.
    if (!webrtc)
        return;
    GstPromise* promise = gst_promise_new_with_change_func(on_answer_created, new_ctx(app, webrtc), free_ctx);
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, promise);
    // The promise context holds its own reference, so the local one can go once the signal is
    // emitted.
    gst_object_unref(webrtc);
}

gboolean answer_wait_tick(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The timer polls every answer_wait_tick_ms until the parameter sets are ready or the tick
        // limit is reached. With answer_wait_ticks at 10, ticks 1 to 9 keep waiting and tick 10
        // answers even without sprop.
        const int tick = ++st().answer_wait_tick;
        if (!st().sprop_ready && tick < timings().answer_wait_ticks)
            return G_SOURCE_CONTINUE;
        // The id is cleared under the lock before REMOVE is returned, so the state never names a
        // finished source.
        st().answer_wait_id = 0;
    }
    // Audio payload types are applied only now, right before create-answer.
    set_payloader_types(false);
    emit_create_answer(app);
    return G_SOURCE_REMOVE;
}

gboolean link_and_answer_idle(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    // webrtcbin is only checked for existence here; the reference is dropped at once.
    if (!webrtc)
        return G_SOURCE_REMOVE;
    gst_object_unref(webrtc);
    // Before linking, only the video payload type is set; audio is set later, in answer_wait_tick
    // or in the renegotiation branch.
    set_payloader_types(true);
    gst_webrtc_pipeline_link_media(app);
    bool linked, reneg;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        linked = app->video_linked;
        reneg = st().renegotiating;
        // A renegotiation is used up once video links. It answers at once, skipping the PLAYING
        // transition, the alsasrc hold and the wait for parameter sets.
        if (linked && reneg)
            st().renegotiating = 0;
    }
    if (!linked) {
        my_zlog_warn("Cannot create answer: video RTP not linked to webrtcbin\n");
        return G_SOURCE_REMOVE;
    }
    if (reneg) {
        set_payloader_types(false);
        emit_create_answer(app);
        return G_SOURCE_REMOVE;
    }
    install_probes(true);
    GstElement* pipeline = ref_of(&webrtcpush_app::pipeline, app);
    if (pipeline) {
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        gst_object_unref(pipeline);
    }
    int hold;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        hold = st().hold_alsasrc;
    }
    GstElement* asrc = ref_state(&gst_state_t::asrc);
    // With hold_alsasrc set, the audio source is stopped and its state locked, so later pipeline
    // state changes leave it in NULL.
    if (hold && asrc) {
        gst_element_set_state(asrc, GST_STATE_NULL);
        gst_element_set_locked_state(asrc, TRUE);
    }
    if (asrc)
        gst_object_unref(asrc);
    std::lock_guard<std::mutex> lk(gst_lock());
    // Any earlier wait timer is removed and the counter reset before a new one starts, so only one
    // wait runs and it counts from 0.
    remove_source(&st().answer_wait_id);
    st().answer_wait_tick = 0;
    st().answer_wait_id = g_timeout_add(static_cast<guint>(timings().answer_wait_tick_ms), answer_wait_tick, app);
    return G_SOURCE_REMOVE;
}

void on_offer_applied(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    const bool failed = promise_failed(promise);
    gst_promise_unref(promise);
    if (failed) {
        my_zlog_warn("set-remote-description failed\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        c->app->remote_applied = 1;
    }
    // Linking and answering are moved to the default main context; g_main_context_invoke runs them
    // at once if this thread already owns that context.
    g_main_context_invoke(nullptr, link_and_answer_idle, c->app);
}

void on_answer_set(GstPromise* promise, gpointer p)
{
    auto* c = static_cast<promise_ctx_t*>(p);
    const bool failed = promise_failed(promise);
    gst_promise_unref(promise);
    if (failed) {
        my_zlog_warn("set-local-description failed\n");
        return;
    }
    bool keyframe;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        st().remote_desc_applied = 1;
        // The keyframe request is used once: it is read and cleared together under the lock.
        keyframe = st().post_renegotiate_keyframe;
        st().post_renegotiate_keyframe = 0;
    }
    // The flush runs after remote_desc_applied is set, so candidates that queued during
    // negotiation now match.
    flush_remote_candidates(c->app);
    if (keyframe) {
        request_video_keyframe();
        my_zlog_info("webrtcpush: post-renegotiate IDR requested (Android driver switch)");
    }
    // Without a member id the local description stays applied but nothing is sent.
    const std::optional<std::string> mid = member_id(c->app);
    if (!mid)
        return;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(c->webrtc, "local-description", &local, nullptr);
    const std::string sdp = local ? sdp_text(local) : "";
    if (local)
        gst_webrtc_session_description_free(local);
    if (!gst_sdp::has_h264_video(sdp)) {
        my_zlog_warn("error: signaling SDP has no H264; not sending answer\n");
        return;
    }
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // A sent answer ends the leave and driver-switch waits. Their flags are cleared and the
        // leave timer removed, so leave_timer_fire cannot tear down this fresh session.
        send_description_locked(c->app, mid, "answer", sdp);
        st().media_degraded = 0;
        st().answer_sent_at_us = now_us();
        st().phone_left_pending = 0;
        st().driver_switch_pending = 0;
        remove_source(&st().leave_no_offer_timer_id);
    }
    send_burst();
    // send_burst and the bitrate timer start after the lock is released.
    start_bitrate_timer();
}

// Answer-mode step 2: takes the offer's values and applies it.
void handle_offer(webrtcpush_app* app, const std::string& sdp)
{
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    if (!webrtc)
        return;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // Once a remote description is applied, further offers stop here.
        // gst_webrtc_pipeline_renegotiate_remote_offer clears remote_applied first so that its
        // offer gets through.
        if (app->remote_applied) {
            gst_object_unref(webrtc);
            return;
        }
    }
    if (!gst_sdp::has_h264_video(sdp)) {
        my_zlog_warn("Remote offer has no H264 in video m-section; device is configured H264-only, skip this "
                     "offer.\n");
        gst_object_unref(webrtc);
        return;
    }
    const std::optional<std::string> ufrag = gst_sdp::ice_ufrag(sdp);
    const int h264 = gst_sdp::find_h264_payload_type(sdp);
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // A fragment in the offer becomes the current one and any pending reconnect fragment is
        // dropped, so remote candidates are matched against this offer from now on.
        if (ufrag) {
            st().last_remote_ice_ufrag = ufrag;
            st().pending_offer_ice_ufrag.reset();
        }
        st().offer_mids = gst_sdp::mids(sdp);
        // These values read from the offer feed set_payloader_types, record_answer_inputs and the
        // answer rewrite.
        st().offer_h264_pt = h264;
        st().offer_h264_rtx_pt = gst_sdp::find_rtx_payload_type(sdp, h264);
        st().offer_opus_pt = gst_sdp::find_opus_payload_type(sdp);
        st().offer_video_mid_ext = gst_sdp::find_mid_extension_id(sdp, true);
        st().offer_audio_mid_ext = gst_sdp::find_mid_extension_id(sdp, false);
    }
    // The payloaders take the offer's payload types and audio SSRC before set-remote-description
    // is emitted.
    set_payloader_types(false);
    GstSDPMessage* m = nullptr;
    if (gst_sdp_message_new(&m) != GST_SDP_OK) {
        my_zlog_warn("gst_sdp_message_new failed\n");
        gst_object_unref(webrtc);
        return;
    }
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     m) != GST_SDP_OK) {
        my_zlog_warn("Failed to parse SDP offer\n");
        gst_sdp_message_free(m);
        gst_object_unref(webrtc);
        return;
    }
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, m);
    GstPromise* promise = gst_promise_new_with_change_func(on_offer_applied, new_ctx(app, webrtc), free_ctx);
    // The promise context keeps its own reference on webrtc; the local one is released after the
    // emit.
    g_signal_emit_by_name(webrtc, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
    gst_object_unref(webrtc);
}

// --- room timers -------------------------------------------------------------------

void rebuild_after_teardown(webrtcpush_app* app)
{
    gst_webrtc_pipeline_teardown(app);
    bool none;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        none = !app->pipeline;
    }
    // In answer mode a fresh pipeline is built right after teardown, so the next phone offer finds
    // one ready. Offer mode builds on demand in try_start_offer instead.
    if (none && !app->offer_mode && gst_webrtc_pipeline_build(app))
        my_zlog_info("webrtcpush: pipeline prewarmed (await phone offer)");
}

gboolean leave_timer_fire(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    bool tear;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The id is cleared first because the source ends on every path.
        st().leave_no_offer_timer_id = 0;
        // An answer sent in the meantime clears phone_left_pending (on_answer_set), which makes
        // this firing a no-op.
        if (!st().phone_left_pending || !app->pipeline)
            return G_SOURCE_REMOVE;
        app->remote_applied = 0;
        st().remote_desc_applied = 0;
        st().phone_left_pending = 0;
        // Media is torn down only if the session linked video or sent a description. Otherwise
        // resetting the flags leaves it ready for the next join.
        tear = app->video_linked || st().sdp_answer_sent;
    }
    if (tear) {
        my_zlog_info("webrtcpush: no phone offer after leave, teardown media (device only in room)");
        rebuild_after_teardown(app);
    } else {
        my_zlog_info("webrtcpush: no phone offer after leave, ready for next join");
    }
    return G_SOURCE_REMOVE;
}

gboolean room_alone_fire(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The id is cleared first because the source ends on every path.
        st().room_alone_teardown_id = 0;
        if (!app->pipeline || app->offer_mode)
            return G_SOURCE_REMOVE;
        // A pending leave, a driver switch, a renegotiation or a phone back in the room each
        // cancels the teardown.
        if (st().phone_left_pending || st().driver_switch_pending || st().renegotiating || app->phone_in_room)
            return G_SOURCE_REMOVE;
        // A session that neither sent a description nor linked video has nothing to tear down.
        if (!st().sdp_answer_sent && !app->video_linked)
            return G_SOURCE_REMOVE;
    }
    my_zlog_info("webrtcpush: room device-only (peers=1), teardown media session");
    rebuild_after_teardown(app);
    return G_SOURCE_REMOVE;
}

bool ufrag_changed_locked(const std::string& sdp)
{
    // An offer without a fragment never counts as changed. With no previous fragment, any fragment
    // counts as changed.
    const std::optional<std::string> u = gst_sdp::ice_ufrag(sdp);
    if (!u)
        return false;
    return !st().last_remote_ice_ufrag || *st().last_remote_ice_ufrag != *u;
}

// --- bitrate -------------------------------------------------------------------------

void on_get_stats(GstPromise* promise, gpointer)
{
    const GstStructure* reply = nullptr;
    // A promise that did not reply passes null to stats_pass, which collect reads as no
    // statistics.
    if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED)
        reply = gst_promise_get_reply(promise);
    stats_pass(reply);
    gst_promise_unref(promise);
}

gboolean bitrate_tick(gpointer p)
{
    auto* app = static_cast<webrtcpush_app*>(p);
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    bool pipeline;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        pipeline = app->pipeline != nullptr;
    }
    if (webrtc && pipeline) {
        // Each tick first steps the rate toward the last target, then asks for statistics. When
        // the reply comes, on_get_stats sets a new target and steps once more.
        rate_step();
        // The promise has no context; on_get_stats releases it itself.
        GstPromise* promise = gst_promise_new_with_change_func(on_get_stats, nullptr, nullptr);
        g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    }
    if (webrtc)
        gst_object_unref(webrtc);
    // The tick keeps running whether or not it could act; it ends only when its source is removed.
    return G_SOURCE_CONTINUE;
}

}  // namespace

void start_bitrate_timer()
{
    // Started from webrtcbin's threads too: the source goes on the default
    // context, whose loop runs the tick.
    std::lock_guard<std::mutex> lk(gst_lock());
    // There is only one bitrate timer: a call while one runs does nothing, and without a session
    // app there is nothing to hand the tick.
    if (st().bitrate_timer_id || !st().session_app)
        return;
    GSource* src = g_timeout_source_new(static_cast<guint>(timings().bitrate_ms));
    g_source_set_callback(src, bitrate_tick, st().session_app, nullptr);
    // The context holds the attached source, so the local reference is dropped; the returned id is
    // what later removal uses.
    st().bitrate_timer_id = g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

}  // namespace gst_sender

using namespace gst_sender;

// --- offer mode --------------------------------------------------------------------

void gst_webrtc_pipeline_start_offer_retry(webrtcpush_app* app)
{
    if (!app || !app->offer_mode)
        return;
    std::lock_guard<std::mutex> lk(gst_lock());
    // session_app is recorded for later timers such as the bitrate one and for the snapshot.
    st().session_app = app;
    // A running retry timer is kept, so repeated calls don't stack timers.
    if (!st().offer_retry_id)
        st().offer_retry_id = g_timeout_add(static_cast<guint>(timings().offer_retry_ms), offer_retry_tick, app);
}

void gst_webrtc_pipeline_stop_offer_retry(webrtcpush_app*)
{
    std::lock_guard<std::mutex> lk(gst_lock());
    remove_source(&st().offer_retry_id);
}

void gst_webrtc_pipeline_try_start_offer(webrtcpush_app* app)
{
    // member_id is checked before the lock is taken.
    if (!app || !app->offer_mode || !app->phone_in_room || !member_id(app))
        return;
    bool have_pipeline;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        st().session_app = app;
        if (app->remote_applied || st().create_offer_busy)
            return;
        have_pipeline = app->pipeline != nullptr;
        // A pipeline that has already sent its offer needs no new one.
        if (have_pipeline && st().sdp_answer_sent)
            return;
    }
    if (!have_pipeline) {
        // Without a pipeline, one is built and linked here. The offer itself is created on the
        // main loop in create_offer_idle, which repeats the checks.
        if (!gst_webrtc_pipeline_build(app))
            return;
        gst_webrtc_pipeline_link_media(app);
        bool linked;
        {
            std::lock_guard<std::mutex> lk(gst_lock());
            linked = app->video_linked;
        }
        if (!linked) {
            my_zlog_warn("Cannot offer: video not linked\n");
            return;
        }
    }
    // Several calls before the idle runs queue several idles; create_offer_busy makes the later
    // ones return without offering.
    g_idle_add(create_offer_idle, app);
}

void gst_webrtc_handle_remote_answer(webrtcpush_app* app, const char* sdp)
{
    GstElement* webrtc = ref_of(&webrtcpush_app::webrtcbin, app);
    if (!webrtc || !sdp) {
        if (webrtc)
            gst_object_unref(webrtc);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (app->remote_applied) {
            gst_object_unref(webrtc);
            return;
        }
        // The answer's mids replace the stored ones before parsing, even if the parse below fails.
        st().offer_mids = gst_sdp::mids(sdp);
    }
    GstSDPMessage* m = parse_sdp(sdp);
    if (!m) {
        gst_object_unref(webrtc);
        return;
    }
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, m);
    GstPromise* promise = gst_promise_new_with_change_func(on_answer_applied, new_ctx(app, webrtc), free_ctx);
    g_signal_emit_by_name(webrtc, "set-remote-description", answer, promise);
    gst_webrtc_session_description_free(answer);
    gst_object_unref(webrtc);
}

// --- answer mode ---------------------------------------------------------------------

void gst_webrtc_pipeline_apply_remote_offer(webrtcpush_app* app, const char* sdp)
{
    if (!app || !sdp)
        return;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        st().session_app = app;
    }
    GstElement* pipeline = ref_of(&webrtcpush_app::pipeline, app);
    if (pipeline) {
        // Before the offer is applied, the pipeline is waited on for PAUSED for up to
        // paused_wait_ms.
        wait_state(pipeline, GST_STATE_PAUSED, timings().paused_wait_ms, "PAUSED before set-remote");
        gst_object_unref(pipeline);
    }
    gst_sdp::log_audio_check("remote SDP offer", sdp);
    handle_offer(app, sdp);
}

void gst_webrtc_pipeline_renegotiate_remote_offer(webrtcpush_app* app, const char* sdp)
{
    if (!app || !sdp)
        return;
    bool changed;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (!app->pipeline || !app->webrtcbin)
            return;
        st().session_app = app;
        // The fragment check only picks the log message; both cases renegotiate on the same
        // pipeline.
        changed = ufrag_changed_locked(sdp);
    }
    if (changed)
        my_zlog_info("webrtcpush: Android reconnect (new ice-ufrag) → renegotiate, keep pipeline");
    else
        my_zlog_info("webrtcpush: media recover → renegotiate (no pipeline rebuild)");
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The session is reset to "no remote applied, nothing sent". handle_offer then accepts the
        // offer and link_and_answer_idle takes its renegotiation branch, and a keyframe is
        // requested once the new answer is set. Local candidates queued for the old session are
        // dropped.
        st().post_renegotiate_keyframe = 1;
        st().renegotiating = 1;
        remove_source(&st().room_alone_teardown_id);
        app->remote_applied = 0;
        st().media_degraded = 0;
        st().sdp_answer_sent = 0;
        st().remote_desc_applied = 0;
        st().ice_pending.clear();
    }
    handle_offer(app, sdp);
}

void gst_webrtc_pipeline_on_rx_offer_sdp(webrtcpush_app* app, const char* sdp)
{
    std::lock_guard<std::mutex> lk(gst_lock());
    // Any pending room-alone teardown is cancelled for every offer, before the checks run.
    remove_source(&st().room_alone_teardown_id);
    if (!app || !sdp || !app->pipeline || !st().sdp_answer_sent)
        return;
    const std::optional<std::string> u = gst_sdp::ice_ufrag(sdp);
    // When an answered phone offers a different fragment, remote candidates are matched against
    // the new fragment. With remote_desc_applied cleared they wait in the queue until its
    // description is applied.
    if (u && st().last_remote_ice_ufrag && *u != *st().last_remote_ice_ufrag) {
        my_zlog_info("webrtcpush: Android reconnect offer ufrag=%s (was %s), queue remote ICE (%u pending)", u->c_str(),
                     st().last_remote_ice_ufrag->c_str(), static_cast<unsigned>(st().remote_ice_pending.size()));
        st().pending_offer_ice_ufrag = u;
        st().remote_desc_applied = 0;
    }
}

void gst_webrtc_handle_remote_ice(webrtcpush_app* app, JsonObject* candidate)
{
    if (!app || !candidate)
        return;
    JsonNode* n = json_object_get_member(candidate, "candidate");
    // Only a string candidate is accepted; anything else is dropped silently.
    if (!n || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_STRING)
        return;
    const char* text = json_node_get_string(n);
    // Candidate text longer than kMaxCandidateText is dropped.
    if (!text || std::strlen(text) > kMaxCandidateText)
        return;
    int mline = 0;
    JsonNode* idx = json_object_get_member(candidate, "sdpMLineIndex");
    // sdpMLineIndex is optional. An integer outside 0 to 64 drops the candidate; a missing value
    // or one of another type leaves index 0.
    if (idx && JSON_NODE_HOLDS_VALUE(idx) && json_node_get_value_type(idx) == G_TYPE_INT64) {
        const gint64 v = json_node_get_int(idx);
        if (v < 0 || v > 64)
            return;
        mline = static_cast<int>(v);
    }
    remote_candidate_t c{text, mline};
    GstElement* webrtc = nullptr;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        st().queues_made = true;
        // The choice between adding now and queueing is made under the lock. c is moved only in
        // the queue branch, so it is still whole for the add below.
        if (remote_candidate_matches_locked(app, c.candidate))
            webrtc = GST_ELEMENT(gst_object_ref(app->webrtcbin));
        else
            queue_remote_locked(std::move(c));
    }
    if (webrtc) {
        add_remote_candidate(webrtc, c);
        gst_object_unref(webrtc);
    }
}

void gst_webrtc_pipeline_on_peer_left(webrtcpush_app* app)
{
    if (!app)
        return;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (!app->pipeline)
            return;
        remove_source(&st().room_alone_teardown_id);
        // This marks the leave and restarts the leave timer. If no answer is sent within leave_ms,
        // leave_timer_fire resets the flags or tears the media down.
        st().phone_left_pending = 1;
        remove_source(&st().leave_no_offer_timer_id);
        st().leave_no_offer_timer_id =
            g_timeout_add(static_cast<guint>(timings().leave_ms), leave_timer_fire, app);
    }
    my_zlog_info("webrtcpush: peer left, await phone offer (answer even if same ice-ufrag)");
}

void gst_webrtc_pipeline_on_driver_switch(webrtcpush_app* app)
{
    if (!app)
        return;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (!app->pipeline)
            return;
        // Clearing remote_desc_applied sends new remote candidates to the queue until a
        // description is applied. driver_switch_pending lets gst_webrtc_pipeline_can_renegotiate
        // accept the next offer and stops gst_webrtc_pipeline_should_ignore_phone_offer from
        // ignoring it.
        st().remote_desc_applied = 0;
        st().driver_switch_pending = 1;
    }
    my_zlog_info("webrtcpush: driver switch (MQTT), next phone offer must be answered");
}

void gst_webrtc_pipeline_on_peer_count(webrtcpush_app* app, int n)
{
    if (!app)
        return;
    bool pipeline;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // More than one peer means a phone is in the room besides this device.
        app->phone_in_room = n > 1 ? 1 : 0;
        pipeline = app->pipeline != nullptr;
    }
    // Offer mode handles the count here and returns without reaching the answer-mode branches
    // below.
    if (app->offer_mode) {
        if (n > 1) {
            gst_webrtc_pipeline_start_offer_retry(app);
            gst_webrtc_pipeline_try_start_offer(app);
        } else if (pipeline) {
            bool idle;
            {
                std::lock_guard<std::mutex> lk(gst_lock());
                // In offer mode, an empty room tears down only a session that sent nothing, has no
                // ICE media, applied no answer and isn't healthy.
                idle = !st().sdp_answer_sent && !st().ice_media_ok && !app->remote_applied;
            }
            if (idle && !media_session_healthy(app))
                gst_webrtc_pipeline_teardown(app);
        }
        return;
    }
    // In answer mode, with the device alone, teardown is scheduled only for a session that linked
    // or answered, and is held off while a leave or driver switch is pending.
    if (n <= 1 && pipeline) {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (!app->video_linked && !st().sdp_answer_sent)
            return;
        if (st().phone_left_pending || st().driver_switch_pending) {
            my_zlog_info("webrtcpush: peers=1, phone reconnect pending — keep session briefly");
            return;
        }
        my_zlog_info("webrtcpush: peers=1 (device only), schedule media teardown in %us", 3u);
        remove_source(&st().room_alone_teardown_id);
        st().room_alone_teardown_id =
            g_timeout_add(static_cast<guint>(timings().room_alone_ms), room_alone_fire, app);
        return;
    }
    // With n == 1 and no pipeline, one is prewarmed; with n of 0 or less and no pipeline, nothing
    // happens.
    if (n == 1 && !pipeline) {
        gst_webrtc_pipeline_prewarm(app);
        return;
    }
    if (n > 1) {
        {
            std::lock_guard<std::mutex> lk(gst_lock());
            remove_source(&st().room_alone_teardown_id);
        }
        // A phone joining cancels any room-alone teardown and prewarms a pipeline if none exists.
        if (!pipeline)
            gst_webrtc_pipeline_prewarm(app);
    }
}

// --- queries -------------------------------------------------------------------------

bool gst_webrtc_pipeline_is_phone_reconnect_offer(webrtcpush_app* app, const char* sdp)
{
    if (!app || !sdp)
        return false;
    std::lock_guard<std::mutex> lk(gst_lock());
    // A reconnect offer means an answered session with linked video, plus an offer whose fragment
    // differs from the last applied one.
    return app->pipeline && app->video_linked && st().sdp_answer_sent && ufrag_changed_locked(sdp);
}

bool gst_webrtc_pipeline_should_ignore_phone_offer(webrtcpush_app* app, const char* sdp)
{
    if (!app)
        return false;
    bool unchanged_quiet, reneg;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        if (!app->pipeline)
            return false;
        // An offer is applied but not yet answered, so a second offer is ignored while the first
        // is in progress.
        if (!st().sdp_answer_sent && app->remote_applied)
            return true;
        // Otherwise an offer is ignored only when no leave or switch is pending, its fragment is
        // unchanged, and a renegotiation is underway or the media is healthy. A null sdp is never
        // ignored on this path.
        unchanged_quiet = !st().phone_left_pending && !st().driver_switch_pending && sdp && !ufrag_changed_locked(sdp);
        reneg = st().renegotiating;
    }
    return unchanged_quiet && (reneg || media_session_healthy(app));
}

bool gst_webrtc_pipeline_can_renegotiate(webrtcpush_app* app, const char* sdp)
{
    if (!app)
        return false;
    std::lock_guard<std::mutex> lk(gst_lock());
    // Renegotiation needs a linked session that applied a remote description or sent one.
    if (!app->pipeline || !app->webrtcbin || !app->video_linked)
        return false;
    if (!app->remote_applied && !st().sdp_answer_sent)
        return false;
    // A reason is also required: a leave, a driver switch, a new fragment, or degraded media.
    return st().phone_left_pending || st().driver_switch_pending || (sdp && ufrag_changed_locked(sdp)) ||
           st().media_degraded;
}

bool gst_webrtc_pipeline_negotiation_busy(webrtcpush_app* app)
{
    if (!app)
        return false;
    std::lock_guard<std::mutex> lk(gst_lock());
    // Negotiation is busy while a pipeline exists but no description has been sent yet.
    return app->pipeline && !st().sdp_answer_sent;
}

bool gst_webrtc_pipeline_survives_signaling_drop(webrtcpush_app* app)
{
    if (!app)
        return false;
    std::lock_guard<std::mutex> lk(gst_lock());
    if (!app->pipeline)
        return false;
    const int64_t last = counters().last_video_rtp_us.load();
    // Recent means the last video RTP is at most kRecentRtpUs - 1 microseconds old; a stamp of 0
    // means no RTP yet.
    const bool recent = last > 0 && now_us() - last <= kRecentRtpUs - 1;
    // Any progress in negotiation is also enough for the session to survive, even without recent
    // RTP.
    return (recent && !st().media_degraded) || st().sdp_answer_sent || st().ice_media_ok || app->remote_applied;
}

bool gst_webrtc_pipeline_offer_in_flight(webrtcpush_app* app)
{
    if (!app)
        return false;
    std::lock_guard<std::mutex> lk(gst_lock());
    // An offer is in flight when it has been sent in offer mode and no answer has been applied
    // yet.
    return app->offer_mode && st().sdp_answer_sent && !app->remote_applied;
}

void gst_webrtc_pipeline_debug_log_state(webrtcpush_app*) {}

// --- bitrate ---------------------------------------------------------------------------

void gst_sender_rate_step_for_test() { rate_step(); }

void gst_sender_stats_pass_for_test(const GstStructure* reply) { stats_pass(reply); }

namespace gst_sender {

void rate_step()
{
    std::optional<uint32_t> apply;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The step is computed under the lock. The encoder is called outside it, and only when
        // step returned a rate.
        apply = gst_rate::step(st().rate);
    }
    if (apply)
        apply_video_bitrate_bps(*apply);
}

void stats_pass(const GstStructure* reply)
{
    uint32_t ssrc;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        // The SSRC is read under the lock, the reply is parsed without it, and the lock is taken
        // again for update.
        ssrc = st().video_ssrc;
    }
    const gst_rate::sample_t sample = gst_rate::collect(reply, ssrc);
    bool warn = false;
    std::optional<uint32_t> apply;
    uint32_t target;
    {
        std::lock_guard<std::mutex> lk(gst_lock());
        apply = gst_rate::update(st().rate, sample, &warn);
        // target_bps is read in the same critical section as update, so the warning shows the rate
        // the pass settled on.
        target = st().rate.target_bps;
    }
    if (warn)
        my_zlog_warn("webrtcpush: RTCP network stats unavailable; hold video at %u kbps", target / 1000);
    if (apply)
        apply_video_bitrate_bps(*apply);
}

}  // namespace gst_sender

gst_sender_snapshot_t gst_sender_snapshot_for_test()
{
    gst_sender_snapshot_t s;
    // A single lock covers every field, so the snapshot is consistent. The app fields keep their
    // defaults when no session app is recorded.
    std::lock_guard<std::mutex> lk(gst_lock());
    const gst_state_t& x = st();
    webrtcpush_app* app = st().session_app;
    if (app) {
        s.pipeline = app->pipeline != nullptr;
        s.remote_applied = app->remote_applied;
        s.video_linked = app->video_linked;
        s.audio_linked = app->audio_linked;
    }
    s.h264_pt = x.offer_h264_pt;
    s.rtx_pt = x.offer_h264_rtx_pt;
    s.opus_pt = x.offer_opus_pt;
    s.mid_count = static_cast<int>(x.offer_mids.size());
    s.sdp_answer_sent = x.sdp_answer_sent;
    s.remote_desc_applied = x.remote_desc_applied;
    s.renegotiating = x.renegotiating;
    s.phone_left_pending = x.phone_left_pending;
    s.driver_switch_pending = x.driver_switch_pending;
    s.ice_media_ok = x.ice_media_ok;
    s.ice_playing_started = x.ice_playing_started;
    s.media_degraded = x.media_degraded;
    s.sprop_ready = x.sprop_ready;
    s.sprop = x.sprop;
    // An absent fragment shows up as an empty string.
    s.last_ufrag = x.last_remote_ice_ufrag.value_or("");
    s.pending_ufrag = x.pending_offer_ice_ufrag.value_or("");
    s.video_ssrc = x.video_ssrc;
    s.audio_ssrc = x.audio_ssrc;
    s.local_pending = x.ice_pending.size();
    s.remote_pending = x.remote_ice_pending.size();
    s.offer_retry = x.offer_retry_id != 0;
    s.leave_timer = x.leave_no_offer_timer_id != 0;
    s.room_alone_timer = x.room_alone_teardown_id != 0;
    s.bitrate_timer = x.bitrate_timer_id != 0;
    s.current_bps = x.rate.current_bps;
    s.target_bps = x.rate.target_bps;
    s.applied_bps = x.rate.applied_bps;
    // The counters are read with load() inside the same critical section.
    s.rtp_frames_sent = counters().rtp_frames_sent.load();
    s.audio_rtp_packets = counters().audio_rtp_packets.load();
    s.enc_frames_out = counters().enc_frames_out.load();
    s.last_video_rtp_us = counters().last_video_rtp_us.load();
    return s;
}
