// A send-side WebRTC peer connection: answers one remote offer, owns the
// transport session and the tracks, and delivers its callbacks in order
// through a Processor on the worker pool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/callback.h"
#include "rtc/sdp.h"
#include "rtc/threadpool.h"
#include "rtc/track.h"
#include "rtc/transport.h"

namespace rtc {

class PeerConnection final : public std::enable_shared_from_this<PeerConnection> {
public:
    using State = transport::State;

    struct Configuration {
        transport::Config transport;
        bool plainRtp = false;  // tests only
        uint64_t maxMessageSize = 262144;
    };

    // Null when no transport can be made or started.
    static std::shared_ptr<PeerConnection> create(const Configuration& config, std::string* error = nullptr);
    ~PeerConnection();

    // Before the remote description only. Null with `*result` set to
    // RTC_ERR_INVALID or RTC_ERR_FAILURE.
    std::shared_ptr<Track> addTrack(sdp::LocalTrack description, int* result);
    void removeTrack(const std::shared_ptr<Track>& track);
    std::vector<std::shared_ptr<Track>> tracks() const;

    // The remote offer; the answer follows through onLocalDescription.
    int setRemoteDescription(const std::string& text, const std::string& type);
    int addRemoteCandidate(const std::string& candidate);

    // Closes tracks and transport; their callbacks run on this thread.
    void close();
    void resetCallbacks();

    State state() const;
    bool selectedCandidatePair(std::string* local, std::string* remote) const;
    bool selectedAddresses(std::string* local, std::string* remote) const;

    // One RTP (Binary) or RTCP (Control) message onto the transport.
    bool sendMedia(const message_ptr& message);

    synchronized_callback<std::string, std::string> onLocalDescription;  // sdp, type
    synchronized_callback<std::string, std::string> onLocalCandidate;    // candidate, mid
    synchronized_callback<State> onStateChange;

private:
    class SessionListener;
    explicit PeerConnection(const Configuration& config);

    void handleCandidate(const std::string& candidate);
    void handleState(State state);
    void handleRtcp(const uint8_t* data, size_t size);
    // Queues a callback; until the answer is out, callbacks are held so
    // that the answer comes first. Called with mutex_ held.
    using Task = std::function<void(PeerConnection&)>;
    void postLocked(Task task, bool evenIfClosed = false);

    const Configuration config_;
    std::unique_ptr<SessionListener> listener_;  // outlives session_
    std::unique_ptr<transport::Session> session_;
    Processor processor_;

    mutable std::mutex mutex_;
    State state_ = State::New;
    bool closed_ = false;
    bool remoteSet_ = false;
    bool answerOut_ = false;
    std::string bundleMid_;
    std::vector<std::function<void()>> held_;
    std::vector<std::shared_ptr<Track>> tracks_;
};

}  // namespace rtc
