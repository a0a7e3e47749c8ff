/*
 * Ties a media transport session to the tracks of one answering peer. create() builds the session
 * around a listener that holds the peer connection weakly. setRemoteDescription() parses an offer,
 * hands the remote parameters to the session and publishes the answer, and sendMedia() carries
 * track output to the session. Transport events arrive through SessionListener and become user
 * callbacks in tasks posted by postLocked(). Those tasks are held back until the answer is queued.
 * mutex_ guards the track list and the state flags.
 */
#include "rtc/peerconnection.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "rtc/log.h"
#include "rtc/rtc.h"
#include "rtc/rtp.h"

namespace rtc {

namespace {

// Depth of transport callbacks on this thread. A peer connection whose
// last reference goes inside one is destroyed on the worker pool instead:
// its session must never be torn down on one of its own threads.
thread_local int t_session_callbacks = 0;

// Counts the current thread as inside a transport callback for the scope's lifetime; the deleter
// in create() reads that count.
struct SessionCallbackScope {
    SessionCallbackScope() { ++t_session_callbacks; }
    ~SessionCallbackScope() { --t_session_callbacks; }
};

uint64_t random64()
{
    std::random_device rd;
    // Two 32-bit draws make 64 bits; the top bit is cleared so the value fits a signed 64-bit
    // integer.
    return (uint64_t(rd()) << 32 | rd()) & 0x7FFFFFFFFFFFFFFFULL;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

// The remote side of the transport from the first accepted section (ICE
// credentials, fingerprint, DTLS role) and any data channel section;
// false without credentials or a fingerprint.
bool remoteParamsOf(const sdp::Description& offer, const std::vector<size_t>& accepted,
                    transport::RemoteParams* remote)
{
    const sdp::Media& tag = offer.media[accepted.front()];
    remote->ice_ufrag = offer.ufragOf(tag);
    remote->ice_pwd = offer.pwdOf(tag);
    const std::string fingerprint = offer.fingerprintOf(tag);
    // The fingerprint is an algorithm and a value split at the first space: "SHA-256 AB:CD" gives
    // algorithm "sha-256" and value "AB:CD". With no space, or only spaces after it, value is npos
    // and the function fails.
    const size_t sp = fingerprint.find(' ');
    const size_t value = sp == std::string::npos ? sp : fingerprint.find_first_not_of(' ', sp);
    if (remote->ice_ufrag.empty() || remote->ice_pwd.empty() || value == std::string::npos)
        return false;
    remote->fingerprint_algorithm = lower(fingerprint.substr(0, sp));
    remote->fingerprint = fingerprint.substr(value);
    remote->role = sdp::weAreDtlsClient(offer.setupOf(tag)) ? transport::DtlsRole::Client
                                                             : transport::DtlsRole::Server;
    for (size_t i : accepted) {
        const sdp::Media& m = offer.media[i];
        if (!m.isApplication())
            continue;
        remote->sctp = true;
        // With several accepted application sections the last one's port and size win; missing
        // attributes fall back to 5000 and 65536.
        remote->sctp_remote_port = m.sctpPort.value_or(5000);
        remote->sctp_max_message_size = m.maxMessageSize.value_or(65536);  // RFC 8841 default
    }
    return true;
}

sdp::AnswerParams answerParamsFor(const transport::LocalParams& local, uint64_t maxMessageSize)
{
    sdp::AnswerParams p;
    p.iceUfrag = local.ice_ufrag;
    p.icePwd = local.ice_pwd;
    p.fingerprintAlgorithm = local.fingerprint_algorithm;
    p.fingerprint = local.fingerprint;
    p.sessionId = random64();
    p.maxMessageSize = maxMessageSize;
    return p;
}

// The candidates inside the offer's accepted sections, each once.
void addOfferedCandidates(transport::Session& session, const sdp::Description& offer,
                          const std::vector<size_t>& accepted)
{
    std::vector<std::string> seen;
    for (size_t i : accepted) {
        for (const auto& c : offer.media[i].candidates) {
            // A candidate repeated across sections is added only once.
            if (std::find(seen.begin(), seen.end(), c) != seen.end())
                continue;
            seen.push_back(c);
            session.add_remote_candidate(c);
        }
    }
}

}  // namespace

class PeerConnection::SessionListener final : public transport::Listener {
public:
    explicit SessionListener(std::weak_ptr<PeerConnection> pc) : pc_(std::move(pc)) {}

    void on_local_candidate(const std::string& candidate) override
    {
        SessionCallbackScope scope;
        // The locked pointer may be the last reference; the scope above makes its release defer
        // the deletion to the worker pool.
        if (auto pc = pc_.lock())
            pc->handleCandidate(candidate);
    }
    void on_gathering_done() override {}
    void on_state(transport::State state) override
    {
        SessionCallbackScope scope;
        if (auto pc = pc_.lock())
            pc->handleState(state);
    }
    void on_rtcp(const uint8_t* data, size_t len) override
    {
        SessionCallbackScope scope;
        if (auto pc = pc_.lock())
            pc->handleRtcp(data, len);
    }
    void on_rtp(const uint8_t*, size_t) override {}  // we only send

private:
    const std::weak_ptr<PeerConnection> pc_;
};

std::shared_ptr<PeerConnection> PeerConnection::create(const Configuration& config, std::string* error)
{
    // The deleter checks the callback depth when the last reference goes. Inside a transport
    // callback the delete is queued on the thread pool; otherwise it happens at once.
    std::shared_ptr<PeerConnection> pc(new PeerConnection(config), [](PeerConnection* p) {
        if (t_session_callbacks > 0)
            ThreadPool::Instance().enqueue([p] { delete p; });
        else
            delete p;
    });
    // The destructor resets the session in its body, before members are destroyed, so this
    // listener outlives the session that calls it.
    pc->listener_ = std::make_unique<SessionListener>(pc);
    pc->session_ = config.plainRtp ? transport::make_plain_rtp_session(config.transport, pc->listener_.get())
                                   : transport::make_ice_session(config.transport, pc->listener_.get());
    if (!pc->session_) {
        if (error)
            *error = "no media transport available";
        // Returning nullptr drops the only reference, so the deleter destroys the half-built
        // object and its destructor closes the session.
        return nullptr;
    }
    if (pc->session_->start() < 0) {
        if (error)
            *error = "media transport failed to start";
        return nullptr;
    }
    return pc;
}

PeerConnection::PeerConnection(const Configuration& config) : config_(config) {}

PeerConnection::~PeerConnection()
{
    // Callbacks are cleared first, so no user callback fires while the session shuts down.
    resetCallbacks();
    if (session_) {
        session_->close();
        session_.reset();
    }
}

std::shared_ptr<Track> PeerConnection::addTrack(sdp::LocalTrack description, int* result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // result is written on every path, so callers must pass a non-null pointer.
    if (closed_) {
        *result = RTC_ERR_FAILURE;
        return nullptr;
    }
    // The answer is built from the tracks present when the offer arrives, so the track set is
    // fixed from then on.
    if (remoteSet_) {
        RTC_LOG_ERR("Adding a track after the remote description needs renegotiation, which is not supported");
        *result = RTC_ERR_FAILURE;
        return nullptr;
    }
    for (const auto& t : tracks_) {
        if (t->mid() == description.mid) {
            RTC_LOG_ERR("A track with mid %s already exists", description.mid.c_str());
            *result = RTC_ERR_INVALID;
            return nullptr;
        }
    }
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    // The track holds the peer connection only weakly, so a track kept after the peer connection
    // is gone sends nothing.
    auto send = [weak](message_ptr m) {
        if (auto pc = weak.lock())
            pc->sendMedia(m);
    };
    auto track = std::make_shared<Track>(std::move(send), std::move(description));
    tracks_.push_back(track);
    *result = RTC_ERR_SUCCESS;
    return track;
}

void PeerConnection::removeTrack(const std::shared_ptr<Track>& track)
{
    std::lock_guard<std::mutex> lock(mutex_);
    tracks_.erase(std::remove(tracks_.begin(), tracks_.end(), track), tracks_.end());
}

std::vector<std::shared_ptr<Track>> PeerConnection::tracks() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tracks_;
}

int PeerConnection::setRemoteDescription(const std::string& text, const std::string& type)
{
    if (!type.empty() && type != "offer") {
        RTC_LOG_ERR("Remote description of type %s: only offers are answered", type.c_str());
        return RTC_ERR_FAILURE;
    }
    std::string why;
    auto offer = sdp::parse(text, &why);
    if (!offer) {
        RTC_LOG_ERR("Invalid remote description: %s", why.c_str());
        return RTC_ERR_INVALID;
    }
    const auto accepted = offer->acceptedMedia();
    if (accepted.empty()) {
        RTC_LOG_ERR("Remote description has no usable media section");
        return RTC_ERR_INVALID;
    }
    const sdp::Media& tag = offer->media[accepted.front()];
    transport::RemoteParams remote;
    if (!remoteParamsOf(*offer, accepted, &remote)) {
        RTC_LOG_ERR("Remote description lacks ICE credentials or a DTLS fingerprint");
        return RTC_ERR_INVALID;
    }

    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return RTC_ERR_FAILURE;
        // remoteSet_ is claimed before the slow work below, so a concurrent second call fails here
        // instead of racing. It is released again if the session refuses the parameters.
        if (remoteSet_) {
            RTC_LOG_ERR("A second remote description needs renegotiation, which is not supported");
            return RTC_ERR_FAILURE;
        }
        remoteSet_ = true;
        tracks = tracks_;
    }

    std::vector<sdp::LocalTrack> locals;
    for (const auto& t : tracks)
        locals.push_back(t->description());
    // The answer uses the session's own credentials and is built before set_remote, but it is
    // published only if set_remote succeeds.
    const std::string answer =
        sdp::writeAnswer(*offer, locals, answerParamsFor(session_->local_params(), config_.maxMessageSize));

    if (session_->set_remote(remote) < 0) {
        RTC_LOG_ERR("The media transport refused the remote parameters");
        std::lock_guard<std::mutex> lock(mutex_);
        remoteSet_ = false;
        return RTC_ERR_FAILURE;
    }

    // A track gets negotiated() only for an accepted section with the same mid and kind.
    for (const auto& t : tracks)
        for (size_t i : accepted)
            if (offer->media[i].mid == t->mid() && offer->media[i].type == t->description().kind)
                t->negotiated(offer->media[i]);

    {
        std::lock_guard<std::mutex> lock(mutex_);
        bundleMid_ = tag.mid;
        answerOut_ = true;
        // The answer goes first, then whatever waited for it.
        std::vector<std::function<void()>> held;
        held.swap(held_);
        // answerOut_ is already true, so this task is enqueued directly, ahead of the held tasks
        // queued after it.
        postLocked([answer](PeerConnection& pc) { pc.onLocalDescription.call(answer, "answer"); });
        for (auto& task : held)
            processor_.enqueue(std::move(task));
    }

    addOfferedCandidates(*session_, *offer, accepted);
    return RTC_ERR_SUCCESS;
}

int PeerConnection::addRemoteCandidate(const std::string& candidate)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return RTC_ERR_FAILURE;
        if (!remoteSet_) {
            RTC_LOG_ERR("Got a remote candidate without remote description");
            return RTC_ERR_FAILURE;
        }
    }
    return session_->add_remote_candidate(candidate) < 0 ? RTC_ERR_INVALID : RTC_ERR_SUCCESS;
}

// Callers hold mutex_, because answerOut_ and held_ are read and changed here without locking.
void PeerConnection::postLocked(Task task, bool evenIfClosed)
{
    // Held tasks sit in this object: they must not keep it alive.
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    auto guarded = [weak, task = std::move(task), evenIfClosed] {
        auto self = weak.lock();
        if (!self)
            return;
        // Tasks re-check closed_ when they run, so work posted before a close is dropped;
        // evenIfClosed lets the final Closed notice through.
        if (!evenIfClosed) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->closed_)
                return;
        }
        task(*self);
    };
    if (answerOut_)
        processor_.enqueue(std::move(guarded));
    else
        held_.push_back(std::move(guarded));
}

void PeerConnection::handleCandidate(const std::string& candidate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || candidate.empty())
        return;
    postLocked([candidate](PeerConnection& pc) {
        // The mid is read when the task runs, not when it is posted, so candidates gathered before
        // the answer still get the mid the answer set.
        std::string mid;
        {
            std::lock_guard<std::mutex> lock(pc.mutex_);
            mid = pc.bundleMid_;
        }
        pc.onLocalCandidate.call(candidate, mid);
    });
}

void PeerConnection::handleState(State state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Repeated states are dropped, and after closing nothing more is reported.
    if (closed_ || state == state_)
        return;
    state_ = state;
    // closed_ is set at once, so the task below needs evenIfClosed to run.
    if (state == State::Closed) {
        // The transport ended by itself: tell the tracks, then the user.
        closed_ = true;
        auto tracks = tracks_;
        postLocked(
            [tracks](PeerConnection& pc) {
                for (const auto& t : tracks)
                    t->close();
                pc.onStateChange.call(State::Closed);
            },
            true);
        return;
    }
    if (state == State::Disconnected || state == State::Failed) {
        // The path is gone (consent lost, the connect time-out, a DTLS
        // failure): no track can send on it, so none stays open.
        auto tracks = tracks_;
        postLocked([tracks, state](PeerConnection& pc) {
            for (const auto& t : tracks)
                t->close();
            pc.onStateChange.call(state);
        });
        return;
    }
    postLocked([state](PeerConnection& pc) { pc.onStateChange.call(state); });
    if (state == State::Connected) {
        // Only tracks whose markOpen returns true get onOpen, each in its own task queued after
        // the state change.
        for (const auto& t : tracks_)
            if (t->markOpen())
                postLocked([t](PeerConnection&) { t->onOpen.call(); });
    }
}

void PeerConnection::handleRtcp(const uint8_t* data, size_t size)
{
    for (const auto& t : tracks()) {
        if (!t->isOpen())
            continue;
        std::vector<uint32_t> ssrcs{t->description().ssrc};
        // A track is tried with its description's SSRC, then its RTP config's SSRC if that
        // differs. Only the first one that matches any RTCP is delivered, so a track gets a packet
        // at most once per call.
        if (auto config = t->rtpConfig(); config && config->ssrc != ssrcs.front())
            ssrcs.push_back(config->ssrc);
        for (uint32_t ssrc : ssrcs) {
            auto mine = rtcp::filterFor(data, size, ssrc);
            if (!mine.empty()) {
                t->incoming(mine.data(), mine.size());
                break;
            }
        }
    }
}

void PeerConnection::close()
{
    std::vector<std::shared_ptr<Track>> tracks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        closed_ = true;
        state_ = State::Closed;
        // Tasks still waiting for the answer are discarded and never run.
        held_.clear();
        tracks = tracks_;
    }
    // The session is closed outside the lock, and the Closed state is reported here on the calling
    // thread, not through processor_.
    session_->close();
    for (const auto& t : tracks)
        t->close();
    onStateChange.call(State::Closed);
}

void PeerConnection::resetCallbacks()
{
    onLocalDescription.reset();
    onLocalCandidate.reset();
    onStateChange.reset();
    for (const auto& t : tracks())
        t->resetCallbacks();
}

PeerConnection::State PeerConnection::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool PeerConnection::selectedCandidatePair(std::string* local, std::string* remote) const
{
    return session_->selected_candidates(local, remote);
}

bool PeerConnection::selectedAddresses(std::string* local, std::string* remote) const
{
    return session_->selected_pair(local, remote);
}

bool PeerConnection::sendMedia(const message_ptr& message)
{
    if (!message || message->empty())
        return false;
    // Control messages go out as RTCP and all others as RTP; the result is true only when the
    // session returns 0.
    int r = message->type == Message::Control ? session_->send_rtcp(message->bytes(), message->size())
                                              : session_->send_rtp(message->bytes(), message->size());
    return r == 0;
}

}  // namespace rtc
