#include "video/ws_signaling.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/json_depth.h"
#include "core/settings.h"
#include "core/timeutil.h"
#include "logger/logger.h"
#include "video/gst_sender/gst_sender.h"
#include "video/native/rtc_client.h"
#include "video/native/sender_hooks.h"
#include "video/push_app.h"

namespace {

constexpr int kPingMs = 3000;
constexpr int kReconnectMs = 2000;
constexpr int kDebounceMs = 40;
// The largest frame taken from the service: an offer of a phone is some
// 10 KB; libsoup closes the connection (1009) on anything bigger.
constexpr guint64 kMaxIncomingFrame = 64 * 1024;
constexpr int kPaceMs = 15;
constexpr gushort kCloseNormal = 1000;

// One outgoing message. Messages built for a member id are only sent while
// that id is ours: after a reconnect the service knows us by another one.
struct queued_msg_t {
    std::string text;
    std::string member_id;  // "" when the message names none
    bool ping = false;
};

// Everything but the send queue lives on the main loop's thread.
webrtcpush_app* s_app = nullptr;
SoupWebsocketConnection* s_ws = nullptr;
guint s_reconnect_id = 0;
std::atomic<int> s_ws_exiting{0};
GMainContext* s_main_ctx = nullptr;
guint s_flush_id = 0;
SoupSession* s_session = nullptr;
std::string s_ws_url;

// An offer on its way to the sender, with the room member that sent it
// when the relayed message named one.
struct offer_t {
    std::string sdp;
    std::optional<std::string> sender;
};
std::optional<offer_t> s_pending_offer_sdp;
// The room member whose offer the peer answers, set when that offer was
// applied: a relayed "leave" of any other member leaves the phone's peer
// alone.
std::optional<std::string> s_phone_member;
std::optional<offer_t> s_debounced_offer_sdp;
guint s_debounce_offer_id = 0;
// Candidates that came while an offer was held or debounced: they belong
// to the peer that offer makes, so they follow it (at most
// kMaxHeldCandidates, the oldest go first).
constexpr size_t kMaxHeldCandidates = 64;
std::deque<JsonObject*> s_held_candidates;

struct json_object_unref_t {
    void operator()(JsonObject* o) const { json_object_unref(o); }
};
using json_object_ptr = std::unique_ptr<JsonObject, json_object_unref_t>;

// Work for the sender, in the order it arrived, drained by one idle
// callback. The socket's source outranks idles, so while frames keep coming
// nothing here runs: every kind is bounded where it is queued. Candidates
// and leaves keep their newest kMaxHeldCandidates, only the newest offer
// (and answer) waits, and a reset right behind another adds nothing.
struct sender_work_t {
    enum kind_t { candidate, offer, answer, leave, reset } kind;
    json_object_ptr cand;
    offer_t desc;                     // offer: its text and sender; answer: the text
    std::optional<std::string> who;  // leave: the member it names
};
std::deque<sender_work_t> s_work;
guint s_work_id = 0;
guint s_ping_id = 0;
GCancellable* s_connect_cancel = nullptr;
// A connect completing after a stop or a newer connect is stale.
guint s_connect_gen = 0;
// Idle callbacks that carry data for the sender; removed by the stop.
std::set<guint> s_idle_ids;

std::atomic<void (*)(const char*)> s_send_observer{nullptr};
int s_ping_ms = kPingMs;
int s_reconnect_ms = kReconnectMs;
int s_debounce_ms = kDebounceMs;

// The send queue is filled from any thread.
std::mutex s_tx_mutex;
std::deque<queued_msg_t> s_tx_queue;
bool s_tx_open = false;

void ws_connect();

std::string origin_header() { return "https://" + settings().signaling_origin_host; }

// --- main-loop helpers -------------------------------------------------

struct idle_call_t {
    guint id = 0;
    void (*fn)(void* data);
    void* data;
    GDestroyNotify destroy;
};

gboolean idle_call_run(gpointer p)
{
    auto* c = static_cast<idle_call_t*>(p);
    s_idle_ids.erase(c->id);
    c->fn(c->data);
    return G_SOURCE_REMOVE;
}

void idle_call_free(gpointer p)
{
    auto* c = static_cast<idle_call_t*>(p);
    if (c->destroy && c->data)
        c->destroy(c->data);
    delete c;
}

// Runs fn(data) from an idle callback of this loop (never inside the
// handler that asked for it). data is released with destroy afterwards, or
// when the stop removes the callback first.
void add_idle(void (*fn)(void*), void* data, GDestroyNotify destroy)
{
    auto* c = new idle_call_t{0, fn, data, destroy};
    c->id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, idle_call_run, c, idle_call_free);
    s_idle_ids.insert(c->id);
}

void remove_source(guint* id)
{
    if (*id) {
        g_source_remove(*id);
        *id = 0;
    }
}

// From any thread: fn runs on the default main context's loop thread.
void invoke_on_main(GSourceFunc fn, gpointer data)
{
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, fn, data, nullptr);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
}

std::optional<std::string> member_id_copy()
{
    if (!s_app)
        return std::nullopt;
    return app_member_id_copy(s_app);
}

void member_id_clear()
{
    if (!s_app)
        return;
    app_state_lock(s_app);
    s_app->member_id.clear();
    app_state_unlock(s_app);
}

// --- send queue --------------------------------------------------------

std::string message_member_id(const char* text)
{
    std::string id;
    JsonParser* parser = json_parser_new();
    if (json_parser_load_from_data(parser, text, -1, nullptr)) {
        JsonNode* root = json_parser_get_root(parser);
        if (root && JSON_NODE_HOLDS_OBJECT(root)) {
            JsonNode* m = json_object_get_member(json_node_get_object(root), "memberId");
            if (m && JSON_NODE_HOLDS_VALUE(m) && json_node_get_value_type(m) == G_TYPE_STRING)
                id = json_node_get_string(m);
        }
    }
    g_object_unref(parser);
    return id;
}

// Takes the next message that may go out under `current` (the member id we
// have now, "" for none). Messages of another member id are dropped;
// messages of a member id wait while we have none.
std::optional<queued_msg_t> queue_take_locked(const std::string& current, size_t* dropped)
{
    for (auto it = s_tx_queue.begin(); it != s_tx_queue.end();) {
        if (it->member_id.empty() || it->member_id == current) {
            queued_msg_t m = std::move(*it);
            s_tx_queue.erase(it);
            return m;
        }
        if (current.empty()) {
            ++it;
            continue;
        }
        it = s_tx_queue.erase(it);
        ++*dropped;
    }
    return std::nullopt;
}

bool queue_has_sendable_locked(const std::string& current)
{
    for (const queued_msg_t& m : s_tx_queue)
        if (m.member_id.empty() || m.member_id == current)
            return true;
    return false;
}

size_t queue_drop_stale(const std::string& current)
{
    std::lock_guard<std::mutex> lk(s_tx_mutex);
    size_t n = 0;
    for (auto it = s_tx_queue.begin(); it != s_tx_queue.end();) {
        if (!it->member_id.empty() && it->member_id != current) {
            it = s_tx_queue.erase(it);
            ++n;
        } else {
            ++it;
        }
    }
    return n;
}

void log_dropped(size_t n)
{
    if (n)
        my_zlog_info("webrtcpush: dropped %zu queued message(s) of an old memberId", n);
}

bool ws_open()
{
    return s_ws && soup_websocket_connection_get_state(s_ws) == SOUP_WEBSOCKET_STATE_OPEN;
}

gboolean tx_flush_tick(gpointer)
{
    s_flush_id = 0;
    if (!ws_open())
        return G_SOURCE_REMOVE;
    std::string current = member_id_copy().value_or("");
    size_t dropped = 0;
    std::optional<queued_msg_t> m;
    bool more;
    {
        std::lock_guard<std::mutex> lk(s_tx_mutex);
        m = queue_take_locked(current, &dropped);
        more = queue_has_sendable_locked(current);
    }
    log_dropped(dropped);
    if (m) {
        if (auto observe = s_send_observer.load())
            observe(m->text.c_str());
        soup_websocket_connection_send_text(s_ws, m->text.c_str());
    }
    if (more)
        s_flush_id = g_timeout_add(kPaceMs, tx_flush_tick, nullptr);
    return G_SOURCE_REMOVE;
}

void schedule_flush_here()
{
    if (!s_flush_id)
        s_flush_id = g_timeout_add(0, tx_flush_tick, nullptr);
}

gboolean schedule_flush_cb(gpointer)
{
    schedule_flush_here();
    return G_SOURCE_REMOVE;
}

// --- offers, candidates, resets ------------------------------------------

void drop_held_candidates()
{
    for (JsonObject* o : s_held_candidates)
        json_object_unref(o);
    s_held_candidates.clear();
}

// After a held offer was dropped: its candidates go with it unless another
// offer still waits.
void drop_held_candidates_without_offer()
{
    if (!s_pending_offer_sdp && !s_debounced_offer_sdp)
        drop_held_candidates();
}

void apply_offer(offer_t& o)
{
    my_zlog_info("webrtcpush: applying phone offer (libdatachannel)");
    if (rtc_client_handle_offer(s_app, o.sdp.c_str()) != 0) {
        my_zlog_error("libdatachannel: failed to apply phone offer");
        return;
    }
    // Only the offer the peer answers tells who the phone is.
    s_phone_member = std::move(o.sender);
}

// Whether a leave naming `who` ends the peer of the member `phone`: either
// unnamed counts as the same member.
bool leave_ends(const std::optional<std::string>& who, const std::optional<std::string>& phone)
{
    return !who || !phone || *who == *phone;
}

void apply_leave(const std::optional<std::string>& who)
{
    if (!leave_ends(who, s_phone_member)) {
        my_zlog_info("webrtcpush: leave of room member %s ignored (the phone is %s)", log_text(*who).c_str(),
                     log_text(*s_phone_member).c_str());
        return;
    }
    if (rtc_client_is_active(s_app)) {
        my_zlog_info("webrtcpush: peer left, reset libdatachannel peer");
        s_phone_member.reset();
        rtc_client_reset(s_app);
    }
}

gboolean work_run(gpointer)
{
    s_work_id = 0;
    std::deque<sender_work_t> work;
    work.swap(s_work);
    for (sender_work_t& w : work) {
        if (!s_app)
            break;
        switch (w.kind) {
        case sender_work_t::candidate:
            rtc_client_handle_remote_ice(s_app, w.cand.get());
            break;
        case sender_work_t::offer:
            apply_offer(w.desc);
            break;
        case sender_work_t::answer:
            gst_webrtc_handle_remote_answer(s_app, w.desc.sdp.c_str());
            break;
        case sender_work_t::leave:
            apply_leave(w.who);
            break;
        case sender_work_t::reset:
            rtc_client_reset(s_app);
            break;
        }
    }
    return G_SOURCE_REMOVE;
}

// Drops the oldest queued item of a kind once `keep` of it wait.
void work_bound(sender_work_t::kind_t kind, size_t keep)
{
    size_t n = 0;
    for (const sender_work_t& w : s_work)
        n += w.kind == kind;
    for (auto it = s_work.begin(); n >= keep && it != s_work.end();) {
        if (it->kind == kind) {
            it = s_work.erase(it);
            --n;
        } else {
            ++it;
        }
    }
}

void work_push(sender_work_t w)
{
    switch (w.kind) {
    case sender_work_t::candidate:
    case sender_work_t::leave:
        work_bound(w.kind, kMaxHeldCandidates);
        break;
    case sender_work_t::offer:
    case sender_work_t::answer:
        work_bound(w.kind, 1);
        break;
    case sender_work_t::reset:
        if (!s_work.empty() && s_work.back().kind == sender_work_t::reset)
            return;
        break;
    }
    s_work.push_back(std::move(w));
    if (!s_work_id)
        s_work_id = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, work_run, nullptr, nullptr);
}

void push_candidate(JsonObject* cand)
{
    sender_work_t w{sender_work_t::candidate, json_object_ptr(cand), {}, std::nullopt};
    work_push(std::move(w));
}

void push_reset() { work_push({sender_work_t::reset, nullptr, {}, std::nullopt}); }

// The socket closed: an offer that has not reached the sender goes with
// it (its answer could only name a member id we no longer have), held,
// debouncing or queued, and so do the candidates that came behind it.
void drop_unapplied_offers()
{
    s_pending_offer_sdp.reset();
    s_debounced_offer_sdp.reset();
    remove_source(&s_debounce_offer_id);
    drop_held_candidates();
    bool behind_offer = false;
    for (auto it = s_work.begin(); it != s_work.end();) {
        behind_offer = behind_offer || it->kind == sender_work_t::offer;
        if (behind_offer && (it->kind == sender_work_t::offer || it->kind == sender_work_t::candidate))
            it = s_work.erase(it);
        else
            ++it;
    }
}

gboolean debounce_fire(gpointer)
{
    s_debounce_offer_id = 0;
    if (s_debounced_offer_sdp && s_app) {
        work_push({sender_work_t::offer, nullptr, std::move(*s_debounced_offer_sdp), std::nullopt});
        s_debounced_offer_sdp.reset();
        // In order behind the offer: these reach the new peer.
        for (JsonObject* o : s_held_candidates)
            push_candidate(o);
        s_held_candidates.clear();
    }
    return G_SOURCE_REMOVE;
}

void debounce_offer(offer_t offer)
{
    my_zlog_info("webrtcpush: phone offer received (%zu bytes), debouncing", offer.sdp.size());
    s_debounced_offer_sdp = std::move(offer);
    if (s_debounce_offer_id)
        g_source_remove(s_debounce_offer_id);
    s_debounce_offer_id = g_timeout_add(s_debounce_ms, debounce_fire, nullptr);
}

void schedule_offer(offer_t offer)
{
    if (!member_id_copy()) {
        s_pending_offer_sdp = std::move(offer);
        my_zlog_info("webrtcpush: phone offer held (awaiting memberId)");
        return;
    }
    debounce_offer(std::move(offer));
}

// Offer mode only: the phone answers the GStreamer sender's offer.
void schedule_answer(const char* sdp)
{
    if (s_app && s_app->offer_mode && sdp)
        work_push({sender_work_t::answer, nullptr, {sdp, std::nullopt}, std::nullopt});
}

// --- incoming messages -----------------------------------------------------

const char* string_member(JsonObject* o, const char* name)
{
    JsonNode* n = json_object_get_member(o, name);
    if (n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_STRING)
        return json_node_get_string(n);
    return nullptr;
}

bool integer_member(JsonObject* o, const char* name, gint64* out)
{
    JsonNode* n = json_object_get_member(o, name);
    if (n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64) {
        *out = json_node_get_int(n);
        return true;
    }
    return false;
}

void on_member_id(JsonObject* root)
{
    JsonNode* m = json_object_get_member(root, "message");
    if (!m)
        return;
    std::optional<std::string> id;
    if (JSON_NODE_HOLDS_VALUE(m) && json_node_get_value_type(m) == G_TYPE_INT64)
        id = std::to_string(static_cast<long>(json_node_get_int(m)));
    else if (JSON_NODE_HOLDS_VALUE(m) && json_node_get_value_type(m) == G_TYPE_STRING)
        id = json_node_get_string(m);
    if (id && s_app) {
        app_state_lock(s_app);
        s_app->member_id = *id;
        app_state_unlock(s_app);
    }
    std::optional<std::string> now = member_id_copy();
    my_zlog_info("webrtcpush: signaling memberId=%s", now ? now->c_str() : "?");
    if (now) {
        log_dropped(queue_drop_stale(*now));
        schedule_flush_here();
    }
    if (s_app && s_app->offer_mode && s_app->phone_in_room && now) {
        // Offer mode: the device offers once it is known and the phone is in.
        gst_webrtc_pipeline_start_offer_retry(s_app);
        gst_webrtc_pipeline_try_start_offer(s_app);
    }
    if (s_app && !s_app->offer_mode && s_pending_offer_sdp && now) {
        offer_t offer = std::move(*s_pending_offer_sdp);
        s_pending_offer_sdp.reset();
        debounce_offer(std::move(offer));
    }
}

void on_peer_count(JsonObject* root)
{
    gint64 n;
    if (!integer_member(root, "message", &n))
        return;
    my_zlog_info("webrtcpush: signaling num peers=%li", static_cast<long>(n));
    if (n <= 1) {
        std::string dev = "?";
        if (s_app && !s_app->dev.empty()) {
            char* e = g_uri_escape_string(s_app->dev.c_str(), nullptr, FALSE);
            dev = e;
            g_free(e);
        }
        my_zlog_info("webrtcpush: waiting for phone https://%s/client.html?dev=%s",
                     settings().signaling_origin_host.c_str(), dev.c_str());
    }
}

void on_candidate(JsonObject* root)
{
    JsonNode* c = json_object_get_member(root, "candidate");
    if (!c)
        return;
    JsonObject* cand = nullptr;
    if (JSON_NODE_HOLDS_OBJECT(c)) {
        cand = json_object_ref(json_node_get_object(c));
    } else if (const char* line = string_member(root, "candidate")) {
        cand = json_object_new();
        json_object_set_string_member(cand, "candidate", line);
        JsonNode* idx = json_object_get_member(root, "sdpMLineIndex");
        if (idx && JSON_NODE_HOLDS_VALUE(idx) && json_node_get_value_type(idx) != G_TYPE_STRING)
            json_object_set_int_member(cand, "sdpMLineIndex", json_node_get_int(idx));
        if (const char* mid = string_member(root, "sdpMid"))
            json_object_set_string_member(cand, "sdpMid", mid);
    }
    if (!cand)
        return;
    if (s_pending_offer_sdp || s_debounced_offer_sdp) {
        if (s_held_candidates.size() >= kMaxHeldCandidates) {
            json_object_unref(s_held_candidates.front());
            s_held_candidates.pop_front();
        }
        s_held_candidates.push_back(cand);
        return;
    }
    push_candidate(cand);
}

// The member a relayed message names, as text: "memberId" or "from"; a
// leave may name it in "message" too, the way the "id" message does.
std::optional<std::string> sender_of(JsonObject* root, bool in_message = false)
{
    for (const char* key : {"memberId", "from", "message"}) {
        if (!in_message && std::strcmp(key, "message") == 0)
            break;
        JsonNode* n = json_object_get_member(root, key);
        if (!n || !JSON_NODE_HOLDS_VALUE(n))
            continue;
        if (json_node_get_value_type(n) == G_TYPE_STRING)
            return std::string(json_node_get_string(n));
        if (json_node_get_value_type(n) == G_TYPE_INT64)
            return std::to_string(static_cast<long>(json_node_get_int(n)));
    }
    return std::nullopt;
}

// A leave of the member whose offer is still held or debouncing: in the
// order sent that offer would replace the live peer and the leave end it,
// so the offer is dropped and the leave ends whatever peer there is.
// Only a leave and an offer that both name that member tell so: a leave
// naming nobody may be the old session's, relayed just behind the phone's
// new offer. Otherwise the leave is judged when it runs, behind the offers
// queued before it.
void on_leave(JsonObject* root)
{
    if (!s_app)
        return;
    std::optional<std::string> who = sender_of(root, true);
    bool dropped = false;
    for (std::optional<offer_t>* o : {&s_pending_offer_sdp, &s_debounced_offer_sdp}) {
        if (*o && who && (*o)->sender && *who == *(*o)->sender) {
            o->reset();
            dropped = true;
        }
    }
    if (dropped) {
        if (!s_debounced_offer_sdp)
            remove_source(&s_debounce_offer_id);
        drop_held_candidates_without_offer();
        my_zlog_info("webrtcpush: phone offer dropped, its sender left before it was applied");
        who.reset();
    }
    work_push({sender_work_t::leave, nullptr, {}, who});
}

void dispatch(JsonObject* root)
{
    const char* type = string_member(root, "type");
    std::string t = type ? type : "";
    if (t == "id") {
        on_member_id(root);
    } else if (t == "num") {
        on_peer_count(root);
    } else if (t == "offer") {
        if (const char* sdp = string_member(root, "sdp"))
            schedule_offer({sdp, sender_of(root)});
    } else if (t == "answer") {
        // Answers only matter when the device makes the offer (offer mode),
        // which the native push never does.
        schedule_answer(string_member(root, "sdp"));
    } else if (t == "pong") {
    } else if (t == "leave") {
        on_leave(root);
    } else {
        JsonNode* d = json_object_get_member(root, "description");
        if (d && JSON_NODE_HOLDS_OBJECT(d)) {
            JsonObject* desc = json_node_get_object(d);
            const char* dtype = string_member(desc, "type");
            if (dtype && std::strcmp(dtype, "offer") == 0) {
                if (const char* sdp = string_member(desc, "sdp"))
                    schedule_offer({sdp, sender_of(root)});
                return;
            }
            if (dtype && std::strcmp(dtype, "answer") == 0 && s_app && s_app->offer_mode) {
                schedule_answer(string_member(desc, "sdp"));
                return;
            }
        }
        on_candidate(root);
    }
}

void handle_text(const char* data, size_t len)
{
    if (!data || len == 0)
        return;
    std::string text(data, len);
    size_t b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos)
        return;
    size_t e = text.find_last_not_of(" \t\r\n\f\v");
    text = text.substr(b, e - b + 1);
    if (text == "null")
        return;
    // json-glib recurses per level on this, the push loop's, thread.
    if (!json_depth_within(text.data(), text.size())) {
        my_zlog_warn("webrtcpush: signaling message nested deeper than %d levels dropped (%zu bytes)", kMaxJsonDepth,
                     text.size());
        return;
    }
    if (json_strings_hold_nul(text.data(), text.size())) {
        my_zlog_warn("webrtcpush: signaling message with a NUL in a string dropped (%zu bytes)", text.size());
        return;
    }
    JsonParser* parser = json_parser_new();
    GError* err = nullptr;
    if (!json_parser_load_from_data(parser, text.c_str(), static_cast<gssize>(text.size()), &err)) {
        my_zlog_warn("JSON parse error: %s\n", err && err->message ? err->message : "?");
        g_clear_error(&err);
        g_object_unref(parser);
        return;
    }
    JsonNode* root = json_parser_get_root(parser);
    if (root && JSON_NODE_HOLDS_OBJECT(root))
        dispatch(json_node_get_object(root));
    g_object_unref(parser);
}

void on_ws_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer)
{
    if (type != SOUP_WEBSOCKET_DATA_TEXT || !message)
        return;
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(message, &len));
    handle_text(data, len);
}

// --- connection --------------------------------------------------------------

gboolean reconnect_tick(gpointer)
{
    s_reconnect_id = 0;
    if (!s_ws_exiting.load() && s_app && !s_ws_url.empty())
        ws_connect();
    return G_SOURCE_REMOVE;
}

void start_reconnect_timer()
{
    if (s_reconnect_id)
        g_source_remove(s_reconnect_id);
    s_reconnect_id = g_timeout_add(s_reconnect_ms, reconnect_tick, nullptr);
}

void drop_connection(SoupWebsocketConnection* conn)
{
    g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &s_ws);
    // The connection may be inside its own signal emission: let go of it
    // from an idle callback.
    auto unref_later = [](void*) {};
    add_idle(unref_later, conn, g_object_unref);
}

void on_ws_closed(SoupWebsocketConnection* conn, gpointer)
{
    gushort code = s_ws ? soup_websocket_connection_get_close_code(s_ws) : 0;
    bool media_open = s_app && rtc_client_media_open(s_app);
    if (conn == s_ws) {
        s_ws = nullptr;
        drop_connection(conn);
    }
    if (s_ws_exiting.load())
        return;
    if (media_open) {
        // The peer goes on, and so does the phone it answers.
        my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect (keep media)", code);
        member_id_clear();
        drop_unapplied_offers();
    } else {
        if (s_app && rtc_client_is_active(s_app))
            my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect (reset peer)", code);
        else
            my_zlog_warn("webrtcpush: WebSocket closed code=%u, reconnect", code);
        member_id_clear();
        s_phone_member.reset();
        if (s_app)
            s_app->phone_in_room = 0;
        drop_unapplied_offers();
        push_reset();
    }
    start_reconnect_timer();
}

void on_connected(GObject* source, GAsyncResult* res, gpointer gen_p)
{
    GError* err = nullptr;
    SoupWebsocketConnection* conn =
        soup_session_websocket_connect_finish(SOUP_SESSION(source), res, &err);
    if (GPOINTER_TO_UINT(gen_p) != s_connect_gen || s_ws_exiting.load()) {
        if (conn)
            g_object_unref(conn);
        g_clear_error(&err);
        return;
    }
    if (!conn) {
        my_zlog_error("webrtcpush: WebSocket connect failed: %s", err && err->message ? err->message : "?");
        g_clear_error(&err);
        if (!s_reconnect_id && !s_ws_exiting.load())
            s_reconnect_id = g_timeout_add(s_reconnect_ms, reconnect_tick, nullptr);
        return;
    }
    s_ws = conn;
    soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxIncomingFrame);
    g_signal_connect(conn, "message", G_CALLBACK(on_ws_message), &s_ws);
    g_signal_connect(conn, "closed", G_CALLBACK(on_ws_closed), &s_ws);
    my_zlog_info("webrtcpush: WebSocket connected dev=%s",
                 s_app && !s_app->dev.empty() ? s_app->dev.c_str() : "?");
    schedule_flush_here();
}

void ws_connect()
{
    if (!s_session) {
        s_session = soup_session_new();
        const std::string& ca = settings().ca_file;
        if (!ca.empty()) {
            GError* err = nullptr;
            GTlsDatabase* db = g_tls_file_database_new(ca.c_str(), &err);
            if (db) {
                soup_session_set_tls_database(s_session, db);
                g_object_unref(db);
            } else {
                my_zlog_error("webrtcpush: CA file %s unusable (%s), using the system store", ca.c_str(),
                              err && err->message ? err->message : "?");
                g_clear_error(&err);
            }
        }
    }
    SoupMessage* msg = soup_message_new("GET", s_ws_url.c_str());
    if (!msg) {
        my_zlog_warn("soup_message_new failed\n");
        return;
    }
    soup_message_headers_replace(soup_message_get_request_headers(msg), "Origin", origin_header().c_str());
    if (!s_connect_cancel)
        s_connect_cancel = g_cancellable_new();
    ++s_connect_gen;
    soup_session_websocket_connect_async(s_session, msg, nullptr, nullptr, G_PRIORITY_DEFAULT, s_connect_cancel,
                                         on_connected, GUINT_TO_POINTER(s_connect_gen));
    g_object_unref(msg);
}

gboolean ping_tick(gpointer)
{
    ws_send_text(s_app, kWsPingText);
    return G_SOURCE_CONTINUE;
}

gboolean soft_refresh_cb(gpointer)
{
    if (s_app && !s_ws_exiting.load()) {
        rtc_client_reset(s_app);
        my_zlog_info("webrtcpush soft refresh: libdatachannel peer reset, WS kept");
    }
    return G_SOURCE_REMOVE;
}

gboolean hard_refresh_cb(gpointer)
{
    if (!s_app || s_ws_exiting.load())
        return G_SOURCE_REMOVE;
    rtc_client_reset(s_app);
    if (ws_open()) {
        soup_websocket_connection_close(s_ws, kCloseNormal, nullptr);
    } else {
        member_id_clear();
        s_phone_member.reset();
        s_pending_offer_sdp.reset();
        drop_held_candidates_without_offer();
        if (s_reconnect_id) {
            g_source_remove(s_reconnect_id);
            s_reconnect_id = 0;
        }
        ws_connect();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

std::string ws_signaling_url(const std::string& base, const std::string& dev)
{
    std::string b = base;
    while (!b.empty() && b.back() == '/')
        b.pop_back();
    char* e = g_uri_escape_string(dev.c_str(), nullptr, FALSE);
    std::string url = b + "/websocket?dev=" + e;
    g_free(e);
    return url;
}

int ws_signaling_start(webrtcpush_app* app)
{
    s_app = app;
    // The senders' descriptions and candidates go out through this client.
    g_rtc_signal_ops = {ws_send_text, ws_signaling_service_burst};
    gst_sender_set_signal_route(ws_send_text, ws_signaling_service_burst);
    s_ws_exiting.store(0);
    if (!s_main_ctx)
        s_main_ctx = g_main_context_ref(g_main_context_default());
    {
        std::lock_guard<std::mutex> lk(s_tx_mutex);
        s_tx_open = true;
    }
    s_ws_url = ws_signaling_url(settings().signaling_url, app && !app->dev.empty() ? app->dev : "");
    if (!s_ping_id)
        s_ping_id = g_timeout_add(s_ping_ms, ping_tick, nullptr);
    ws_connect();
    return 0;
}

void ws_signaling_stop(webrtcpush_app* app)
{
    s_ws_exiting.store(1);
    remove_source(&s_flush_id);
    remove_source(&s_reconnect_id);
    remove_source(&s_ping_id);
    remove_source(&s_debounce_offer_id);
    remove_source(&s_work_id);
    s_work.clear();
    for (guint id : std::set<guint>(s_idle_ids))
        g_source_remove(id);
    s_idle_ids.clear();
    ++s_connect_gen;
    if (s_connect_cancel) {
        g_cancellable_cancel(s_connect_cancel);
        g_clear_object(&s_connect_cancel);
    }
    if (s_ws) {
        SoupWebsocketConnection* conn = s_ws;
        s_ws = nullptr;
        g_signal_handlers_disconnect_matched(conn, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &s_ws);
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(conn, kCloseNormal, nullptr);
            // The loop has ended: turn the context here until the close
            // handshake is done, so the service sees a clean 1000.
            gint64 end = g_get_monotonic_time() + 1000 * 1000;
            while (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_CLOSED &&
                   g_get_monotonic_time() < end) {
                if (!g_main_context_iteration(nullptr, FALSE))
                    delay_ms(1);
            }
        }
        g_object_unref(conn);
        remove_source(&s_flush_id);  // asked for from another thread meanwhile
    }
    if (s_session) {
        soup_session_abort(s_session);
        g_clear_object(&s_session);
    }
    s_ws_url.clear();
    s_pending_offer_sdp.reset();
    s_debounced_offer_sdp.reset();
    drop_held_candidates();
    {
        std::lock_guard<std::mutex> lk(s_tx_mutex);
        s_tx_queue.clear();
        s_tx_open = false;
    }
    if (s_main_ctx) {
        g_main_context_unref(s_main_ctx);
        s_main_ctx = nullptr;
    }
    s_app = nullptr;
}

void ws_send_text(webrtcpush_app* app, const char* text)
{
    if (!text || !*text)
        return;
    queued_msg_t m;
    m.text = text;
    m.ping = std::strcmp(text, kWsPingText) == 0;
    if (!m.ping)
        m.member_id = message_member_id(text);
    {
        std::lock_guard<std::mutex> lk(s_tx_mutex);
        if (!s_tx_open)
            return;
        // One keep-alive waiting is enough, however long we were offline.
        if (m.ping)
            for (const queued_msg_t& q : s_tx_queue)
                if (q.ping)
                    return;
        s_tx_queue.push_back(std::move(m));
    }
    invoke_on_main(schedule_flush_cb, nullptr);
}

void ws_signaling_service_burst(int) { invoke_on_main(schedule_flush_cb, nullptr); }

void ws_signaling_request_soft_refresh(webrtcpush_app* app)
{
    if (app && !s_ws_exiting.load())
        invoke_on_main(soft_refresh_cb, nullptr);
}

void ws_signaling_request_refresh(webrtcpush_app* app)
{
    if (app && !s_ws_exiting.load())
        invoke_on_main(hard_refresh_cb, nullptr);
}

bool ws_signaling_ready() { return !s_ws_exiting.load() && ws_open(); }

void ws_signaling_set_periods_for_test(int ping_ms, int reconnect_ms, int debounce_ms)
{
    s_ping_ms = ping_ms > 0 ? ping_ms : kPingMs;
    s_reconnect_ms = reconnect_ms > 0 ? reconnect_ms : kReconnectMs;
    s_debounce_ms = debounce_ms > 0 ? debounce_ms : kDebounceMs;
}

void ws_signaling_set_send_observer_for_test(void (*fn)(const char*)) { s_send_observer.store(fn); }

size_t ws_signaling_queued_for_test()
{
    std::lock_guard<std::mutex> lk(s_tx_mutex);
    return s_tx_queue.size();
}

void ws_signaling_handle_text_for_test(webrtcpush_app* app, const char* data, size_t len)
{
    s_app = app;
    if (len <= kMaxIncomingFrame)  // libsoup closes the connection on more
        handle_text(data, len);
}
