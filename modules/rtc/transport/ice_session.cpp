// The real transport stack of a peer connection: ICE (libnice) with DTLS
// (OpenSSL), SRTP (libsrtp2) and SCTP (usrsctp) on its one component.
//
// Every session runs one thread of its own with its own GLib context; all
// ICE, DTLS and SCTP work happens there. Other threads only protect and
// send media (send_rtp/send_rtcp) and usrsctp's timers emit SCTP packets;
// whatever they must tell the session is posted to its thread.

#include "rtc/transport/ice_session.h"

#include <agent.h>
#include <openssl/crypto.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "logger/logger.h"
#include "rtc/threadpool.h"
#include "rtc/transport.h"
#include "rtc/transport/candidate.h"
#include "rtc/transport/demux.h"
#include "rtc/transport/dtls.h"
#include "rtc/transport/ice_server.h"
#include "rtc/transport/sctp.h"
#include "rtc/transport/srtp_context.h"

namespace rtc::transport {

namespace {

// From set_remote to a working stack; browsers give up on ICE about then.
constexpr guint kConnectTimeoutMs = 30000;
// Once connected, libnice fails the component when consent to send has
// expired (RFC 7675; about 10 s after the peer last answered) and refuses
// to send on that pair from then on, even when the peer's checks bring the
// component back: only an ICE restart (a new session here) would. We call
// it Disconnected at once and Failed this long after, near the 30 s at
// which browsers give up too.
constexpr guint kDisconnectedTimeoutMs = 20000;
// Read whenever the disconnected timer is armed, so set_disconnected_timeout_for_tests affects
// only timers armed after it runs.
std::atomic<guint> s_disconnected_timeout_ms{kDisconnectedTimeoutMs};
// Closing: how long TURN deallocation may take before we stop anyway.
constexpr guint kCloseTimeoutMs = 3000;
// At exit: how long the sessions may take to close.
constexpr int kExitTimeoutMs = 10000;
// DTLS records that arrive before set_remote are kept, up to this many.
constexpr size_t kMaxEarlyRecords = 16;
// Remote candidates one session takes, from the offer and trickled: a phone
// has a handful; a peer sending thousands only grows the agent's checks.
constexpr unsigned kMaxRemoteCandidates = 64;

class IceCore;

// Every session thread of the process, joined once it is done, so none
// outlives rtcCleanup or the process's exit handlers (OpenSSL's among them).
struct SessionThread {
    // Started by init while s_threads.mu is held; joined by reap_locked once `done` is set.
    std::thread thread;
    // Weak, so the registry never keeps a session alive; end_all_sessions uses it to reach the
    // sessions that are still live.
    std::weak_ptr<IceCore> core;
    // Set by thread_main under s_threads.mu as its last step, after the thread has let go of its
    // core and its OpenSSL state.
    bool done = false;
};
// The list keeps element addresses stable, which is what lets thread_main keep a pointer to its
// own entry until reap_locked erases it.
struct ThreadRegistry {
    std::mutex mu;
    std::condition_variable cv;
    std::list<SessionThread> threads;
};
// Made on the heap and never freed, so it is never destroyed and stays usable from exit handlers
// and from threads that end late.
ThreadRegistry& s_threads = *new ThreadRegistry;
// True on session threads only; the exit handler and on_session_thread read it.
thread_local bool t_session_thread = false;

// Joins the threads that have finished; the caller holds s_threads.mu. A
// finished thread only returns, so the join is short.
void reap_locked()
{
    for (auto it = s_threads.threads.begin(); it != s_threads.threads.end();) {
        // A thread cannot join itself, so an entry belonging to the calling thread is left for a
        // later reap.
        if (it->done && it->thread.get_id() != std::this_thread::get_id()) {
            it->thread.join();
            it = s_threads.threads.erase(it);
        } else {
            ++it;
        }
    }
}

// A program that ends with sessions (or the workers that send on them)
// still running gets them ended before the exit handlers free what they
// use; OpenSSL's handler, registered when the certificate was made, runs
// after ours.
void end_threads_at_exit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Exit handlers run in the reverse order of their registration. init registers this one
        // after dtls_local_fingerprint has made the certificate, which puts it ahead of OpenSSL's
        // handler.
        std::atexit([] {
            if (t_session_thread || ThreadPool::Instance().isWorkerThread())
                return;  // exit() from our own thread: nothing can wait here
            // Sessions are stopped and waited for first. Then the pool's workers are joined, and
            // only then is the SCTP library finished.
            end_all_sessions(kExitTimeoutMs);
            ThreadPool::Instance().join();
            sctp_library_finish(kExitTimeoutMs);
        });
    });
}

std::string nice_address_text(const NiceAddress* a)
{
    // Sized for the longest text form libnice writes.
    char buf[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(a, buf);
    return buf;
}

std::string endpoint_text(const NiceAddress* a)
{
    std::string ip = nice_address_text(a);
    unsigned port = nice_address_get_port(a);
    if (ip.find(':') != std::string::npos)
        return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

// Maps a libnice candidate onto a CandidateLine that format_candidate can write. Any type not
// matched is written as "relay" and any transport not matched as TCP "so".
CandidateLine from_nice(const NiceCandidate* c)
{
    CandidateLine l;
    l.foundation = c->foundation;
    l.component = c->component_id;
    l.priority = c->priority;
    l.address = nice_address_text(&c->addr);
    l.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
    switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST:
        l.type = "host";
        break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        l.type = "srflx";
        break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
        l.type = "prflx";
        break;
    default:
        l.type = "relay";
        break;
    }
    switch (c->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
        l.transport = "udp";
        break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
        l.transport = "tcp";
        l.tcp_type = "active";
        break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
        l.transport = "tcp";
        l.tcp_type = "passive";
        break;
    default:
        l.transport = "tcp";
        l.tcp_type = "so";
        break;
    }
    // An active TCP candidate has no port to offer; RFC 6544 writes 9.
    if (l.tcp_type == "active" && l.port == 0)
        l.port = 9;
    // Host candidates never carry a related address, and others carry one only when libnice has a
    // valid base.
    if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr)) {
        l.related_address = nice_address_text(&c->base_addr);
        l.related_port = static_cast<uint16_t>(nice_address_get_port(&c->base_addr));
    }
    return l;
}

// Maps a parsed line back onto a new libnice candidate, which the caller must free. An unknown
// type becomes host and a TCP line without "active" or "so" becomes passive. The result is nullptr
// when the address is not an IP literal.
NiceCandidate* to_nice(const CandidateLine& l, guint stream)
{
    NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
    if (l.type == "srflx")
        type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    else if (l.type == "prflx")
        type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    else if (l.type == "relay")
        type = NICE_CANDIDATE_TYPE_RELAYED;
    NiceCandidate* c = nice_candidate_new(type);
    c->stream_id = stream;
    c->component_id = l.component;
    c->priority = l.priority;
    if (l.transport == "udp")
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    else if (l.tcp_type == "active")
        c->transport = NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE;
    else if (l.tcp_type == "so")
        c->transport = NICE_CANDIDATE_TRANSPORT_TCP_SO;
    else
        c->transport = NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE;
    // g_strlcpy cuts a foundation that is too long to fit the fixed field and keeps it terminated.
    g_strlcpy(c->foundation, l.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    if (!nice_address_set_from_string(&c->addr, l.address.c_str())) {
        nice_candidate_free(c);
        return nullptr;
    }
    nice_address_set_port(&c->addr, l.port);
    // The related address is informative only (RFC 8445 5.1.3); browsers
    // hide it as 0.0.0.0, which libnice must not take for the base.
    if (!l.related_address.empty() && l.related_address != "0.0.0.0" && l.related_address != "::" &&
        nice_address_set_from_string(&c->base_addr, l.related_address.c_str()))
        nice_address_set_port(&c->base_addr, l.related_port);
    return c;
}

// Host to a numeric address, IPv4 first. Empty when it does not resolve.
std::string resolve(const std::string& host, bool tcp)
{
    // AF_UNSPEC asks for both families; the socket type matches the transport the server will be
    // used with.
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return "";
    std::string best;
    // Takes the first IPv4 result and stops there. Without one it falls back to the first address
    // of any other family: for AAAA then A, the A address wins.
    for (struct addrinfo* a = res; a; a = a->ai_next) {
        char buf[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (a->ai_family == AF_INET) {
            best = buf;
            break;
        }
        if (best.empty())
            best = buf;
    }
    freeaddrinfo(res);
    return best;
}

// One session's state, shared between the IceSession that owns it and its thread. The thread holds
// a shared_ptr, so the core outlives the IceSession until its loop has ended.
class IceCore : public std::enable_shared_from_this<IceCore> {
public:
    IceCore(const Config& config, Listener* listener) : config_(config), listener_(listener) {}
    ~IceCore();

    bool init();
    void release();
    // Shutdown: ends the session without any further callback.
    void stop_quietly();

    int start();
    LocalParams local_params() const;
    int set_remote(const RemoteParams& remote);
    int add_remote_candidate(const std::string& candidate);
    int send_rtp(const uint8_t* data, size_t len);
    int send_rtcp(const uint8_t* data, size_t len);
    State state() const;
    bool selected_pair(std::string* local, std::string* remote) const;
    bool selected_candidates(std::string* local, std::string* remote) const;
    void close();

private:
    // Threads.
    static void thread_main(std::shared_ptr<IceCore> self, SessionThread* entry);
    // False until thread_main stores its id, so a call made before then takes the posting path.
    bool on_ice_thread() const { return std::this_thread::get_id() == ice_thread_.load(); }
    void post(std::function<void()> fn);
    void run_tasks();
    template <typename F>
    void deliver(F&& f);
    guint add_timer(guint ms, void (IceCore::*fn)());
    void cancel_timer(guint* id);

    // The session's thread from here on.
    void do_start();
    void do_set_remote(const RemoteParams& remote);
    void do_add_candidate(const CandidateLine& c);
    void do_end_of_candidates();
    void add_to_agent(const CandidateLine& c);
    void on_ice_state(guint state);
    void on_datagram(const uint8_t* data, size_t len);
    void on_dtls_datagram(const uint8_t* data, size_t len);
    void after_dtls(DtlsTransport::Status before, DtlsTransport::Status now);
    void schedule_dtls_timer();
    void on_dtls_timer();
    void start_dtls();
    void on_dtls_open();
    void on_sctp_event(SctpAssociation::Event ev);
    void maybe_connected();
    void on_connect_timeout();
    void on_disconnected_timeout();
    void set_state(State s);
    void fail(const char* layer, const std::string& why);
    void remote_closed();
    void teardown();
    void finish_close();
    int ice_send(const uint8_t* data, size_t len);

    // libnice signals.
    static void cb_candidate(NiceAgent*, NiceCandidate* c, gpointer self);
    static void cb_gathering_done(NiceAgent*, guint, gpointer self);
    static void cb_state(NiceAgent*, guint, guint component, guint state, gpointer self);
    static void cb_pair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r, gpointer self);
    static void cb_recv(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer self);

    const Config config_;
    Listener* const listener_;

    // Each session has its own context and loop, so its libnice sources, timers and posted tasks
    // run on its thread alone.
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::atomic<std::thread::id> ice_thread_{};

    // The agent pointer is cleared under the unique lock at teardown;
    // senders on other threads hold it shared around nice_agent_send.
    mutable std::shared_mutex agent_mu_;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    // Set once in init and never changed, which is why local_params reads them without a lock.
    std::string ufrag_, pwd_, fingerprint_;

    std::mutex tasks_mu_;
    std::deque<std::function<void()>> tasks_;
    // True while an idle source is already on its way to drain tasks_, so a burst of posts wakes
    // the thread only once.
    bool wake_pending_ = false;

    std::mutex cb_mu_;
    std::condition_variable cb_cv_;
    // Listener calls in progress; release waits for this to reach 0. cb_stopped_ bars new ones,
    // and once set it is never cleared.
    int cb_active_ = 0;
    bool cb_stopped_ = false;

    mutable std::mutex mu_;  // state and what the getters read
    State state_ = State::New;
    bool have_pair_ = false;
    std::string pair_local_, pair_remote_, cand_local_, cand_remote_;
    std::string remote_ufrag_;  // the one set_remote accepted

    // Makes a second start() fail.
    std::atomic<bool> started_{false};
    std::atomic<bool> open_{false};  // SRTP keyed and not failed or closed
    // Makes sure only one teardown task is ever posted, whichever of close, release, stop_quietly
    // or remote_closed comes first.
    std::atomic<bool> teardown_posted_{false};

    // The session's thread only.
    bool remote_set_ = false;
    RemoteParams remote_;
    std::vector<CandidateLine> pending_;
    bool end_of_candidates_ = false;
    bool ice_ok_ = false;
    bool ice_was_ok_ = false;
    // Never cleared: once consent has expired, libnice's later CONNECTED or READY states are
    // ignored.
    bool consent_lost_ = false;
    bool dtls_started_ = false;
    bool dtls_open_ = false;
    bool sctp_up_ = false;
    bool tearing_down_ = false;
    bool loop_quit_ = false;
    // DTLS records received before start_dtls, replayed in order when it runs.
    std::vector<std::vector<uint8_t>> early_;
    // Ids of one-shot GLib timers on ctx_; 0 means none is armed.
    guint dtls_timer_ = 0, connect_timer_ = 0, disconnected_timer_ = 0, close_timer_ = 0;
    unsigned srtp_errors_ = 0;
    // Counts candidates that pass add_remote_candidate's filters, capped at kMaxRemoteCandidates +
    // 1.
    std::atomic<unsigned> remote_candidates_{0};

    // DTLS hands its records to ice_send on whichever thread wrote them, which may be an SCTP
    // timer thread as well as the session thread.
    DtlsTransport dtls_{[this](const uint8_t* d, size_t n) { ice_send(d, n); }};
    SrtpContext srtp_;
    std::shared_ptr<SctpAssociation> sctp_;
};

IceCore::~IceCore()
{
    // After a finished teardown agent_ is already null; this only frees an agent whose close never
    // completed, or one from an init that failed early.
    if (agent_)
        g_object_unref(agent_);
    if (loop_)
        g_main_loop_unref(loop_);
    if (ctx_)
        g_main_context_unref(ctx_);
}

bool IceCore::init()
{
    // Both are once per process and slow the first time; here they cost the
    // caller once instead of stalling a handshake (and consent) later.
    fingerprint_ = dtls_local_fingerprint();
    if (fingerprint_.empty() || !srtp_library_init())
        return false;
    end_threads_at_exit();
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Trickle lets candidates reach the agent one by one. Consent freshness is what drives the
    // FAILED state handled in on_ice_state.
    agent_ = nice_agent_new_full(
        ctx_, NICE_COMPATIBILITY_RFC5245,
        static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE | NICE_AGENT_OPTION_CONSENT_FRESHNESS));
    if (!agent_)
        return false;
    // We answer, so we are the controlled agent. UPnP would multicast SSDP.
    g_object_set(agent_, "controlling-mode", FALSE, "upnp", FALSE, "ice-tcp", config_.ice_tcp ? TRUE : FALSE,
                 "ice-udp", TRUE, nullptr);
    // Adding local addresses limits gathering to them; a text that does not parse is logged and
    // skipped, not treated as fatal.
    for (const auto& a : config_.local_addresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (nice_address_set_from_string(&addr, a.c_str()))
            nice_agent_add_local_address(agent_, &addr);
        else
            my_zlog_warn("ice: ignoring local address %s", a.c_str());
    }
    // One component only, because RTCP is multiplexed with RTP.
    stream_ = nice_agent_add_stream(agent_, 1);
    if (stream_ == 0)
        return false;
    // The range is applied only when it is set and not reversed; otherwise libnice picks the
    // ports.
    if (config_.port_range_begin != 0 && config_.port_range_end >= config_.port_range_begin)
        nice_agent_set_port_range(agent_, stream_, 1, config_.port_range_begin, config_.port_range_end);
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    // libnice hands back strings that belong to us: they are copied and then freed with g_free.
    if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd))
        return false;
    ufrag_ = ufrag;
    pwd_ = pwd;
    g_free(ufrag);
    g_free(pwd);

    // Raw `this` as signal data; teardown disconnects every handler by that pointer before the
    // agent is closed.
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(cb_candidate), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(cb_gathering_done), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(cb_state), this);
    g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(cb_pair), this);
    // Received data is delivered on ctx_, so cb_recv runs on the session thread.
    nice_agent_attach_recv(agent_, stream_, 1, ctx_, cb_recv, this);

    // The thread ends itself once the layers are closed, so neither close()
    // nor the destructor waits for it; the registry joins it afterwards.
    std::lock_guard<std::mutex> lock(s_threads.mu);
    reap_locked();
    SessionThread& entry = s_threads.threads.emplace_back();
    entry.core = weak_from_this();
    // The thread gets its own shared_ptr, which keeps the core alive after the IceSession is gone
    // and until thread_main lets it go.
    entry.thread = std::thread(thread_main, shared_from_this(), &entry);
    return true;
}

void IceCore::thread_main(std::shared_ptr<IceCore> self, SessionThread* entry)
{
    t_session_thread = true;
    self->ice_thread_ = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "rtc-ice");
    // Makes ctx_ this thread's default context, so sources libnice creates while running here
    // attach to it.
    g_main_context_push_thread_default(self->ctx_);
    // Runs until finish_close quits the loop.
    g_main_loop_run(self->loop_);
    // Let libnice finish what its last sources hold, within reason.
    for (int i = 0; i < 100 && g_main_context_iteration(self->ctx_, FALSE); i++) {
    }
    g_main_context_pop_thread_default(self->ctx_);
    // This may be the last reference: the core is then destroyed here, on its own thread, before
    // the thread reports itself done.
    self.reset();
    // OpenSSL's per-thread state goes now, not in a destructor after the
    // count below says we are done.
    OPENSSL_thread_stop();
    std::lock_guard<std::mutex> lock(s_threads.mu);
    // After this line the entry may be reaped at any time, so the thread must not touch it again.
    entry->done = true;
    s_threads.cv.notify_all();
}

// Our own queue in front of the GLib source, so every hand-over between
// threads goes through a lock that race checkers see.
void IceCore::post(std::function<void()> fn)
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(tasks_mu_);
        tasks_.push_back(std::move(fn));
        // Only a post that finds no wake pending makes a source; the tasks it drains include every
        // post made in the meantime.
        wake = !wake_pending_;
        wake_pending_ = true;
    }
    if (!wake)
        return;
    GSource* s = g_idle_source_new();
    // Idle sources default to a lower priority; the default priority keeps posted tasks from
    // waiting behind busy I/O and timers.
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
            static_cast<IceCore*>(p)->run_tasks();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(s, ctx_);
    g_source_unref(s);
}

// Swaps the queue out under the lock and runs the tasks outside it, so a task can post again.
// Clearing wake_pending_ before they run means such a post gets a fresh source.
void IceCore::run_tasks()
{
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasks_mu_);
        tasks.swap(tasks_);
        wake_pending_ = false;
    }
    for (auto& t : tasks)
        t();
}

// Runs f against the listener unless callbacks have been stopped. The call is made outside cb_mu_,
// so a callback may itself call close(), which takes that lock.
template <typename F>
void IceCore::deliver(F&& f)
{
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        if (cb_stopped_)
            return;
        cb_active_++;
    }
    f(listener_);
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        cb_active_--;
    }
    // Wakes a release() waiting for cb_active_ to drop to 0.
    cb_cv_.notify_all();
}

// One-shot timer on ctx_. The heap Timer is freed by the destroy notify whether the source fires
// or is cancelled.
guint IceCore::add_timer(guint ms, void (IceCore::*fn)())
{
    struct Timer {
        IceCore* self;
        void (IceCore::*fn)();
    };
    GSource* s = g_timeout_source_new(ms);
    g_source_set_callback(
        s,
        [](gpointer p) -> gboolean {
            auto* t = static_cast<Timer*>(p);
            (t->self->*(t->fn))();
            return G_SOURCE_REMOVE;
        },
        new Timer{this, fn}, [](gpointer p) { delete static_cast<Timer*>(p); });
    guint id = g_source_attach(s, ctx_);
    g_source_unref(s);
    return id;
}

void IceCore::cancel_timer(guint* id)
{
    // Accepts ids of timers that have already fired. Handlers zero their own id first, because a
    // fired source no longer exists.
    if (*id == 0)
        return;
    GSource* s = g_main_context_find_source_by_id(ctx_, *id);
    if (s)
        g_source_destroy(s);
    *id = 0;
}

// ---- public operations, on the caller's thread ----

int IceCore::start()
{
    // The exchange means exactly one caller goes on, even when start races with itself.
    if (started_.exchange(true))
        return -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == State::Closed)
            return -1;
    }
    post([this] { do_start(); });
    return 0;
}

LocalParams IceCore::local_params() const
{
    LocalParams p;
    p.ice_ufrag = ufrag_;
    p.ice_pwd = pwd_;
    p.fingerprint_algorithm = "sha-256";
    p.fingerprint = fingerprint_;
    return p;
}

// Returns 0 when the parameters are accepted or repeat the ones already accepted, and -1
// otherwise.
int IceCore::set_remote(const RemoteParams& remote)
{
    if (remote.ice_ufrag.empty() || remote.ice_pwd.empty() || remote.fingerprint.empty() ||
        remote.fingerprint_algorithm.empty())
        return -1;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == State::Closed || state_ == State::Failed)
            return -1;
        // A repeat with the same ufrag returns 0 without posting again; a different ufrag would be
        // an ICE restart, which this session refuses with -1.
        if (!remote_ufrag_.empty())
            return remote_ufrag_ == remote.ice_ufrag ? 0 : -1;  // no ICE restart: a new offer gets a new session
        remote_ufrag_ = remote.ice_ufrag;
    }
    // Copies `remote` into the task. Candidates posted later queue behind it, so they are applied
    // after the credentials.
    post([this, remote] { do_set_remote(remote); });
    return 0;
}

int IceCore::add_remote_candidate(const std::string& candidate)
{
    std::string line = candidate;
    // Strips trailing CR, LF and blanks, so a line copied with its SDP ending still parses.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    // Returns 0 and posts nothing when teardown has already been posted.
    if (line.empty() || line == "a=end-of-candidates") {
        if (!teardown_posted_)
            post([this] { do_end_of_candidates(); });
        return 0;
    }
    CandidateLine c;
    // A line that does not parse returns -1 even after close; the checks below it return 0.
    if (!parse_candidate(line, &c))
        return -1;
    if (teardown_posted_)
        return 0;  // closed: nothing will read it
    if (c.component != 1)
        return 0;  // RTCP is multiplexed: a second component has nothing to do
    if (!is_ip_literal(c.address)) {
        // An mDNS name: nothing here resolves them.
        my_zlog_info("ice: skipping remote candidate with a host name");
        return 0;
    }
    // n is this candidate's position among those that passed the filters. Positions 0 to 63 are
    // used, so 64 candidates are taken; the warning is logged once, when n equals 64.
    const unsigned n = remote_candidates_.fetch_add(1, std::memory_order_relaxed);
    if (n >= kMaxRemoteCandidates) {
        remote_candidates_.store(kMaxRemoteCandidates + 1, std::memory_order_relaxed);  // no wrap
        if (n == kMaxRemoteCandidates)
            my_zlog_warn("ice: more than %u remote candidates; ignoring the rest", kMaxRemoteCandidates);
        return 0;
    }
    post([this, c] { do_add_candidate(c); });
    return 0;
}

int IceCore::ice_send(const uint8_t* data, size_t len)
{
    // Shared, so senders on several threads run at the same time while finish_close waits for them
    // before clearing the agent.
    std::shared_lock<std::shared_mutex> lock(agent_mu_);
    if (!agent_)
        return -1;
    gint n = nice_agent_send(agent_, stream_, 1, static_cast<guint>(len), reinterpret_cast<const gchar*>(data));
    // nice_agent_send returns the bytes it sent; anything short of the whole datagram counts as a
    // failure.
    return n == static_cast<gint>(len) ? 0 : -1;
}

int IceCore::send_rtp(const uint8_t* data, size_t len)
{
    // The acquire load pairs with the store in on_dtls_open that follows srtp_.init, so a sender
    // that sees true also sees keyed contexts. The result is -1 when the session is not open and
    // -2 when protecting or sending fails.
    if (!open_.load(std::memory_order_acquire))
        return -1;
    // A stack buffer sized for the largest packet plus the largest SRTP overhead.
    uint8_t buf[kSrtpMaxPacket + kSrtpMaxOverhead];
    size_t n = 0;
    if (srtp_.protect_rtp(data, len, buf, &n) != 0)
        return -2;
    return ice_send(buf, n) == 0 ? 0 : -2;
}

int IceCore::send_rtcp(const uint8_t* data, size_t len)
{
    if (!open_.load(std::memory_order_acquire))
        return -1;
    uint8_t buf[kSrtpMaxPacket + kSrtpMaxOverhead];
    size_t n = 0;
    if (srtp_.protect_rtcp(data, len, buf, &n) != 0)
        return -2;
    return ice_send(buf, n) == 0 ? 0 : -2;
}

State IceCore::state() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

bool IceCore::selected_pair(std::string* local, std::string* remote) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!have_pair_)
        return false;
    *local = pair_local_;
    *remote = pair_remote_;
    return true;
}

bool IceCore::selected_candidates(std::string* local, std::string* remote) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!have_pair_)
        return false;
    *local = cand_local_;
    *remote = cand_remote_;
    return true;
}

// Closes from the caller's thread. The listener hears on_state(Closed) there, directly, but only
// on the first close and only when callbacks were not already stopped.
void IceCore::close()
{
    bool notify;
    {
        std::lock_guard<std::mutex> lock(mu_);
        notify = state_ != State::Closed;
        state_ = State::Closed;
    }
    open_ = false;
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        stopped = cb_stopped_;
        // Set before teardown is posted, so no listener call starts after this point.
        cb_stopped_ = true;  // nothing starts on the session's thread from now on
    }
    if (!teardown_posted_.exchange(true))
        post([this] { teardown(); });
    if (notify && !stopped)
        listener_->on_state(State::Closed);
}

// Called from ~IceSession. It never notifies the listener; it waits until no callback is still
// running in it.
void IceCore::release()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = State::Closed;
    }
    open_ = false;
    std::unique_lock<std::mutex> lock(cb_mu_);
    cb_stopped_ = true;
    // cb_mu_ is still held while posting; post takes only tasks_mu_, so the locks are always taken
    // in that order.
    if (!teardown_posted_.exchange(true))
        post([this] { teardown(); });
    // The listener may go away with us: let a callback that runs on the
    // session's thread finish first (unless that is where we are).
    if (!on_ice_thread())
        cb_cv_.wait(lock, [this] { return cb_active_ == 0; });
}

// Used by end_all_sessions at exit: it stops the session like release but does not wait, since the
// caller waits on the threads instead.
void IceCore::stop_quietly()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        state_ = State::Closed;
    }
    open_ = false;
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        cb_stopped_ = true;
    }
    if (!teardown_posted_.exchange(true))
        post([this] { teardown(); });
}

// ---- the session's thread ----

void IceCore::do_start()
{
    // Posted tasks can run after teardown has started; each handler here returns early in that
    // case.
    if (tearing_down_)
        return;
    bool have_stun = false;
    for (const auto& url : config_.ice_servers) {
        IceServer s;
        std::string why;
        if (!parse_ice_server(url, &s, &why)) {
            my_zlog_warn("ice: ignoring ICE server %s: %s", redact_ice_server(url).c_str(), why.c_str());
            continue;
        }
        // Name lookup blocks this session's thread, and only this one.
        std::string ip = resolve(s.host, s.tcp);
        if (ip.empty()) {
            my_zlog_warn("ice: cannot resolve ICE server %s", redact_ice_server(url).c_str());
            continue;
        }
        if (s.kind == IceServer::Kind::Stun) {
            // Only the first usable STUN server is set; every TURN server is added as a relay.
            if (have_stun)
                continue;  // libnice asks one STUN server; TURN servers answer binding requests too
            g_object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", static_cast<guint>(s.port), nullptr);
            have_stun = true;
        } else {
            nice_agent_set_relay_info(agent_, stream_, 1, ip.c_str(), s.port, s.user.c_str(), s.password.c_str(),
                                      s.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
        }
    }
    if (!nice_agent_gather_candidates(agent_, stream_))
        fail("ice", "cannot gather candidates");
}

// Sets the credentials, moves to Connecting and starts the connect timer. It then flushes the
// candidates that came earlier and, last, any end-of-candidates seen before.
void IceCore::do_set_remote(const RemoteParams& remote)
{
    if (tearing_down_)
        return;
    remote_ = remote;
    remote_set_ = true;
    if (!nice_agent_set_remote_credentials(agent_, stream_, remote.ice_ufrag.c_str(), remote.ice_pwd.c_str())) {
        fail("ice", "remote credentials refused");
        return;
    }
    set_state(State::Connecting);
    connect_timer_ = add_timer(kConnectTimeoutMs, &IceCore::on_connect_timeout);
    // A server must be ready for the client's hello as soon as it comes.
    if (remote.role == DtlsRole::Server)
        start_dtls();
    std::vector<CandidateLine> pending;
    pending.swap(pending_);
    for (const auto& c : pending)
        add_to_agent(c);
    if (end_of_candidates_)
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void IceCore::do_add_candidate(const CandidateLine& c)
{
    if (tearing_down_)
        return;
    // Candidates that arrive before the remote parameters wait in pending_ so that they reach the
    // agent after its credentials.
    if (!remote_set_) {
        pending_.push_back(c);
        return;
    }
    add_to_agent(c);
}

void IceCore::do_end_of_candidates()
{
    if (tearing_down_)
        return;
    end_of_candidates_ = true;
    if (remote_set_)
        nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void IceCore::add_to_agent(const CandidateLine& c)
{
    NiceCandidate* nc = to_nice(c, stream_);
    if (!nc)
        return;
    // The candidate is freed right after the call; added < 1 means libnice took none of it, which
    // is logged and does not fail the session.
    GSList* list = g_slist_append(nullptr, nc);
    int added = nice_agent_set_remote_candidates(agent_, stream_, 1, list);
    g_slist_free(list);
    nice_candidate_free(nc);
    if (added < 1)
        my_zlog_info("ice: remote candidate %s not used", format_candidate(c).c_str());
}

void IceCore::cb_candidate(NiceAgent*, NiceCandidate* c, gpointer p)
{
    auto* self = static_cast<IceCore*>(p);
    // Component 1 only, as in every handler here.
    if (c->component_id != 1)
        return;
    std::string line = format_candidate(from_nice(c));
    auto fn = [self, line] {
        if (!self->tearing_down_)
            self->deliver([&](Listener* l) { l->on_local_candidate(line); });
    };
    // Run inline on the session thread and posted there otherwise, so the listener always hears
    // about candidates from the session thread.
    if (self->on_ice_thread())
        fn();
    else
        self->post(fn);
}

void IceCore::cb_gathering_done(NiceAgent*, guint, gpointer p)
{
    auto* self = static_cast<IceCore*>(p);
    auto fn = [self] {
        if (!self->tearing_down_)
            self->deliver([](Listener* l) { l->on_gathering_done(); });
    };
    if (self->on_ice_thread())
        fn();
    else
        self->post(fn);
}

void IceCore::cb_state(NiceAgent*, guint, guint component, guint state, gpointer p)
{
    auto* self = static_cast<IceCore*>(p);
    if (component != 1)
        return;
    if (self->on_ice_thread())
        self->on_ice_state(state);
    else
        self->post([self, state] { self->on_ice_state(state); });
}

void IceCore::cb_pair(NiceAgent*, guint, guint component, NiceCandidate* l, NiceCandidate* r, gpointer p)
{
    auto* self = static_cast<IceCore*>(p);
    if (component != 1)
        return;
    CandidateLine lc = from_nice(l), rc = from_nice(r);
    std::string le = endpoint_text(&l->addr), re = endpoint_text(&r->addr);
    {
        // Written under mu_ on whatever thread emits the signal, because the getters read these
        // fields from other threads.
        std::lock_guard<std::mutex> lock(self->mu_);
        self->have_pair_ = true;
        self->pair_local_ = le;
        self->pair_remote_ = re;
        self->cand_local_ = format_candidate(lc);
        self->cand_remote_ = format_candidate(rc);
    }
    my_zlog_info("ice: selected pair %s %s %s -> %s %s", lc.transport.c_str(), lc.type.c_str(), le.c_str(),
                 rc.type.c_str(), re.c_str());
}

void IceCore::cb_recv(NiceAgent*, guint, guint component, guint len, gchar* buf, gpointer p)
{
    auto* self = static_cast<IceCore*>(p);
    // buf is valid only during this call; on_datagram copies what it keeps.
    if (component == 1 && !self->tearing_down_)
        self->on_datagram(reinterpret_cast<const uint8_t*>(buf), len);
}

// Maps libnice component states onto the session. CONNECTED or READY marks ICE working. FAILED
// before any success fails the session, while FAILED after one means consent has expired.
void IceCore::on_ice_state(guint s)
{
    if (tearing_down_)
        return;
    switch (s) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
        if (consent_lost_)
            break;  // answers again, but nothing may be sent on the pair
        ice_ok_ = true;
        ice_was_ok_ = true;
        if (remote_set_ && remote_.role == DtlsRole::Client && !dtls_started_)
            start_dtls();
        maybe_connected();
        break;
    case NICE_COMPONENT_STATE_FAILED:
        ice_ok_ = false;
        if (!ice_was_ok_) {
            fail("ice", "no candidate pair works");
            break;
        }
        if (consent_lost_)
            break;  // told already
        consent_lost_ = true;
        my_zlog_warn("ice: consent to send expired; the peer stopped answering");
        // Consent lost before all layers were up cannot recover, so it fails at once. Once
        // Connected it becomes Disconnected, and Failed follows after s_disconnected_timeout_ms:
        // with the default, about 20 s after the expiry.
        if (state() != State::Connected) {
            fail("ice", "consent expired before the connection was up");
            break;
        }
        set_state(State::Disconnected);
        if (disconnected_timer_ == 0)
            disconnected_timer_ = add_timer(s_disconnected_timeout_ms, &IceCore::on_disconnected_timeout);
        break;
    default:
        break;
    }
}

void IceCore::on_datagram(const uint8_t* data, size_t len)
{
    switch (classify_packet(data, len)) {
    case Packet::Dtls:
        on_dtls_datagram(data, len);
        break;
    case Packet::Rtp:
    case Packet::Rtcp: {
        if (!open_.load(std::memory_order_acquire) || len > kSrtpMaxPacket + kSrtpMaxOverhead)
            return;
        // Classified again to tell RTCP from RTP for the unprotect call and the listener callback.
        const bool rtcp = classify_packet(data, len) == Packet::Rtcp;
        uint8_t buf[kSrtpMaxPacket + kSrtpMaxOverhead];
        // unprotect works in place, and libnice's buffer is not ours to change, so a copy is
        // taken; the size check above keeps it within buf.
        std::memcpy(buf, data, len);
        size_t n = len;
        int r = rtcp ? srtp_.unprotect_rtcp(buf, &n) : srtp_.unprotect_rtp(buf, &n);
        if (r != 0) {
            // Replays and late duplicates are normal; say something once in a while.
            if (srtp_errors_++ % 100 == 0)
                my_zlog_warn("srtp: dropped an inbound %s packet that does not authenticate (%u so far)",
                             rtcp ? "RTCP" : "RTP", srtp_errors_);
            return;
        }
        if (rtcp)
            deliver([&](Listener* l) { l->on_rtcp(buf, n); });
        else
            deliver([&](Listener* l) { l->on_rtp(buf, n); });
        break;
    }
    default:
        break;  // STUN is libnice's; anything else is not ours
    }
}

void IceCore::on_dtls_datagram(const uint8_t* data, size_t len)
{
    // Before start_dtls up to kMaxEarlyRecords are kept and the rest are dropped; the peer's
    // retransmission brings them again.
    if (!dtls_started_) {
        if (early_.size() < kMaxEarlyRecords)
            early_.emplace_back(data, data + len);
        return;
    }
    std::vector<std::vector<uint8_t>> app;
    DtlsTransport::Status before = dtls_.status();
    DtlsTransport::Status now = dtls_.on_datagram(data, len, &app);
    after_dtls(before, now);
    // Application data from DTLS is SCTP; with no association, or once teardown has begun, it is
    // dropped.
    if (sctp_ && !tearing_down_)
        for (const auto& a : app)
            sctp_->input(a.data(), a.size());
}

void IceCore::start_dtls()
{
    if (dtls_started_)
        return;
    dtls_started_ = true;
    // after_dtls is told the state was Idle, so the first Handshaking arms the retransmission
    // timer.
    DtlsTransport::Status now = dtls_.start(remote_.role, remote_.fingerprint_algorithm, remote_.fingerprint);
    after_dtls(DtlsTransport::Status::Idle, now);
    std::vector<std::vector<uint8_t>> early;
    early.swap(early_);
    for (const auto& d : early)
        if (!tearing_down_)
            on_dtls_datagram(d.data(), d.size());
}

// Reacts to a DTLS state change.
void IceCore::after_dtls(DtlsTransport::Status before, DtlsTransport::Status now)
{
    using S = DtlsTransport::Status;
    // Each datagram can move the retransmission deadline, so the timer is set again for every call
    // made while handshaking.
    if (now == S::Handshaking)
        schedule_dtls_timer();
    if (before == now)
        return;
    cancel_timer(&dtls_timer_);
    if (now == S::Handshaking)
        schedule_dtls_timer();
    else if (now == S::Open && !dtls_open_)
        on_dtls_open();
    else if (now == S::Failed)
        fail("dtls", dtls_.failure());
    else if (now == S::Closed)
        remote_closed();
}

void IceCore::schedule_dtls_timer()
{
    cancel_timer(&dtls_timer_);
    long ms = dtls_.timeout_ms();
    // -1 means no timer is running, and none is armed.
    if (ms >= 0)
        dtls_timer_ = add_timer(static_cast<guint>(ms), &IceCore::on_dtls_timer);
}

void IceCore::on_dtls_timer()
{
    // The source has already fired and is gone.
    dtls_timer_ = 0;
    if (tearing_down_)
        return;
    DtlsTransport::Status before = dtls_.status();
    after_dtls(before, dtls_.on_timeout());
}

void IceCore::on_dtls_open()
{
    dtls_open_ = true;
    SrtpProfile profile;
    std::vector<uint8_t> local, remote;
    const char* profile_name = "none";
    // Without an SRTP profile DTLS is still up, but open_ stays false, so send_rtp returns -1 and
    // inbound media is dropped.
    if (dtls_.srtp_keys(&profile, &local, &remote)) {
        if (srtp_.init(profile, local, remote) != 0) {
            // Key material is wiped from these copies whether srtp_.init succeeds or not.
            std::fill(local.begin(), local.end(), 0);
            std::fill(remote.begin(), remote.end(), 0);
            fail("srtp", "cannot create the SRTP contexts");
            return;
        }
        std::fill(local.begin(), local.end(), 0);
        std::fill(remote.begin(), remote.end(), 0);
        profile_name = profile == SrtpProfile::AeadAes128Gcm ? "AEAD_AES_128_GCM" : "AES_CM_128_HMAC_SHA1_80";
        // Set only after the contexts are keyed; senders on other threads read this flag.
        open_ = true;
    } else {
        my_zlog_warn("dtls: the peer negotiated no SRTP profile; no media can flow");
    }
    my_zlog_info("dtls: handshake done as %s, cipher %s, SRTP %s",
                 remote_.role == DtlsRole::Client ? "client" : "server", dtls_.cipher().c_str(), profile_name);
    if (remote_.sctp) {
        // The association's callbacks hold a weak pointer, so they may run on its own threads
        // without keeping the core alive, and they do nothing once it is gone.
        std::weak_ptr<IceCore> weak = shared_from_this();
        sctp_ = SctpAssociation::create(
            [weak](const uint8_t* d, size_t n) {
                if (auto self = weak.lock())
                    self->dtls_.write(d, n);
            },
            [weak](SctpAssociation::Event ev) {
                if (auto self = weak.lock())
                    self->post([raw = self.get(), ev] { raw->on_sctp_event(ev); });
            },
            [weak](std::function<void()> task) {
                if (auto self = weak.lock())
                    self->post(std::move(task));
            });
        if (sctp_->start(remote_.sctp_local_port, remote_.sctp_remote_port) != 0) {
            fail("sctp", "cannot start the association");
            return;
        }
    }
    maybe_connected();
}

void IceCore::on_sctp_event(SctpAssociation::Event ev)
{
    if (tearing_down_)
        return;
    switch (ev) {
    case SctpAssociation::Event::Up:
        my_zlog_info("sctp: association up");
        sctp_up_ = true;
        maybe_connected();
        break;
    case SctpAssociation::Event::Ended:
        my_zlog_info("sctp: the peer ended the association");
        remote_closed();
        break;
    case SctpAssociation::Event::Failed:
        fail("sctp", "the association could not be set up");
        break;
    }
}

void IceCore::maybe_connected()
{
    // Connected needs a working ICE pair, an open DTLS session and, when SCTP was asked for, an
    // association that is up.
    if (!ice_ok_ || !dtls_open_ || (remote_.sctp && !sctp_up_))
        return;
    cancel_timer(&connect_timer_);
    State s = state();
    if (s == State::Connecting || s == State::Disconnected)
        set_state(State::Connected);
}

void IceCore::on_connect_timeout()
{
    connect_timer_ = 0;
    if (tearing_down_ || state() != State::Connecting)
        return;
    // Names the first layer that never came up: "ICE" if no pair ever worked, then "DTLS", then
    // "SCTP".
    const char* stage = !ice_was_ok_ ? "ICE" : !dtls_open_ ? "DTLS" : "SCTP";
    fail("ice", std::string("connection timed out in ") + stage);
}

void IceCore::on_disconnected_timeout()
{
    disconnected_timer_ = 0;
    if (!tearing_down_)
        fail("ice", "the connection is lost");
}

// Rules: no repeat of the same state, nothing after Closed, and nothing after Failed except
// Closed. The listener is told outside mu_.
void IceCore::set_state(State s)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (state_ == s || state_ == State::Closed || (state_ == State::Failed && s != State::Closed))
            return;
        state_ = s;
    }
    deliver([s](Listener* l) { l->on_state(s); });
}

// Fails once. It stops media and every timer but does not tear the session down, which waits for
// close() or release().
void IceCore::fail(const char* layer, const std::string& why)
{
    State s = state();
    if (s == State::Failed || s == State::Closed)
        return;
    my_zlog_error("%s: %s", layer, why.c_str());
    open_ = false;
    cancel_timer(&connect_timer_);
    cancel_timer(&disconnected_timer_);
    cancel_timer(&dtls_timer_);
    set_state(State::Failed);
}

// The peer ended DTLS or SCTP. The listener hears Closed through set_state before callbacks are
// stopped, then teardown is posted.
void IceCore::remote_closed()
{
    open_ = false;
    set_state(State::Closed);
    {
        std::lock_guard<std::mutex> lock(cb_mu_);
        cb_stopped_ = true;
    }
    if (!teardown_posted_.exchange(true))
        post([this] { teardown(); });
}

void IceCore::teardown()
{
    if (tearing_down_)
        return;
    tearing_down_ = true;
    open_ = false;
    cancel_timer(&connect_timer_);
    cancel_timer(&disconnected_timer_);
    cancel_timer(&dtls_timer_);
    // SCTP is closed before DTLS because its last packet still needs DTLS to go out.
    if (sctp_) {
        sctp_->close();  // the ABORT still goes out over DTLS
        sctp_.reset();
    }
    dtls_.close();
    g_signal_handlers_disconnect_by_data(agent_, this);
    // Releases TURN allocations; the callback comes on our context.
    nice_agent_close_async(
        agent_, [](GObject*, GAsyncResult*, gpointer p) { static_cast<IceCore*>(p)->finish_close(); }, this);
    // A fallback in case the asynchronous close takes too long; whichever of the two comes first
    // wins in finish_close.
    close_timer_ = add_timer(kCloseTimeoutMs, &IceCore::finish_close);
}

void IceCore::finish_close()
{
    // Reached from both the close callback and the timer; only the first call runs.
    if (loop_quit_)
        return;
    loop_quit_ = true;
    close_timer_ = 0;
    NiceAgent* agent;
    {
        // The unique lock waits for senders that are in nice_agent_send; after it, ice_send sees
        // null and returns -1.
        std::unique_lock<std::shared_mutex> lock(agent_mu_);
        agent = agent_;
        agent_ = nullptr;
    }
    // Detaches the receive callback before the stream is removed, so nothing more reaches cb_recv.
    nice_agent_attach_recv(agent, stream_, 1, ctx_, nullptr, nullptr);
    nice_agent_remove_stream(agent, stream_);
    g_object_unref(agent);
    // Lets thread_main go on to its final cleanup.
    g_main_loop_quit(loop_);
}

// The Session handed out to callers; each call goes to the core, and its destruction runs
// release() so the listener is not called afterwards.
class IceSession final : public Session {
public:
    explicit IceSession(std::shared_ptr<IceCore> core) : core_(std::move(core)) {}
    ~IceSession() override { core_->release(); }

    int start() override { return core_->start(); }
    LocalParams local_params() const override { return core_->local_params(); }
    int set_remote(const RemoteParams& remote) override { return core_->set_remote(remote); }
    int add_remote_candidate(const std::string& candidate) override { return core_->add_remote_candidate(candidate); }
    int send_rtp(const uint8_t* data, size_t len) override { return core_->send_rtp(data, len); }
    int send_rtcp(const uint8_t* data, size_t len) override { return core_->send_rtcp(data, len); }
    State state() const override { return core_->state(); }
    bool selected_pair(std::string* local, std::string* remote) const override
    {
        return core_->selected_pair(local, remote);
    }
    bool selected_candidates(std::string* local, std::string* remote) const override
    {
        return core_->selected_candidates(local, remote);
    }
    void close() override { core_->close(); }

private:
    std::shared_ptr<IceCore> core_;
};

}  // namespace

std::unique_ptr<Session> make_ice_session(const Config& config, Listener* listener)
{
    // Returns nullptr for a missing listener or when init fails. The thread is init's last step,
    // so a failed init leaves no thread behind.
    if (!listener)
        return nullptr;
    auto core = std::make_shared<IceCore>(config, listener);
    if (!core->init()) {
        my_zlog_error("ice: cannot create a session");
        return nullptr;
    }
    return std::make_unique<IceSession>(std::move(core));
}

// Waits until every registered thread is done or the time runs out. Finished threads are reaped in
// either case, and the result says whether all were done.
bool wait_for_sessions_ended(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(s_threads.mu);
    const bool all = s_threads.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] {
        for (const auto& t : s_threads.threads)
            if (!t.done)
                return false;
        return true;
    });
    reap_locked();
    return all;
}

bool on_session_thread()
{
    return t_session_thread;
}

bool end_all_sessions(int timeout_ms)
{
    // Strong references are collected under the lock and stopped outside it, because stop_quietly
    // posts to each thread.
    std::vector<std::shared_ptr<IceCore>> live;
    {
        std::lock_guard<std::mutex> lock(s_threads.mu);
        for (const auto& t : s_threads.threads)
            if (auto core = t.core.lock())
                live.push_back(std::move(core));
    }
    for (const auto& core : live)
        core->stop_quietly();
    // Without this, a thread's self.reset() might not be the last reference, and the core would be
    // destroyed here instead of on its thread.
    live.clear();  // a thread's last reference may be ours
    if (wait_for_sessions_ended(timeout_ms))
        return true;
    std::lock_guard<std::mutex> lock(s_threads.mu);
    size_t left = 0;
    for (const auto& t : s_threads.threads)
        left += t.done ? 0 : 1;
    my_zlog_error("ice: %zu session threads did not end", left);
    return false;
}

void set_disconnected_timeout_for_tests(int ms)
{
    // A value of 0 or below restores the default.
    s_disconnected_timeout_ms = ms > 0 ? static_cast<guint>(ms) : kDisconnectedTimeoutMs;
}

}  // namespace rtc::transport
