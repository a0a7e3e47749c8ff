/*
 * Runs one test call with an external peer process and then feeds it media. PeerCall waits for the
 * peer's offer, builds our session and answer, and relays trickled candidates both ways: remote
 * ones that arrive before the session exists queue in early_, and ours are held until the answer
 * has gone out. MediaPump's thread paces H.264 and Opus packets from the clips, and reads new RTCP
 * from the recorder to resend NACKed packets and skip to a key frame after a PLI or FIR.
 * stats_until polls the peer's statistics until a predicate holds.
 */
#include "peer_call.h"

#include <chrono>

namespace transport_test {

bool channel_open(const testsupport::PeerMessage& m)
{
    return m.str("state") == "open";
}

bool stats_until(testsupport::PeerProcess& peer, const std::function<bool(const testsupport::PeerMessage&)>& pred,
                 int timeout_ms, testsupport::PeerMessage* last)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // The count is taken before sending, so wait_next accepts only a stats reply newer than
        // this request, not an earlier one.
        const size_t from = peer.message_count();
        peer.send("stats");
        testsupport::PeerMessage m;
        if (peer.wait_next("stats", &m, 10000, from)) {
            *last = m;
            if (pred(m))
                return true;
        }
        // A browser's getStats is not free; a few answers a second do.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // On timeout *last keeps the latest reply seen, or stays untouched if none came, so the caller
    // can print it.
    return false;
}

PeerCall::PeerCall(testsupport::PeerProcess* peer, const rtc::transport::Config& config,
                   const AnswerOptions& options)
    : peer_(peer), config_(config), options_(options)
{
}

PeerCall::~PeerCall()
{
    end();
    // Clears the callback set in negotiate, which captures this.
    peer_->on_message(nullptr);
}

void PeerCall::end()
{
    // The session is taken out under mu_ but closed outside it, so on_peer, which also locks mu_,
    // is not held up by close; session() then returns null.
    std::unique_ptr<rtc::transport::Session> s;
    {
        std::lock_guard<std::mutex> lock(mu_);
        s = std::move(session_);
    }
    if (s)
        s->close();
}

bool PeerCall::negotiate(int timeout_ms, std::string* why, const std::function<void(Offer*)>& alter)
{
    testsupport::PeerMessage offer;
    if (!peer_->wait_for("offer", &offer, timeout_ms)) {
        *why = "no offer from the peer";
        return false;
    }
    if (!parse_offer(offer.str("sdp"), &offer_)) {
        *why = "offer does not parse: " + offer.str("sdp");
        return false;
    }
    // alter sees the parsed offer before the answer is built from it.
    if (alter)
        alter(&offer_);
    auto s = rtc::transport::make_ice_session(config_, &recorder_);
    if (!s) {
        *why = "no session";
        return false;
    }
    answer_ = build_answer(offer_, s->local_params(), options_);
    // The sink is installed before start(), so no local candidate is gathered without it.
    recorder_.set_candidate_sink([this](const std::string& c) {
        if (keep_local && !keep_local(c))
            return;
        std::lock_guard<std::mutex> lock(local_mu_);
        // The sink may run on another thread; answered_ decides whether a candidate goes out now
        // or waits in held_local_.
        if (answered_)
            peer_->send_candidate(c, 0);
        else
            held_local_.push_back(c);
    });
    // Both calls must return 0; either failing abandons the new session.
    if (s->start() != 0 || s->set_remote(answer_.remote) != 0) {
        *why = "session refused the offer";
        return false;
    }
    std::vector<std::string> early;
    {
        std::lock_guard<std::mutex> lock(mu_);
        session_ = std::move(s);
        // Candidates queued by on_peer are replayed, and an earlier gathering-done is repeated as
        // the empty candidate, all under mu_ so none slips between queue and session.
        early.swap(early_);
        for (const auto& c : early)
            session_->add_remote_candidate(c);
        if (remote_done_)
            session_->add_remote_candidate("");
    }
    peer_->on_message([this](const testsupport::PeerMessage& m) { on_peer(m); });
    // local_mu_ stays held across the answer and the flush, so the sink can neither send a
    // candidate ahead of the answer nor interleave with the held ones.
    std::lock_guard<std::mutex> lock(local_mu_);
    peer_->send("answer", {{"sdp", answer_.sdp}});
    answered_ = true;
    for (const auto& c : held_local_)
        peer_->send_candidate(c, 0);
    held_local_.clear();
    return true;
}

void PeerCall::on_peer(const testsupport::PeerMessage& m)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (m.type == "candidate") {
        std::string c = m.str("candidate");
        if (keep_remote && !keep_remote(c))
            return;
        // Counts only candidates that pass keep_remote, for describe().
        remote_candidates_++;
        if (session_)
            session_->add_remote_candidate(c);
        else
            early_.push_back(c);
    } else if (m.type == "gathering-done") {
        remote_done_ = true;
        // An empty candidate tells the session the remote side has finished gathering.
        if (session_)
            session_->add_remote_candidate("");
    }
}

std::string PeerCall::describe() const
{
    std::string d = "our states:";
    for (State s : recorder_.states())
        d += std::string(" ") + state_text(s);
    d += "; our candidates: " + std::to_string(recorder_.candidates().size());
    {
        std::lock_guard<std::mutex> lock(mu_);
        d += "; theirs: " + std::to_string(remote_candidates_);
    }
    d += "; the peer said:";
    for (const auto& m : peer_->messages()) {
        d += " " + m.type;
        if (m.type == "state" || m.type == "error")
            d += "(" + m.str("what") + m.str("state") + m.str("message") + ")";
    }
    return d;
}

MediaPump::MediaPump(rtc::transport::Session* session, Recorder* recorder, const Answer& answer,
                     const testsupport::MediaClips& clips)
    : session_(session),
      recorder_(recorder),
      answer_(answer),
      clips_(clips),
      video_(static_cast<uint8_t>(answer.video_pt < 0 ? 0 : answer.video_pt), 0x1234abcd, 4000),
      audio_(static_cast<uint8_t>(answer.audio_pt < 0 ? 0 : answer.audio_pt), 0x5678ef01, 9000)
{
}

MediaPump::~MediaPump()
{
    stop();
}

void MediaPump::start(size_t first_frame)
{
    thread_ = std::thread([this, first_frame] { run(first_frame); });
}

void MediaPump::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

testsupport::RtcpFeedback MediaPump::feedback() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return feedback_;
}

std::set<uint16_t> MediaPump::dropped() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
}

void MediaPump::run(size_t first_frame)
{
    using clock = std::chrono::steady_clock;
    // Wraps the start into the clip: first_frame 7 with a 5-frame clip begins at frame 2.
    frame_ = first_frame % clips_.h264.size();
    auto next_video = clock::now(), next_audio = clock::now();
    while (!stop_) {
        handle_rtcp();
        auto now = clock::now();
        if (answer_.video_pt >= 0 && now >= next_video) {
            send_video();
            // 33333 µs is one frame at 30 fps; adding to the schedule rather than to now lets a
            // late loop catch up.
            next_video += std::chrono::microseconds(33333);
        }
        if (answer_.audio_pt >= 0 && now >= next_audio) {
            const auto& f = clips_.opus[audio_frame_++ % clips_.opus.size()];
            auto p = audio_.opus(f, audio_ts_);
            // 960 ticks of the 48 kHz Opus clock are 20 ms.
            audio_ts_ += 960;
            if (session_->send_rtp(p.data(), p.size()) != 0)
                send_failures_++;
            next_audio += std::chrono::milliseconds(20);
        }
        // Wakes at the earlier deadline of the streams in use.
        auto wake = std::min(answer_.video_pt >= 0 ? next_video : next_audio,
                             answer_.audio_pt >= 0 ? next_audio : next_video);
        // Sleeps at most 5 ms so RTCP is read and stop_ noticed promptly.
        std::this_thread::sleep_until(std::min(wake, clock::now() + std::chrono::milliseconds(5)));
    }
}

void MediaPump::send_video()
{
    std::lock_guard<std::mutex> lock(mu_);
    if (want_key_) {
        // A PLI: go on from the next key frame of the clip.
        size_t i = frame_;
        // Steps forward, wrapping, to the next key frame: at frame 5 with key frames at 0 and 8 it
        // resumes at 8.
        while (!clips_.h264_key[i % clips_.h264.size()])
            i++;
        frame_ = i % clips_.h264.size();
        want_key_ = false;
        keyframes_for_pli_++;
    }
    if (clips_.h264_key[frame_])
        keyframes_sent_++;
    auto packets = video_.h264(clips_.h264[frame_], video_ts_);
    frame_ = (frame_ + 1) % clips_.h264.size();
    // 3000 ticks of the 90 kHz video clock are one frame at 30 fps.
    video_ts_ += 3000;
    for (auto& p : packets) {
        add_transport_seq(&p);
        uint16_t seq = testsupport::rtp_seq(p);
        history_[seq] = p;
        // History keyed by sequence number keeps at most 512 packets for NACK resends, evicting
        // the lowest number.
        if (history_.size() > 512)
            history_.erase(history_.begin());
        int n = drop_every_;
        // With n = 40 the 40th, 80th… video packet since start is withheld; it stays in history so
        // a NACK can still bring it.
        if (n > 0 && ++video_packets_ % static_cast<uint64_t>(n) == 0) {
            dropped_.insert(seq);
            continue;
        }
        if (session_->send_rtp(p.data(), p.size()) != 0)
            send_failures_++;
    }
}

void MediaPump::add_transport_seq(std::vector<uint8_t>* packet)
{
    // Only packets whose first byte has neither the extension bit nor a CSRC count take the
    // extension.
    if (answer_.transport_cc_id <= 0 || packet->size() < 12 || ((*packet)[0] & 0x1f) != 0)
        return;  // our packets carry no CSRC or extension of their own
    (*packet)[0] |= 0x10;
    const uint16_t n = transport_seq_++;
    // RFC 8285 one-byte form: one element of two bytes, padded to a word.
    const uint8_t ext[8] = {0xbe, 0xde, 0x00, 0x01, static_cast<uint8_t>(answer_.transport_cc_id << 4 | 1),
                            static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0};
    // The extension goes right after the 12-byte fixed header.
    packet->insert(packet->begin() + 12, ext, ext + 8);
}

void MediaPump::handle_rtcp()
{
    auto fresh = recorder_->rtcp_since(rtcp_seen_);
    if (fresh.empty())
        return;
    // rtcp_seen_ counts recorder packets already consumed, so each is parsed once.
    rtcp_seen_ += fresh.size();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : fresh) {
        size_t nacked_before = feedback_.nacked.size();
        testsupport::read_rtcp(r.data(), r.size(), &feedback_);
        // Resends only the sequence numbers this packet added to nacked; those no longer in
        // history are skipped.
        for (size_t i = nacked_before; i < feedback_.nacked.size(); i++) {
            auto it = history_.find(feedback_.nacked[i]);
            if (it != history_.end() && session_->send_rtp(it->second.data(), it->second.size()) == 0)
                resent_++;
        }
    }
    // Any rise in the PLI plus FIR total asks for a single key frame, however many requests
    // arrived.
    if (feedback_.plis + feedback_.firs > plis_seen_) {
        plis_seen_ = feedback_.plis + feedback_.firs;
        want_key_ = true;
    }
}

}  // namespace transport_test
