// Fixtures of the rtc suites: a hand-driven clock, a UDP peer on loopback
// and a peer connection over the plain RTP transport with its callbacks
// recorded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/rtc.h"
#include "rtc/threadpool.h"
#include "support/child_process.h"
#include "support/support.h"
#include "support/udp_peer.h"

namespace rtctest {

// Time moves only when the test says; scheduled tasks run only from
// runDue().
class FakeScheduler final : public rtc::Scheduler {
public:
    // The clock starts at 1000 s. wallNow measures elapsed fake time from that same base.
    FakeScheduler() : now_(clock::time_point(std::chrono::seconds(1000))) {}

    clock::time_point now() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }
    // Returns wall_ plus however far now_ has moved since construction. For example, advance(2s)
    // moves the wall clock by 2 s as well.
    std::chrono::system_clock::time_point wallNow() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wall_ + (now_ - clock::time_point(std::chrono::seconds(1000)));
    }
    // Only stores the task. Nothing runs here, even a task that is already due.
    void schedule(clock::time_point when, std::function<void()> task) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back({when, std::move(task)});
    }

    // Moves time without running anything. Due tasks wait for runDue or step.
    void advance(std::chrono::nanoseconds d)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        now_ += d;
    }
    void setWall(std::chrono::system_clock::time_point t)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wall_ = t;
    }
    // Counts every queued task, whether due or not.
    size_t pending() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }
    std::optional<clock::time_point> nextDue() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty())
            return std::nullopt;
        return std::min_element(tasks_.begin(), tasks_.end(),
                                [](const Task& a, const Task& b) { return a.when < b.when; })
            ->when;
    }
    // Runs the tasks that are due, earliest first; returns how many ran.
    int runDue()
    {
        // The earliest task is searched again on each pass. A task scheduled by one that just ran
        // is therefore also run in this call if already due. Among equal times, min_element picks
        // the first queued.
        int ran = 0;
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = std::min_element(tasks_.begin(), tasks_.end(),
                                           [](const Task& a, const Task& b) { return a.when < b.when; });
                if (it == tasks_.end() || it->when > now_)
                    return ran;
                // The task is taken out under the lock, then run with the lock released. A task
                // that calls schedule (as a rescheduling pacer does) would otherwise deadlock on
                // mutex_.
                fn = std::move(it->fn);
                tasks_.erase(it);
            }
            fn();
            ++ran;
        }
    }
    // Advances to the next due task and runs what is due then.
    int step()
    {
        // Jumps now_ forward to the earliest task's time, never backwards, then runs everything
        // due. For example, a pacer run armed 5 ms ahead moves the clock by exactly 5 ms. Returns
        // 0 with time unchanged when nothing is queued.
        auto due = nextDue();
        if (!due)
            return 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (*due > now_)
                now_ = *due;
        }
        return runDue();
    }

private:
    struct Task {
        clock::time_point when;
        std::function<void()> fn;
    };
    // mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    clock::time_point now_;
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::from_time_t(1700000000);
    std::vector<Task> tasks_;
};

using testsupport::UdpPeer;

inline bool isRtcpPacket(const std::vector<uint8_t>& d)
{
    // With RTP and RTCP muxed on one port, a second byte of 192 to 223 marks RTCP. The same byte
    // of an RTP packet carries the marker and payload type.
    return d.size() >= 2 && d[1] >= 192 && d[1] <= 223;
}

// The source tree: ctest's variable when set, else the one this build was configured from.
inline std::string source_dir()
{
    // An unset or empty variable falls back to the path compiled in as VC_SOURCE_DIR.
    const char* src = std::getenv("VC_SOURCE_DIR");
    return src && *src ? src : VC_SOURCE_DIR;
}

inline std::string fixture(const std::string& name)
{
    return testsupport::read_file(source_dir() + "/tests/rtc/data/" + name);
}

// Every callback of one peer connection and its tracks, in order.
class Recorder {
public:
    struct Event {
        // id is the peer connection or track id. text and extra hold the callback's strings, value
        // holds the state or bitrate, and thread is the thread the callback ran on.
        std::string what;  // "description", "candidate", "state", "open", "closed", "error", "pli", "remb"
        int id = 0;
        std::string text, extra;
        int value = 0;
        std::thread::id thread;
    };

    static Event ev(const char* what, int id, std::string text = {}, std::string extra = {}, int value = 0)
    {
        Event e;
        e.what = what;
        e.id = id;
        e.text = std::move(text);
        e.extra = std::move(extra);
        e.value = value;
        return e;
    }

    // The thread is stamped before locking, so it is the callback's thread, not a waiter's.
    void add(Event e)
    {
        e.thread = std::this_thread::get_id();
        // Notified under the lock: a waiter that saw the event may go on
        // to end the test while this thread is still here otherwise.
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    // Returns a copy, so callers can iterate while callbacks keep adding.
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> of(const std::string& what) const
    {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.what == what)
                out.push_back(e);
        return out;
    }
    // pred sees the live events_ under the lock, after each add and once at the start. The result
    // is false only if it still fails at the timeout.
    bool waitFor(std::function<bool(const std::vector<Event>&)> pred, int timeout_ms = 10000) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pred(events_); });
    }
    // Counts events of one kind. Earlier events of that kind count too, so n is a total, not "n
    // more".
    bool waitCount(const std::string& what, size_t n, int timeout_ms = 10000) const
    {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                return size_t(std::count_if(ev.begin(), ev.end(), [&](const Event& e) { return e.what == what; })) >= n;
            },
            timeout_ms);
    }

    // The callbacks ignore a null user pointer. Everything else goes to the Recorder set with
    // rtcSetUserPointer.
    static void onDescription(int pc, const char* sdp, const char* type, void* p)
    {
        if (p) static_cast<Recorder*>(p)->add(ev("description", pc, sdp, type));
    }
    static void onCandidate(int pc, const char* cand, const char* mid, void* p)
    {
        // A null mid is stored as an empty string.
        if (p) static_cast<Recorder*>(p)->add(ev("candidate", pc, cand, mid ? mid : ""));
    }
    static void onState(int pc, rtcState state, void* p)
    {
        if (p) static_cast<Recorder*>(p)->add(ev("state", pc, {}, {}, int(state)));
    }
    static void onOpen(int id, void* p) { if (p) static_cast<Recorder*>(p)->add(ev("open", id)); }
    static void onClosed(int id, void* p) { if (p) static_cast<Recorder*>(p)->add(ev("closed", id)); }
    static void onError(int id, const char* error, void* p) { if (p) static_cast<Recorder*>(p)->add(ev("error", id, error)); }
    static void onPli(int tr, void* p) { if (p) static_cast<Recorder*>(p)->add(ev("pli", tr)); }
    static void onRemb(int tr, unsigned int bitrate, void* p)
    {
        if (p) static_cast<Recorder*>(p)->add(ev("remb", tr, {}, {}, int(bitrate)));
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// A recorder that lives to the end of the process: a deleted connection may
// still be inside a callback (delete does not wait for it).
inline Recorder& newRecorder()
{
    // The vector is allocated and never freed, so no Recorder is destroyed at exit. unique_ptr
    // keeps each Recorder's address stable as the vector grows. The static mutex serialises peers
    // created on several threads.
    static std::mutex m;
    static std::vector<std::unique_ptr<Recorder>>* all = new std::vector<std::unique_ptr<Recorder>>();
    std::lock_guard<std::mutex> lock(m);
    all->push_back(std::make_unique<Recorder>());
    return *all->back();
}

// The local candidate's port, from "candidate:... <ip> <port> typ host".
inline int candidatePort(const std::string& candidate)
{
    auto typ = candidate.find(" typ ");
    auto sp = candidate.rfind(' ', typ - 1);
    return std::atoi(candidate.substr(sp + 1, typ - sp - 1).c_str());
}

// A peer connection over plain RTP with every callback recorded.
struct PlainPeer {
    static void printLog(rtcLogLevel, const char* message) { fprintf(stderr, "rtc: %s\n", message); }

    PlainPeer()
    {
        // Library messages at warning level and above go to stderr.
        rtcInitLogger(RTC_LOG_WARNING, printLog);
        rtcConfiguration config{};
        config.mediaTransport = RTC_MEDIA_TRANSPORT_PLAIN_RTP;
        config.bindAddress = "127.0.0.1";
        config.certificateType = RTC_CERTIFICATE_ECDSA;
        config.forceMediaTransport = true;
        config.mtu = 1200;
        pc = rtcCreatePeerConnection(&config);
        // Ids above zero mean success. Callbacks are registered only then, and the destructor
        // deletes only such an id.
        if (pc > 0) {
            rtcSetUserPointer(pc, &rec);
            rtcSetLocalDescriptionCallback(pc, Recorder::onDescription);
            rtcSetLocalCandidateCallback(pc, Recorder::onCandidate);
            rtcSetStateChangeCallback(pc, Recorder::onState);
        }
    }
    ~PlainPeer()
    {
        if (pc > 0)
            rtcDeletePeerConnection(pc);
    }

    struct TrackParams {
        rtcCodec codec = RTC_CODEC_H264;
        int payloadType = 96;
        uint32_t ssrc = 0x11223344;
        std::string mid = "0";
        std::string name = "car-video";
        std::string msid = "car-stream";
        std::string trackId = "car-video";
        std::string profile;  // empty: none given
    };

    // The C strings point into s. Tracks get the same Recorder as their connection, so every event
    // lands in one ordered list.
    int addTrack(const TrackParams& s)
    {
        rtcTrackInit init{};
        init.direction = RTC_DIRECTION_SENDONLY;
        init.codec = s.codec;
        init.payloadType = s.payloadType;
        init.ssrc = s.ssrc;
        init.mid = s.mid.c_str();
        init.name = s.name.c_str();
        init.msid = s.msid.c_str();
        init.trackId = s.trackId.c_str();
        // An empty profile is passed as null, so no profile is given.
        init.profile = s.profile.empty() ? nullptr : s.profile.c_str();
        int tr = rtcAddTrackEx(pc, &init);
        if (tr > 0) {
            rtcSetUserPointer(tr, &rec);
            rtcSetOpenCallback(tr, Recorder::onOpen);
            rtcSetClosedCallback(tr, Recorder::onClosed);
            rtcSetErrorCallback(tr, Recorder::onError);
        }
        return tr;
    }

    // Sequence 1000, timestamp 5000, 1050-byte fragments and start-code separators, unless the
    // caller overrides them.
    static rtcPacketizerInit packetizer(uint32_t ssrc, uint8_t pt, uint32_t clock, const char* cname)
    {
        rtcPacketizerInit init{};
        init.ssrc = ssrc;
        init.cname = cname;
        init.payloadType = pt;
        init.clockRate = clock;
        init.sequenceNumber = 1000;
        init.timestamp = 5000;
        init.maxFragmentSize = 1050;
        init.nalSeparator = RTC_NAL_SEPARATOR_START_SEQUENCE;
        return init;
    }

    // Applies `offer`, waits for the answer and our candidate, and points
    // the transport at `peer`. Returns the answer.
    std::string connect(const std::string& offer, UdpPeer& peer)
    {
        // Returns an empty string if any step fails: the offer is refused, or no local candidate
        // arrives in time.
        if (rtcSetRemoteDescription(pc, offer.c_str(), "offer") < 0)
            return {};
        if (!rec.waitCount("candidate", 1))
            return {};
        // Our side's port comes from the first local candidate, and the UDP peer sends to it.
        peer.set_target(candidatePort(rec.of("candidate").front().text));
        // The peer's candidate is added for mid "0", the video section of simpleOffer.
        rtcAddRemoteCandidate(pc, peer.candidate().c_str(), "0");
        auto d = rec.of("description");
        return d.empty() ? std::string() : d.front().text;
    }

    // A reference to a Recorder that lives to process end, so callbacks still running after the
    // connection is deleted find it.
    Recorder& rec = newRecorder();
    int pc = -1;
};

// An offer with one recvonly H.264 video section "0" (and optionally an
// Opus audio section "1").
inline std::string simpleOffer(bool audio = false)
{
    std::string s =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
        "a=group:BUNDLE 0" + std::string(audio ? " 1" : "") + "\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
        "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
        "a=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
        "a=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 goog-remb\r\n"
        "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
    // The audio section is mid "1", matching the " 1" added to the BUNDLE line above.
    if (audio)
        s += "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
             "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n";
    return s;
}

// True while something holds `port` on 127.0.0.1 (UDP).
inline bool udpPortTaken(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    // A failed bind means the port is held. The probe socket is closed at once, so the check
    // itself does not keep the port.
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    return taken;
}

}  // namespace rtctest
