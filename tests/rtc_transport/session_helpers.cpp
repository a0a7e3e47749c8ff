/*
 * Implements Recorder, a transport listener that stores each callback's data under one mutex and
 * wakes waiters through one condition variable, plus builders for configs, remote parameters and
 * raw RTP and RTCP packets. Callbacks append to vectors and then notify; the wait methods block
 * until a condition over that record holds or the timeout passes. The optional candidate sink and
 * state hook are copied under the lock and called after releasing it, so they may call back into
 * the Recorder. Accessors return copies, giving callers a snapshot.
 */
#include "session_helpers.h"

#include <chrono>

namespace transport_test {

// Copying sink_ under the lock lets it run unlocked while set_candidate_sink may replace the
// member.
void Recorder::on_local_candidate(const std::string& candidate)
{
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(mu_);
        candidates_.push_back(candidate);
        sink = sink_;
    }
    // Notifies after unlocking, so woken waiters can take the mutex at once.
    cv_.notify_all();
    if (sink)
        sink(candidate);
}

void Recorder::on_gathering_done()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        gathered_ = true;
    }
    cv_.notify_all();
}

void Recorder::on_state(State state)
{
    std::function<void(State)> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        states_.push_back(state);
        hook = hook_;
    }
    cv_.notify_all();
    if (hook)
        hook(state);
}

void Recorder::on_rtcp(const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        rtcp_.emplace_back(data, data + len);
    }
    cv_.notify_all();
}

void Recorder::on_rtp(const uint8_t* data, size_t len)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        rtp_.emplace_back(data, data + len);
    }
    cv_.notify_all();
}

// Candidates gathered before the sink was set are replayed to it; later ones arrive through
// on_local_candidate.
void Recorder::set_candidate_sink(std::function<void(const std::string&)> sink)
{
    std::vector<std::string> earlier;
    {
        std::lock_guard<std::mutex> lock(mu_);
        sink_ = sink;
        earlier = candidates_;
    }
    if (sink)
        for (const auto& c : earlier)
            sink(c);
}

void Recorder::set_state_hook(std::function<void(State)> hook)
{
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
}

// The lock is released around pred so it can call states(), rtp() and the other locking accessors
// without deadlock. It is re-evaluated after each notify or spurious wakeup; a timeout returns
// pred's final value.
bool Recorder::wait(const std::function<bool()>& pred, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        lock.unlock();
        bool ok = pred();
        lock.lock();
        return ok;
    });
}

// Succeeds if s was ever reported, not only when it is the latest state.
bool Recorder::wait_state(State s, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        for (State x : states_)
            if (x == s)
                return true;
        return false;
    });
}

bool Recorder::wait_gathered(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return gathered_; });
}

std::vector<State> Recorder::states() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
}

std::vector<std::string> Recorder::candidates() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return candidates_;
}

std::vector<std::vector<uint8_t>> Recorder::rtp() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return rtp_;
}

std::vector<std::vector<uint8_t>> Recorder::rtcp() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return rtcp_;
}

// Asking from the current size or beyond gives an empty list. A caller can save rtcp().size() and
// later fetch only the packets that arrived after it.
std::vector<std::vector<uint8_t>> Recorder::rtcp_since(size_t from) const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (from >= rtcp_.size())
        return {};
    return std::vector<std::vector<uint8_t>>(rtcp_.begin() + static_cast<long>(from), rtcp_.end());
}

// Counts every Closed report, so a repeated close shows as more than one.
int Recorder::closed_count() const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (State s : states_)
        n += s == State::Closed;
    return n;
}

const char* state_text(State s)
{
    switch (s) {
    case State::New:
        return "new";
    case State::Connecting:
        return "connecting";
    case State::Connected:
        return "connected";
    case State::Disconnected:
        return "disconnected";
    case State::Failed:
        return "failed";
    case State::Closed:
        return "closed";
    }
    // Returned for values the switch does not name.
    return "?";
}

rtc::transport::Config loopback_config()
{
    rtc::transport::Config c;
    c.local_addresses = {"127.0.0.1"};
    return c;
}

// Only the credentials and fingerprint come from from; role and sctp are taken as given for the
// receiving side.
rtc::transport::RemoteParams remote_of(const rtc::transport::Session& from, rtc::transport::DtlsRole role_of_to,
                                      bool sctp)
{
    rtc::transport::LocalParams l = from.local_params();
    rtc::transport::RemoteParams r;
    r.ice_ufrag = l.ice_ufrag;
    r.ice_pwd = l.ice_pwd;
    r.fingerprint_algorithm = l.fingerprint_algorithm;
    r.fingerprint = l.fingerprint;
    r.role = role_of_to;
    r.sctp = sctp;
    return r;
}

// 0x80 sets version 2 with no padding, extension or CSRCs; masking pt to 7 bits clears the marker.
// Fields are big-endian, e.g. seq 0x0102 gives bytes 1, 2. The payload counts 0, 1, 2 and wraps at
// 256.
std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, size_t payload)
{
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = pt & 0x7f;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; i++) {
        p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
        p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    for (size_t i = 0; i < payload; i++)
        p[12 + i] = static_cast<uint8_t>(i);
    return p;
}

// An 8-byte packet: packet type 201 and a length of 1, which RTCP counts as 32-bit words minus
// one, so two words. The SSRC follows big-endian.
std::vector<uint8_t> rtcp_receiver_report(uint32_t ssrc)
{
    std::vector<uint8_t> p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 4; i++)
        p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

}  // namespace transport_test
